// Instrument simulator: one serial line on a pseudo-terminal, served in a
// background thread by one or more Modbus instruments at their addresses.
//
//   TSimLine sim;
//   sim.AddDevice(1, "tdal2");          // profiles: see SimProfileNames()
//   sim.Start();                         // opens the pseudo-terminal
//   sim.SlavePath();                     // "/dev/pts/N": the tool opens this
//   sim.LinkAsCom(3);                    // or a port-map entry COM3 -> slave
//   sim.Freeze(true);                    // live values stand still
//   sim.SetBytes(1, 2201, {0x00, 0x7B}); // wire bytes, high byte first
//   sim.SetFault(1, {TSimFaultKind::NoAnswer, 0, 0, 2});  // next 2 replies
//
// Every call is thread-safe and may be made before or after Start. Calls that
// name an address that has no instrument return false / empty values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The instrument families the window tells apart, one profile each.
//   dal1538  identification text with "DAL-15.38"
//   pik      "PIK"
//   tdal2    "TDAL2", register 320 high byte 0 (first variant)
//   tdal2v2  "TDAL2", register 320 high byte non-zero (second variant)
//   tdalr    "TDALR"
//   tdal     "TDAL"
std::vector<std::string> SimProfileNames();

enum class TSimFaultKind {
  NoAnswer,        // the instrument stays silent
  BadCrc,          // both CRC bytes inverted
  StrayBytes,      // Param bytes of noise before the reply (0: 3)
  Gap,             // a pause of Param ms after byte At of the reply (At 0: the middle)
  Truncate,        // the reply loses its last Param bytes (0: 1)
  Exception,       // an exception reply with code Param (0: 4) instead of the answer
  SlowTurnaround,  // Param ms more before the reply starts
};

struct TSimFault {
  TSimFaultKind Kind = TSimFaultKind::NoAnswer;
  std::uint32_t Param = 0;
  std::uint32_t At = 0;
  int Count = -1;  // replies it still applies to; -1: until cleared
};

// Parsed/printed form used by the control channel: "silent", "badcrc",
// "stray=N", "gap=MS[@POS]", "truncate=N", "exception=CODE", "slow=MS".
std::optional<TSimFaultKind> SimFaultKindFromName(const std::string& name);
std::string SimFaultKindName(TSimFaultKind kind);

// Dosing controller states as register 2202 reads them.
enum : std::uint16_t { kSimDoseStopped = 0, kSimDoseRunning = 1, kSimDosePaused = 2, kSimDoseError = 3 };

class TSimLine {
 public:
  TSimLine();
  ~TSimLine();  // Stop(), then the pseudo-terminal is closed
  TSimLine(const TSimLine&) = delete;
  TSimLine& operator=(const TSimLine&) = delete;

  // --- instruments -------------------------------------------------------
  // ADDR 0..127 (0 is an ordinary address); PROFILE one of SimProfileNames().
  // False (with LastError) for a bad address or profile or a taken address.
  bool AddDevice(std::uint8_t addr, const std::string& profile);
  bool HasDevice(std::uint8_t addr) const;
  std::vector<std::uint8_t> Addresses() const;
  std::string Profile(std::uint8_t addr) const;

  // --- line ----------------------------------------------------------------
  // Opens the pseudo-terminal (raw, no echo) and starts serving. False with
  // LastError when that fails or the line already runs.
  bool Start();
  // Stops serving and removes the link made by LinkAt/LinkAsCom. Idempotent.
  void Stop();
  bool Running() const;
  std::string SlavePath() const;  // empty before Start

  // A symbolic link to the slave. LinkAsCom(n) uses the port map of the serial
  // backend (TPosixComPortBackend::PortMapDir):
  // ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports/COMn. An existing
  // dangling link is replaced; anything else in the way is refused. The link
  // is removed by Stop()/the destructor (only while it still points here).
  bool LinkAt(const std::string& path);
  bool LinkAsCom(int comNumber);
  std::string LinkPath() const;

  std::string LastError() const;

  // Line pace: 0 (default) follows the speed the master set on the line;
  // otherwise the instrument runs at this rate and ignores requests sent at
  // another one. 10 bits a character.
  void SetBaud(std::uint32_t baud);
  std::uint32_t Baud() const;
  // Pause between the end of a request and the first reply byte (default 5 ms).
  void SetTurnaroundMs(std::uint32_t ms);
  // Silence that ends a frame; 0 (default) means 3.5 characters at the
  // current pace (1.75 ms above 19200 baud).
  void SetFrameGapMs(double ms);
  // How long an incomplete but well-begun request survives a silence (the
  // master may be descheduled between its bytes). 0: strict framing.
  // Default 100 ms.
  void SetPartialGraceMs(std::uint32_t ms);

  // --- live values ---------------------------------------------------------
  // Frozen: totals, counters and the dosing run stand still except for
  // Advance(). Not frozen (default): they follow the real clock.
  void Freeze(bool frozen);
  bool Frozen() const;
  void Advance(std::uint32_t ms);

  // --- memory (as the line sees it: registers high byte first) -------------
  bool SetWords(std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint16_t>& words);
  bool SetBytes(std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint8_t>& bytes);  // even count
  bool SetU32(std::uint8_t addr, std::uint16_t reg, std::uint32_t value);   // reg = high half
  bool SetFloat(std::uint8_t addr, std::uint16_t reg, float value);         // reg = high half
  std::optional<std::vector<std::uint16_t>> GetWords(std::uint8_t addr, std::uint16_t reg, std::uint16_t count) const;
  std::optional<std::vector<std::uint8_t>> GetBytes(std::uint8_t addr, std::uint16_t reg, std::uint16_t count) const;
  std::optional<std::uint32_t> GetU32(std::uint8_t addr, std::uint16_t reg) const;
  std::optional<float> GetFloat(std::uint8_t addr, std::uint16_t reg) const;
  // Registers that answer reads and writes; others give exception 02.
  bool IsMapped(std::uint8_t addr, std::uint16_t reg, std::uint16_t count) const;

  // Identification text (function 17). SetIdText takes UTF-8 and stores code
  // page 1251 (characters outside it become '?'); SetIdTextRaw stores the
  // bytes as given (at most 250).
  bool SetIdText(std::uint8_t addr, const std::string& utf8);
  bool SetIdTextRaw(std::uint8_t addr, const std::vector<std::uint8_t>& cp1251);
  std::vector<std::uint8_t> IdTextRaw(std::uint8_t addr) const;

  // Archive (function 65): blocks 0..kSimArchiveBlocks-1 of 128 bytes.
  static constexpr std::uint32_t kSimArchiveBlocks = 4096;
  bool SetArchiveBlock(std::uint8_t addr, std::uint16_t block, const std::array<std::uint8_t, 128>& data);
  std::optional<std::array<std::uint8_t, 128>> ArchiveBlock(std::uint8_t addr, std::uint16_t block) const;

  // Dosing controller. Rate in tenths of a litre per second (default 10).
  bool SetDoseError(std::uint8_t addr, std::uint16_t stateCode = kSimDoseError);
  bool SetDoseRate(std::uint8_t addr, std::uint32_t tenthsPerSecond);
  std::optional<std::uint16_t> DoseState(std::uint8_t addr) const;

  // --- faults ----------------------------------------------------------------
  // One fault of each kind per instrument; setting a kind again replaces it.
  bool SetFault(std::uint8_t addr, const TSimFault& fault);
  bool ClearFault(std::uint8_t addr, TSimFaultKind kind);
  bool ClearFaults(std::uint8_t addr);
  std::vector<TSimFault> Faults(std::uint8_t addr) const;

  // --- control channel -------------------------------------------------------
  // One command line as typed on the control channel ("help" lists them);
  // the answer text (first word "ok" or "error") goes to *reply. True when
  // the command was understood and done. "quit" sets QuitRequested().
  bool Command(const std::string& line, std::string* reply = nullptr);
  bool QuitRequested() const;

  // --- observation -----------------------------------------------------------
  // Requests addressed to the instrument with a good CRC, since AddDevice.
  std::uint64_t RequestCount(std::uint8_t addr) const;
  std::vector<std::uint8_t> LastRequest(std::uint8_t addr) const;
  // Every frame seen or sent: Incoming true for the master's bytes (also
  // garbage that was discarded), false for bytes the simulator sent. Called
  // on the serving thread; keep it short.
  using TFrameObserver = std::function<void(bool incoming, const std::vector<std::uint8_t>& bytes,
                                            const std::string& note)>;
  void SetFrameObserver(TFrameObserver observer);

  // --- persistence -----------------------------------------------------------
  // The memory of every instrument (registers, texts, written archive blocks)
  // as a text file. Load restores instruments already added at their address
  // with the same profile, and adds those not yet present (before Start only);
  // a bad file leaves everything untouched and explains in *error.
  bool SaveState(const std::string& path, std::string* error = nullptr) const;
  // With addMissing false only instruments already added are restored. On
  // success *error holds notes (e.g. an address stored with another profile).
  bool LoadState(const std::string& path, std::string* error = nullptr, bool addMissing = true);

  struct TImpl;

 private:
  std::unique_ptr<TImpl> P;
};

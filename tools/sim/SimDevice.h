// One simulated Modbus instrument: its register memory, identification text,
// archive, live totals and counters, dosing controller and fault switches.
// Not thread-safe by itself: the line serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimDosing.h"
#include "SimFault.h"
#include "SimInstrument.h"
#include "SimRegisters.h"

struct TSimProfile {
  const char* Name;
  const char* IdTextUtf8;
  std::uint32_t DeviceNumberBase;  // + address
  std::uint8_t VersionMajor;
  std::uint8_t VersionMinor;
  std::uint8_t Variant;            // high byte of register 320
  double Scale;                    // makes each profile's values its own
  std::uint8_t Swapped = 0;        // low byte of register 320: channels 1 and 2 swapped for SFR
  bool AltSfr = false;             // SFR of channel 1 at 97 and of channel 2 at 107
};

// The instrument families the window tells apart, one profile each.
//   dal1538  identification text with "DAL-15.38"
//   pik      "PIK"
//   tdal2    "TDAL2", register 320 high byte 0 (first variant)
//   tdal2v2  "TDAL2", register 320 high byte non-zero (second variant)
//   tdalr    "TDALR"
//   tdal     "TDAL"
// and two DAL-15.38 variants for the calibration rules:
//   dal1538sw   channels swapped for SFR (register 320 low byte 1)
//   dal1538alt  SFR registers in the alternative mapping (97 and 107)
std::vector<std::string> SimProfileNames();
const TSimProfile* SimFindProfile(const std::string& name);

class TSimDevice : public TSimInstrument {
 public:
  // Memory blocks that answer; everything else gives exception 02.
  struct TRange {
    std::uint16_t First;
    std::uint32_t End;  // one past the last register
  };
  static const std::vector<TRange>& MappedRanges();
  // Most registers one request reads (function 3) or writes (function 16).
  static constexpr std::uint16_t kMaxReadCount = 125, kMaxWriteCount = 123;
  // Archive (function 65): blocks 0..kArchiveBlocks-1 of 128 bytes.
  static constexpr std::uint32_t kArchiveBlocks = 4096;
  using TArchiveBlock = std::array<std::uint8_t, 128>;

  // Longest identification text function 17 carries.
  static constexpr std::size_t kMaxIdText = 250;

  TSimDevice(std::uint8_t address, const TSimProfile& profile, double modelSeconds);

  const TSimProfile& Profile() const { return *FProfile; }
  const char* ProfileName() const override { return FProfile->Name; }
  TSimFrameKind Protocol() const override { return TSimFrameKind::Modbus; }
  bool TakesFault(TSimFaultKind kind) const override;

  // Moves the live values (totals, counters, dosing) on to this model time.
  void AdvanceTo(double modelSeconds) override;

  // A complete Modbus request with a good CRC addressed to this instrument:
  // the answer with the active faults applied.
  TSimTransmission Handle(const std::vector<std::uint8_t>& request) override;
  // The plain answer (no faults): the reply frame with its CRC.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request);

  // --- memory as the line sees it (registers high byte first) -------------
  // Registers that answer reads and writes.
  static bool IsMapped(std::uint16_t reg, std::uint32_t count);
  std::uint16_t ReadWord(std::uint16_t reg) const;
  // 0, or the exception code a request writing them would draw (2 unmapped
  // or read-only, 3 a value a register refuses); nothing changes then.
  std::uint8_t WriteWords(std::uint16_t reg, const std::vector<std::uint16_t>& words);
  // The same as plain results: true when the registers took the values.
  bool SetWords(std::uint16_t reg, const std::vector<std::uint16_t>& words) { return WriteWords(reg, words) == 0; }
  bool SetBytes(std::uint16_t reg, const std::vector<std::uint8_t>& bytes);  // even count
  bool SetU32(std::uint16_t reg, std::uint32_t value);                       // reg = high half
  bool SetFloat(std::uint16_t reg, float value);                             // reg = high half
  std::vector<std::uint16_t> Words(std::uint16_t reg, std::uint16_t count) const;
  std::vector<std::uint8_t> Bytes(std::uint16_t reg, std::uint16_t count) const;
  std::uint32_t U32(std::uint16_t reg) const;
  float Float(std::uint16_t reg) const;

  // A block as function 65 answers it; SetArchiveBlock is false for a block
  // outside 0..kArchiveBlocks-1.
  TArchiveBlock ArchiveBlock(std::uint16_t block) const;
  bool SetArchiveBlock(std::uint16_t block, const TArchiveBlock& data);
  // The blocks written by SetArchiveBlock (the others are generated).
  const std::map<std::uint16_t, TArchiveBlock>& ArchiveOverrides() const { return FArchive; }

  TSimDosing& Dosing() { return FDosing; }
  const TSimDosing& Dosing() const { return FDosing; }

 private:
  struct TTotal {
    std::uint16_t FracReg, IntReg;
    std::uint32_t Int;
    double Frac;
  };
  struct TCounter {
    std::uint16_t Reg;
    std::uint32_t Value;
    double Frac;
  };

  void InitMemory();
  void EncodeLive();
  void DecodeLive(std::uint16_t first, std::uint32_t end);
  double RatePerHour(std::size_t total) const;
  float FloatAt(std::uint16_t reg) const;
  void PutFloat(std::uint16_t reg, float value);
  void PutU32(std::uint16_t reg, std::uint32_t value);
  std::uint32_t U32At(std::uint16_t reg) const;
  std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code) const;

  const TSimProfile* FProfile;
  TSimRegisters FMem;
  std::map<std::uint16_t, TArchiveBlock> FArchive;
  std::array<TTotal, 18> FTotals{};
  std::array<TCounter, 2> FCounters{};
  double FTime;
  TSimDosing FDosing;
};

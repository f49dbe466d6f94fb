// Instrument simulator: one serial line on a pseudo-terminal, served in a
// background thread by the instruments on it.
//
//   TSimLine sim;
//   sim.AddDevice(1, "tdal2");                        // profiles: SimProfileNames()
//   sim.Start();                                       // opens the pseudo-terminal
//   sim.SlavePath();                                   // "/dev/pts/N": the tool opens this
//   sim.LinkAsCom(3);                                  // or a port-map entry COM3 -> slave
//   sim.Freeze(true);                                  // live values stand still
//   sim.Modbus(1)->SetBytes(2201, {0x00, 0x7B});       // wire bytes, high byte first
//   sim.Modbus(1)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 2});  // next 2 replies
//
// Every call is thread-safe and may be made before or after Start; the
// instruments and the model clock are those of TSimInstruments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimInstruments.h"

class TSimLine : public TSimInstruments {
 public:
  TSimLine();
  ~TSimLine();  // Stop(), then the pseudo-terminal is closed
  TSimLine(const TSimLine&) = delete;
  TSimLine& operator=(const TSimLine&) = delete;

  // Opens the pseudo-terminal (raw, no echo) and starts serving. False with
  // LastError when that fails or the line already runs.
  bool Start();
  // Stops serving and removes the links made by LinkAt/LinkAsCom. Idempotent.
  void Stop();
  bool Running() const;
  std::string SlavePath() const;  // empty before Start

  // A symbolic link to the slave. LinkAsCom(n) uses the serial component's
  // port map (QvmPortMap::PortMapDir):
  // ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports/COMn. An existing
  // dangling link is replaced; anything else in the way is refused. The links
  // are removed by Stop()/the destructor (only while they still point here).
  bool LinkAt(const std::string& path);
  bool LinkAsCom(int comNumber);
  std::string LinkPath() const;                // the first link, or empty
  std::vector<std::string> LinkPaths() const;  // every link, in the order made

  // Frames taken from the line and dealt with: each counts once its reply,
  // however late, has been written out (or refused, or left unanswered).
  std::uint64_t RequestsServed() const;
  // The most that a reply's first byte has left after its time (the machine
  // was busy), in milliseconds, since the line started or the last reset:
  // tests that depend on the instrument's timing tell from it whether it
  // kept its schedule.
  double MostLateMs() const;
  void ResetMostLate();

  // Line pace: 0 (default) follows the speed the master set on the line;
  // otherwise the instruments run at this rate and ignore requests sent at
  // another one.
  void SetBaud(std::uint32_t baud);
  std::uint32_t Baud() const;
  // Bits a character takes on the line: 10 (8N1, default), 11 (a parity bit
  // or two stop bits) or 12. Paces the replies and the frame gap.
  void SetCharBits(std::uint32_t bits);
  std::uint32_t CharBits() const;
  // Pause between the end of a request and the first reply byte (default 5 ms).
  void SetTurnaroundMs(std::uint32_t ms);
  // Silence that ends a frame; 0 (default) means 3.5 characters at the
  // current pace (1.75 ms above 19200 baud).
  void SetFrameGapMs(double ms);
  // How long an incomplete but well-begun request survives a silence (the
  // master may be descheduled between its bytes). 0: strict framing.
  // Default 100 ms.
  void SetPartialGraceMs(std::uint32_t ms);

  // Every frame seen or sent: Incoming true for the master's bytes (also
  // garbage that was discarded), false for bytes the simulator sent. Called
  // on the serving thread; keep it short.
  using TFrameObserver = std::function<void(bool incoming, const std::vector<std::uint8_t>& bytes,
                                            const std::string& note)>;
  void SetFrameObserver(TFrameObserver observer);

  struct TImpl;

 private:
  std::unique_ptr<TImpl> P;
};

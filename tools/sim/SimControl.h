// The simulator's control language: one command a line, typed on standard
// input or written to the control FIFO while the line runs ("help" lists
// them). Every answer's first word is "ok" or "error:".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "SimMeter.h"

class TSimLine;

class TSimControl {
 public:
  explicit TSimControl(TSimLine& line);

  // The file "save" writes when the command names none (the --state file).
  void SetStateFile(const std::string& path) { FStateFile = path; }

  // One command line; the answer goes to *reply. True when the command was
  // understood and done. "quit" sets QuitRequested().
  bool Run(const std::string& line, std::string* reply = nullptr);
  bool QuitRequested() const { return FQuit; }

  // The command list that "help" shows.
  static const char* HelpText();

 private:
  // One command being run: its words, the whole line, the answer.
  struct TCall {
    std::vector<std::string> Words;
    std::string Line;
    std::string Out;
    bool Fail(const std::string& why) {
      Out = "error: " + why;
      return false;
    }
  };
  using THandler = bool (TSimControl::*)(TCall&);
  struct TCommand {
    const char* Name;
    THandler Run;
  };
  static const TCommand kCommands[];

  // The instrument named by Text (0..127, one that exists), or false with the
  // answer set.
  bool Address(TCall& c, const std::string& text, std::uint8_t& addr) const;
  // A register number 0..65535, or false with the answer set.
  bool Register(TCall& c, const std::string& text, std::uint16_t& reg) const;
  // "all" or one address.
  bool Targets(TCall& c, const std::string& text, std::vector<std::uint8_t>& list) const;

  bool Help(TCall& c);
  bool Quit(TCall& c);
  bool Status(TCall& c);
  bool Fault(TCall& c);
  bool Clear(TCall& c);
  // Writes the registers; the answer names what a refusal means.
  bool Write(TCall& c, std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint16_t>& words);

  bool Set(TCall& c);
  bool Set32(TCall& c);  // setl (unsigned) and setf (single), high half first
  bool Get(TCall& c);
  bool Archive(TCall& c);
  bool Text(TCall& c);
  bool Dose(TCall& c);
  bool Save(TCall& c);
  bool Freeze(TCall& c);
  bool RunLive(TCall& c);
  bool Advance(TCall& c);
  bool Peek(TCall& c);
  bool Poke(TCall& c);
  bool Unlock(TCall& c);
  bool Lock(TCall& c);

  // Why a Modbus command does not fit the instrument at Addr.
  static std::string NotModbus(std::uint8_t addr);
  // The meter named by word 1 and the memory area named by word 2, or false
  // with the answer set.
  bool MeterArea(TCall& c, std::uint8_t& addr, TSimMeterArea& area) const;

  TSimLine& FLine;
  std::string FStateFile;
  std::atomic<bool> FQuit{false};
};

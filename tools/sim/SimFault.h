// The fault model of a simulated instrument: the kinds of misbehaviour it can
// be switched to, their names on the control channel, and how the switched-on
// faults shape a reply before it goes out on the line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class TSimFaultKind {
  NoAnswer,        // the instrument stays silent
  BadCrc,          // the reply's checksum bytes inverted
  StrayBytes,      // Param bytes of noise before the reply (0: 3)
  Gap,             // a pause of Param ms after byte At of the reply (At 0: the middle)
  Truncate,        // the reply loses its last Param bytes (0: 1)
  Exception,       // an exception reply with code Param (0: 4) instead of the answer
  SlowTurnaround,  // Param ms more before the reply starts
  BadComplement,   // meter replies: the address complement wrong (checksum fitting it)
};

struct TSimFault {
  TSimFaultKind Kind = TSimFaultKind::NoAnswer;
  std::uint32_t Param = 0;
  std::uint32_t At = 0;
  int Count = -1;  // replies it still applies to; -1: until cleared
};

// Names on the control channel: "silent", "badcrc", "stray", "gap",
// "truncate", "exception", "slow", "badcompl".
std::optional<TSimFaultKind> SimFaultKindFromName(const std::string& name);
std::string SimFaultKindName(TSimFaultKind kind);
// Every name, comma separated, for messages.
std::string SimFaultKindNames();
// "silent", "stray=5", "gap=300@5", "exception=6" ... into *fault (Count
// left at -1); false with the reason in *why.
bool SimParseFault(const std::string& text, TSimFault* fault, std::string* why);
// "gap=300@5 (2 more)", "silent (until cleared)".
std::string SimFaultText(const TSimFault& fault);

// What goes out on the line for one request.
struct TSimTransmission {
  bool Silent = true;
  std::vector<std::uint8_t> Bytes;
  std::uint32_t ExtraTurnaroundMs = 0;
  std::size_t GapAfter = 0;  // bytes sent before the pause (0: no pause)
  std::uint32_t GapMs = 0;
  std::string Note;          // faults applied, for the log
};

// The fault switches of one instrument: one fault of each kind; setting a
// kind again replaces it.
class TSimFaults {
 public:
  void Set(const TSimFault& fault);  // Count 0 switches the kind off
  void Clear(TSimFaultKind kind);
  void ClearAll() { FFaults.clear(); }
  std::vector<TSimFault> List() const;

  // The fault of this kind when it is on, counting one use of it.
  std::optional<TSimFault> Take(TSimFaultKind kind);

  // The reply with the line faults applied (silent, bad checksum, truncate,
  // stray bytes, gap, slow turnaround), each counting one use when it acts.
  // ChecksumBytes: how many bytes at the end form the checksum. Note: what
  // the instrument already did to the reply (e.g. "exception=4").
  TSimTransmission Shape(std::vector<std::uint8_t> reply, std::size_t checksumBytes, std::string note);

 private:
  std::map<TSimFaultKind, TSimFault> FFaults;
};

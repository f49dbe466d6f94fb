/*
 * Names, parses and prints fault switches and applies them to outgoing replies. One name table
 * serves every lookup, so SimParseFault reads the "kind=value@pos" form that SimFaultText writes,
 * plus the remaining count. TSimFaults keeps at most one fault per kind in a map; Take counts a
 * use, and Shape applies the line faults in a fixed order, each acting on the reply the earlier
 * ones left.
 */
#include "SimFault.h"

#include <algorithm>

#include "QvmText.h"

namespace {

struct TKindName {
  TSimFaultKind Kind;
  const char* Name;
};
// The table's order is the order SimFaultKindNames lists the names in.
constexpr TKindName kNames[] = {
    {TSimFaultKind::NoAnswer, "silent"},   {TSimFaultKind::BadCrc, "badcrc"},
    {TSimFaultKind::StrayBytes, "stray"},  {TSimFaultKind::Gap, "gap"},
    {TSimFaultKind::Truncate, "truncate"}, {TSimFaultKind::Exception, "exception"},
    {TSimFaultKind::SlowTurnaround, "slow"}, {TSimFaultKind::BadComplement, "badcompl"},
};

// Longest pause a fault may add, and most bytes it may add or cut.
constexpr std::uint32_t kMaxFaultMs = 60000;
// Bounds the values of both stray and truncate; kMaxGapPosition bounds the gap's @ position.
constexpr std::uint32_t kMaxFaultBytes = 256;
constexpr std::uint32_t kMaxGapPosition = 300;

}  // namespace

std::optional<TSimFaultKind> SimFaultKindFromName(const std::string& name) {
  for (const TKindName& k : kNames)
    if (name == k.Name) return k.Kind;
  return std::nullopt;
}

std::string SimFaultKindName(TSimFaultKind kind) {
  for (const TKindName& k : kNames)
    if (kind == k.Kind) return k.Name;
  return "?";
}

std::string SimFaultKindNames() {
  std::string s;
  for (const TKindName& k : kNames) s += (s.empty() ? "" : ", ") + std::string(k.Name);
  return s;
}

// The text splits at the first '=' into name and value, then the value at '@': "gap=300@5" gives
// Param 300 and At 5. Without '=' the whole text is the name, so "gap@5" is an unknown name.
bool SimParseFault(const std::string& text, TSimFault* fault, std::string* why) {
  std::string name = text, value;
  const std::size_t eq = text.find('=');
  if (eq != std::string::npos) {
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  const auto kind = SimFaultKindFromName(name);
  if (!kind) {
    *why = "unknown fault \"" + name + "\" (known: " + SimFaultKindNames() + ")";
    return false;
  }
  TSimFault f;
  f.Kind = *kind;
  std::string at;
  const std::size_t atPos = value.find('@');
  if (atPos != std::string::npos) {
    at = value.substr(atPos + 1);
    value = value.substr(0, atPos);
    if (f.Kind != TSimFaultKind::Gap) {
      *why = "only gap takes @POS";
      return false;
    }
  }
  // Gap and slow must have a value; stray, truncate and exception may have one; silent, badcrc and
  // badcompl take none.
  const bool needsValue = f.Kind == TSimFaultKind::Gap || f.Kind == TSimFaultKind::SlowTurnaround;
  const bool takesValue = needsValue || f.Kind == TSimFaultKind::StrayBytes ||
                          f.Kind == TSimFaultKind::Truncate || f.Kind == TSimFaultKind::Exception;
  if (needsValue && value.empty()) {
    *why = name + " needs a value in ms (" + name + "=MS)";
    return false;
  }
  if (!takesValue && !value.empty()) {
    *why = name + " takes no value";
    return false;
  }
  const std::uint64_t hi = f.Kind == TSimFaultKind::Exception ? 255
                           : (f.Kind == TSimFaultKind::StrayBytes || f.Kind == TSimFaultKind::Truncate)
                               ? kMaxFaultBytes
                               : kMaxFaultMs;
  if (!value.empty()) {
    // Values start at 1, so a written 0 is refused; Param stays 0 only when no value was given,
    // which then means the kind's default.
    const auto v = QvmText::ParseUnsigned(value, 1, hi);
    if (!v) {
      *why = "bad value \"" + value + "\" for " + name + " (1.." + std::to_string(hi) + ")";
      return false;
    }
    f.Param = static_cast<std::uint32_t>(*v);
  }
  if (!at.empty()) {
    const auto v = QvmText::ParseUnsigned(at, 1, kMaxGapPosition);
    if (!v) {
      *why = "bad position \"" + at + "\" (1.." + std::to_string(kMaxGapPosition) + ")";
      return false;
    }
    f.At = static_cast<std::uint32_t>(*v);
  }
  *fault = f;
  return true;
}

std::string SimFaultText(const TSimFault& f) {
  std::string s = SimFaultKindName(f.Kind);
  // Param and At appear only when non-zero, which is how a parsed fault without them comes back as
  // text.
  if (f.Param != 0) s += "=" + std::to_string(f.Param);
  if (f.At != 0) s += "@" + std::to_string(f.At);
  s += f.Count < 0 ? " (until cleared)" : " (" + std::to_string(f.Count) + " more)";
  return s;
}

void TSimFaults::Set(const TSimFault& fault) {
  if (fault.Count == 0) {
    Clear(fault.Kind);
    return;
  }
  FFaults[fault.Kind] = fault;
}

void TSimFaults::Clear(TSimFaultKind kind) { FFaults.erase(kind); }

std::vector<TSimFault> TSimFaults::List() const {
  std::vector<TSimFault> out;
  for (const auto& kv : FFaults) out.push_back(kv.second);
  return out;
}

std::optional<TSimFault> TSimFaults::Take(TSimFaultKind kind) {
  const auto it = FFaults.find(kind);
  if (it == FFaults.end()) return std::nullopt;
  const TSimFault f = it->second;
  // A negative Count is never decremented; a positive one removes the fault when it reaches zero.
  // The copy returned holds the count before this use.
  if (it->second.Count > 0 && --it->second.Count == 0) FFaults.erase(it);
  return f;
}

TSimTransmission TSimFaults::Shape(std::vector<std::uint8_t> reply, std::size_t checksumBytes, std::string note) {
  TSimTransmission t;
  auto noted = [&](const std::string& what) { note += (note.empty() ? "" : " ") + what; };
  // An emptied reply skips every later fault, so none of them counts a use.
  if (Take(TSimFaultKind::NoAnswer)) {
    noted("silent");
    reply.clear();
  }
  if (!reply.empty() && Take(TSimFaultKind::BadCrc)) {
    // Each of the last checksumBytes bytes is inverted with XOR 0xFF.
    for (std::size_t i = 0; i < std::min(checksumBytes, reply.size()); ++i) reply[reply.size() - 1 - i] ^= 0xFF;
    noted("badcrc");
  }
  if (!reply.empty()) {
    if (const auto f = Take(TSimFaultKind::Truncate)) {
      const std::size_t drop = f->Param != 0 ? f->Param : 1;
      // Dropping as many bytes as the reply has, or more, empties it, and the transmission goes
      // out silent.
      reply.resize(drop >= reply.size() ? 0 : reply.size() - drop);
      noted("truncate=" + std::to_string(drop));
    }
  }
  if (!reply.empty()) {
    if (const auto f = Take(TSimFaultKind::StrayBytes)) {
      // The noise repeats the three-byte pattern and goes in front of the reply; with no value, 3
      // bytes.
      const std::size_t n = std::min<std::size_t>(f->Param != 0 ? f->Param : 3, kMaxFaultBytes);
      static constexpr std::uint8_t kNoise[3] = {0xFF, 0x00, 0xA5};
      std::vector<std::uint8_t> noise(n);
      for (std::size_t i = 0; i < n; ++i) noise[i] = kNoise[i % 3];
      reply.insert(reply.begin(), noise.begin(), noise.end());
      noted("stray=" + std::to_string(n));
    }
  }
  // A gap needs at least two bytes; At is clamped so at least one byte follows the pause. For an
  // 8-byte reply, At 0 gives GapAfter 4 and At 20 gives 7.
  if (reply.size() > 1) {
    if (const auto f = Take(TSimFaultKind::Gap)) {
      t.GapMs = std::min(f->Param, kMaxFaultMs);
      t.GapAfter = f->At != 0 ? std::min<std::size_t>(f->At, reply.size() - 1) : reply.size() / 2;
      noted("gap=" + std::to_string(t.GapMs) + "@" + std::to_string(t.GapAfter));
    }
  }
  if (!reply.empty()) {
    if (const auto f = Take(TSimFaultKind::SlowTurnaround)) {
      t.ExtraTurnaroundMs = std::min(f->Param, kMaxFaultMs);
      noted("slow=" + std::to_string(t.ExtraTurnaroundMs));
    }
  }
  t.Note = std::move(note);
  // Silent follows the final reply, so silent and a full truncation both end here as no answer.
  t.Silent = reply.empty();
  t.Bytes = std::move(reply);
  return t;
}

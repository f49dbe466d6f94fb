#include "CliOutput.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "QvmClock.h"
#include "QvmJson.h"

std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string JsonString(const std::string& s) { return QvmJson::Quote(s); }

std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string TraceTime() { return QvmClock::TimeOfDayText(QvmClock::Now()); }

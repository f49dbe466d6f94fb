/*
 * Turns values into the text the tool prints: terminal-safe strings, JSON members, CSV fields and
 * a local time stamp. The time stamp takes its fields from QvmClock and its offset from the C
 * library's local and UTC breakdowns of the same moment.
 */
#include "CliOutput.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "QvmClock.h"
#include "QvmJson.h"

std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Only C0 controls and DEL are escaped, so a tab becomes \x09. Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 text readable.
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

namespace {

// Minutes east of UTC at this moment.
long UtcOffsetMinutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
#ifdef _WIN32
  localtime_s(&local, &now);
  gmtime_s(&utc, &now);
#else
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
#endif
  // The UTC fields read as local time: the difference is the offset.
  utc.tm_isdst = local.tm_isdst;
  const std::time_t asLocal = std::mktime(&utc);
  // Example: at +03:00, 11:00 UTC read as local time falls three hours before now, so the
  // difference is 10800 s, which gives 180.
  return static_cast<long>(std::difftime(now, asLocal) / 60);
}

}  // namespace

std::string IsoTime() {
  const QvmClock::TLocalTime t = QvmClock::Now();
  const long offset = UtcOffsetMinutes();
  // Example: an offset of -330 prints as -05:30, because 330/60 is 5 and 330%60 is 30.
  const long abs = offset < 0 ? -offset : offset;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second, t.Millisecond, offset < 0 ? '-' : '+', abs / 60, abs % 60);
  return buf;
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

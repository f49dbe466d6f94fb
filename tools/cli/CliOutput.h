// What modbus-test-cli prints: terminal-safe text, JSON members and the time
// stamp of a trace line.
#pragma once

#include <cstdint>
#include <string>

// Control characters from the line (an identification text may carry them)
// shown as \xHH so that they cannot act on the terminal.
std::string Printable(const std::string& s);

// A JSON string literal (control characters as \u00HH).
std::string JsonString(const std::string& s);
// Shortest text that reads back as the same double; null when not finite.
std::string JsonNumber(double v);

// One JSON object built member by member, values given as JSON text.
class TJsonObject {
 public:
  void Raw(const char* key, const std::string& value) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely on "," + string.
    FText += FText.empty() ? '{' : ',';
    FText += JsonString(key);
    FText += ':';
    FText += value;
  }
  void Str(const char* key, const std::string& value) { Raw(key, JsonString(value)); }
  void Num(const char* key, double value) { Raw(key, JsonNumber(value)); }
  void Int(const char* key, std::uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
  std::string Text() const { return (FText.empty() ? "{" : FText) + "}"; }

 private:
  std::string FText;
};

// Local date and time to the millisecond with the offset from UTC, ISO 8601
// ("2026-03-09T14:03:59.127+03:00"), for logs and CSV files.
std::string IsoTime();

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& s);

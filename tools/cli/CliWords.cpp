/*
 * Parses the command's words: numbers through QvmText, hex byte lists split on blanks, doses in
 * litres turned into tenths, and COMn port names. Every failure throws TUsageError, which quotes
 * the word as typed. The number messages tell a malformed word from one out of range.
 */
#include "CliWords.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ModbusTestCommands.h"
#include "QvmText.h"
#include "qvmModBusRegisters.h"

namespace {

// Case-blind comparison, byte by byte, after the lengths match, so "co" or "com1" never equals
// "com".
bool EqualsNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string CliRange(std::uint64_t lo, std::uint64_t hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

std::string CliMaxDoseText() { return FormatDose(qvmModBusRegisters::kMaxDoseLitres, TNumberFormat{}); }

std::uint32_t ParseCliNumber(const std::string& text, std::uint32_t min, std::uint32_t max,
                             const std::string& what) {
  // ParseUnsigned fails both on a bad form and on a value outside [min, max]. IsUnsignedForm tells
  // the two apart for the message.
  if (const auto v = QvmText::ParseUnsigned(text, min, max)) return static_cast<std::uint32_t>(*v);
  if (!QvmText::IsUnsignedForm(text))
    throw TUsageError(what + ": '" + text + "' is not a number (decimal or 0x hex)");
  throw TUsageError(what + ": " + text + " is out of range (" + CliRange(min, max) + ")");
}

std::vector<std::uint8_t> ParseCliHexBytes(const std::vector<std::string>& args, std::size_t from,
                                           const std::string& command) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::size_t p = 0;
    while (p < arg.size()) {
      if (std::isspace(static_cast<unsigned char>(arg[p]))) {
        ++p;
        continue;
      }
      std::size_t e = p;
      while (e < arg.size() && !std::isspace(static_cast<unsigned char>(arg[e]))) ++e;
      std::string tok = arg.substr(p, e - p);
      p = e;
      const std::string shown = tok;
      // Example: "0x1F" becomes "1F" and is parsed as "0x1F", which is 31. "123" has three digits,
      // so it is refused without parsing.
      if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok = tok.substr(2);
      // One or two hex digits, with or without 0x.
      const auto value = tok.size() <= 2 ? QvmText::ParseUnsigned("0x" + tok, 0, 0xFF) : std::nullopt;
      if (!value) throw TUsageError("HEXBYTE: '" + shown + "' is not a byte in hex (00..FF)");
      out.push_back(static_cast<std::uint8_t>(*value));
    }
  }
  // Arguments holding only blanks add no bytes, so they count as no data.
  if (out.empty()) throw TUsageError(command + ": no data bytes given");
  return out;
}

void ExpectCliArgCount(std::size_t given, std::size_t wanted, const std::string& command,
                       const std::string& usage) {
  if (given < wanted) throw TUsageError(command + ": missing arguments; usage: " + usage);
  if (given > wanted) throw TUsageError(command + ": too many arguments; usage: " + usage);
}

std::uint16_t ParseCliLitres(const std::string& text, const std::string& sep) {
  const std::string range = "0.." + CliMaxDoseText();
  const std::string bad = "LITRES: '" + text + "' is not a dose in litres (" + range + ", one decimal)";
  std::string whole = text;
  std::string frac;
  std::size_t cut = std::string::npos;
  std::size_t cutLen = 0;
  // The earliest of ".", "," and the window's separator splits whole litres from the fraction; an
  // empty separator is skipped. Example: "12,5" gives whole "12" and fraction "5", which is 125
  // tenths.
  for (const std::string& s : {std::string("."), std::string(","), sep}) {
    if (s.empty()) continue;
    const std::size_t p = text.find(s);
    if (p != std::string::npos && (cut == std::string::npos || p < cut)) {
      cut = p;
      cutLen = s.size();
    }
  }
  if (cut != std::string::npos) {
    whole = text.substr(0, cut);
    frac = text.substr(cut + cutLen);
  }
  auto allDigits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  // Refuses an empty whole part (".5"), a trailing separator ("5."), and any non-digit such as a
  // sign or a second separator ("5.5.5" leaves "5.5" as the fraction).
  if (whole.empty() || !allDigits(whole) || !allDigits(frac) || (cut != std::string::npos && frac.empty()))
    throw TUsageError(bad);
  // Extra decimals may only be zeros: "1.50" is 15 tenths, while "1.55" is refused.
  if (frac.size() > 1 && frac.find_first_not_of('0', 1) != std::string::npos)
    throw TUsageError("LITRES: " + text + " has more than one decimal (the dose is kept in tenths of a litre)");
  const std::string outOfRange = "LITRES: " + text + " is out of range (" + range + ")";
  // Whole litres are first bounded by kMaxDoseTenths/10 in integer division. The full tenths are
  // then checked against the limit itself, which catches a decimal above the maximum.
  const auto litres = QvmText::ParseUnsigned(whole, 0, qvmModBusRegisters::kMaxDoseTenths / 10);
  if (!litres) throw TUsageError(outOfRange);
  const std::uint64_t tenths = *litres * 10 + (frac.empty() ? 0u : static_cast<unsigned>(frac[0] - '0'));
  if (tenths > qvmModBusRegisters::kMaxDoseTenths) throw TUsageError(outOfRange);
  return static_cast<std::uint16_t>(tenths);
}

std::optional<std::uint8_t> ParseCliComName(const std::string& text, const std::string& what) {
  // At least one character must follow "COM". A non-digit tail gives none, while an all-digit one
  // outside 1..255, such as "COM0", throws.
  if (text.size() <= 3 || !EqualsNoCase(text.substr(0, 3), "com")) return std::nullopt;
  const std::string digits = text.substr(3);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<std::uint8_t>(ParseCliNumber(digits, 1, 255, what));
}

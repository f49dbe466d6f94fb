/*
 * Converts between bytes, numbers and text, each under one strict grammar. Hexadecimal output is
 * built digit by digit from one table. The unsigned reader checks the range as it accumulates, so
 * nothing overflows, and the signed reader strips the sign and reuses the unsigned reader with a
 * magnitude limit derived from lo or hi. The decimal readers check the whole text against their
 * own grammar before std::from_chars converts it, and the writers give to_chars' shortest
 * round-trip form, with words for the non-finite values.
 */
#include "QvmText.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace QvmText {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Returns -1 for a character that is no digit or whose value is not below the base: in base 10,
// 'a' gives 10 and is refused.
int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

}  // namespace

std::string HexText(std::span<const std::uint8_t> bytes) {
  std::string s;
  // Each byte takes two digits and one blank.
  s.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
    s.push_back(' ');
  }
  return s;
}

std::string HexWords(std::span<const std::uint8_t> bytes) {
  std::string s = HexText(bytes);
  // An empty span gives an empty text; there is no blank to drop.
  if (!s.empty()) s.pop_back();
  return s;
}

std::string Hex16(std::uint16_t value) {
  std::string s(4, '0');
  // Fills from the last digit while shifting the value right by 4 each step: 0xD109 writes '9',
  // '0', '1', 'D' into places 3 to 0.
  for (int k = 3; k >= 0; --k, value = static_cast<std::uint16_t>(value >> 4)) s[static_cast<std::size_t>(k)] = kDigits[value & 0xF];
  return s;
}

// The length is chosen by the thresholds 0x80, 0x800 and 0x10000. For example, U+0416 takes two
// bytes: 0xC0|(0x416>>6) = 0xD0, then 0x80|0x16 = 0x96.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only blanks and tabs are skipped, and only between pairs; an empty text gives an empty
    // vector, not nothing.
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    // A lone digit at the end has no partner, so the text is malformed.
    if (i + 1 >= text.size()) return std::nullopt;
    const int hi = DigitValue(text[i], 16);
    const int lo = DigitValue(text[i + 1], 16);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  int base = 10;
  // The size test of more than 2 keeps a bare "0x" decimal, where the 'x' then fails as a digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = DigitValue(c, base);
    if (d < 0) return std::nullopt;
    // v * base + d must stay within hi (checked without overflowing).
    const auto digit = static_cast<std::uint64_t>(d);
    // The test rejects v*base+d > hi without computing it. With hi=255 and v=25: digit 6 gives
    // (255-6)/10 = 24 < 25 and is refused, while digit 5 gives 25 and passes as 255. The first
    // comparison keeps hi-digit from wrapping.
    if (digit > hi || v > (hi - digit) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Only the lower bound can still fail here, since the loop has already held v within hi.
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

bool IsUnsignedForm(std::string_view text) {
  int base = 10;
  // Uses the same prefix and digit rule as ParseUnsigned, with no range check.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  for (const char c : text) {
    if (DigitValue(c, base) < 0) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseSigned(std::string_view text, std::int64_t lo, std::int64_t hi) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Magnitude bound: for a negative number up to -lo (as unsigned), else hi.
  const std::uint64_t limit = negative ? (lo < 0 ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : 0)
                                       : (hi < 0 ? 0 : static_cast<std::uint64_t>(hi));
  // For lo = INT64_MIN the limit works out to 2^63, computed as -(lo+1)+1 so that no signed value
  // overflows. A negative sign with lo >= 0 gets limit 0, which admits only "-0".
  const auto magnitude = ParseUnsigned(text, 0, limit);
  if (!magnitude) return std::nullopt;
  std::int64_t v = 0;
  if (negative) {
    // Negating magnitude-1 and then subtracting 1 reaches INT64_MIN from 2^63 without an
    // overflowing cast.
    v = *magnitude == 0 ? 0 : -static_cast<std::int64_t>(*magnitude - 1) - 1;
  } else {
    v = static_cast<std::int64_t>(*magnitude);
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

namespace {

// The decimal grammar of ParseSingle and ParseDouble, then the conversion to T.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text, std::string_view decimalSeparator) {
  // Only the first occurrence of the separator becomes '.'; a second one, as in "1,2,3" → "1.2,3",
  // fails the grammar below.
  std::string plain(text);
  if (!decimalSeparator.empty() && decimalSeparator != ".") {
    const std::size_t at = text.find(decimalSeparator);
    if (at != std::string_view::npos) {
      plain.assign(text.substr(0, at));
      plain += '.';
      plain.append(text.substr(at + decimalSeparator.size()));
    }
  }
  // Grammar first: from_chars alone would also take "inf", "nan" and hex forms.
  std::size_t p = 0;
  if (p < plain.size() && (plain[p] == '+' || plain[p] == '-')) ++p;
  const std::size_t numberStart = p;
  std::size_t digits = 0;
  while (p < plain.size() && std::isdigit(static_cast<unsigned char>(plain[p]))) ++p, ++digits;
  if (p < plain.size() && plain[p] == '.') {
    ++p;
    while (p < plain.size() && std::isdigit(static_cast<unsigned char>(plain[p]))) ++p, ++digits;
  }
  // At least one digit is needed on either side of the point, so "." and "-" are refused, while
  // "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (p < plain.size() && (plain[p] == 'e' || plain[p] == 'E')) {
    ++p;
    if (p < plain.size() && (plain[p] == '+' || plain[p] == '-')) ++p;
    std::size_t expDigits = 0;
    while (p < plain.size() && std::isdigit(static_cast<unsigned char>(plain[p]))) ++p, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (p != plain.size()) return std::nullopt;
  T v = 0;
  // The conversion starts after the sign, because from_chars refuses a leading '+'; the sign is
  // applied again at the return.
  const char* first = plain.data() + numberStart;
  const char* last = plain.data() + plain.size();
  const auto r = std::from_chars(first, last, v);
  // An out-of-range value gives result_out_of_range and is refused, as is anything not finite.
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return std::nullopt;
  // Reaching here means the text held at least one digit, so plain[0] exists.
  return plain[0] == '-' ? -v : v;
}

// Compares byte by byte after tolower; texts of different lengths never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<float> ParseSingle(std::string_view text, std::string_view decimalSeparator) {
  return ParseDecimal<float>(text, decimalSeparator);
}

std::optional<double> ParseDouble(std::string_view text, std::string_view decimalSeparator) {
  return ParseDecimal<double>(text, decimalSeparator);
}

std::optional<float> ParseSingleOrNonFinite(std::string_view text) {
  // These words are checked first because ParseDecimal's grammar refuses them. Only unsigned "nan"
  // is accepted, not "+nan" or "-nan".
  if (EqualsNoCase(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  if (EqualsNoCase(text, "inf") || EqualsNoCase(text, "+inf")) return std::numeric_limits<float>::infinity();
  if (EqualsNoCase(text, "-inf")) return -std::numeric_limits<float>::infinity();
  return ParseSingle(text);
}

namespace {

template <typename T>
std::string ShortestText(T value) {
  // to_chars would spell non-finite values its own way, so they are mapped to the exact words that
  // ParseSingleOrNonFinite reads back.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[48];
  // With no format argument, to_chars writes the shortest text that reads back as the same value.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string SingleText(float value) { return ShortestText(value); }

std::string DoubleText(double value) { return ShortestText(value); }

}  // namespace QvmText

// Text helpers every part of the tool needs: bytes as hexadecimal text and
// back, and the one rule for numbers typed by a user or kept in a file
// (decimal, or hexadecimal after 0x; a leading zero does not mean octal).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QvmText {

// Each byte as two upper-case hexadecimal digits followed by one blank
// ("01 03 00 00 "), the form the window shows requests in.
std::string HexText(std::span<const std::uint8_t> bytes);
// The same without the trailing blank ("01 03 00 00"), for logs and messages.
std::string HexWords(std::span<const std::uint8_t> bytes);
// A 16-bit number as four upper-case hexadecimal digits ("D109").
std::string Hex16(std::uint16_t value);

// A Unicode code point (up to U+10FFFF) as UTF-8, appended to Out.
void AppendUtf8(std::string& out, char32_t codePoint);

// Hexadecimal digit pairs, blanks allowed anywhere between them ("0103", "01 03",
// "01 0 3" is refused: a pair may not be split). Nothing on a malformed text.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

// A whole text as an unsigned number within [lo, hi]: decimal digits, or 0x/0X
// followed by hexadecimal digits. No sign, no blanks, no octal. Nothing when
// malformed or out of range.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t lo, std::uint64_t hi);
// True when Text has the form ParseUnsigned reads, whatever its value: so a
// caller can tell a number out of range from a text that is no number.
bool IsUnsignedForm(std::string_view text);

// A signed number within [lo, hi]: one optional '-' or '+' in front of the
// unsigned form above. "+-0", "--0" and "0x-0" are malformed.
std::optional<std::int64_t> ParseSigned(std::string_view text, std::int64_t lo, std::int64_t hi);

// A decimal number as a single-precision value, rounded to the nearest: an
// optional sign, digits with at most one decimal point ('.', or the given
// separator as well), an optional exponent (e or E). Nothing when malformed,
// not finite, or beyond the single's range.
std::optional<float> ParseSingle(std::string_view text, std::string_view decimalSeparator = ".");
// The same grammar as a double.
std::optional<double> ParseDouble(std::string_view text, std::string_view decimalSeparator = ".");
// ParseSingle, and also "nan", "inf", "+inf" and "-inf" in any case: for
// values that stand for an instrument's fault (a broken sensor reads NaN).
std::optional<float> ParseSingleOrNonFinite(std::string_view text);
// The shortest decimal text that reads back as the same single ("0.001",
// "1e+30"); "nan", "inf" or "-inf" for a value that is no finite number.
std::string SingleText(float value);
// The same for a double ("0.1", "1e+300").
std::string DoubleText(double value);

}  // namespace QvmText

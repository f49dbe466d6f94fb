#include "QvmCp1251.h"

#include "QvmText.h"

namespace QvmCp1251 {

namespace {

// Bytes 0x80..0xBF by table; 0x98 is unassigned and decodes to the replacement
// character. 0xC0..0xFF are А..я (U+0410..U+044F) in order.
constexpr char16_t kUpperHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};
constexpr char32_t kFirstLetter = 0x0410;  // А at 0xC0
constexpr std::uint8_t kUnassigned = 0x98;

template <typename Byte>
std::string Decode(std::span<const Byte> text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const Byte ch : text) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x80)
      QvmText::AppendUtf8(out, b);
    else if (b < 0xC0)
      QvmText::AppendUtf8(out, kUpperHalf[b - 0x80]);
    else
      QvmText::AppendUtf8(out, kFirstLetter + (b - 0xC0));
  }
  return out;
}

std::uint8_t EncodeOne(char32_t cp) {
  if (cp < 0x80) return static_cast<std::uint8_t>(cp);
  if (cp >= kFirstLetter && cp < kFirstLetter + 64)
    return static_cast<std::uint8_t>(0xC0 + (cp - kFirstLetter));
  for (int k = 0; k < 64; ++k)
    if (kUpperHalf[k] == cp && k + 0x80 != kUnassigned) return static_cast<std::uint8_t>(0x80 + k);
  return '?';
}

}  // namespace

std::string ToUtf8(std::string_view text) {
  return Decode(std::span<const char>(text.data(), text.size()));
}

std::string ToUtf8(std::span<const std::uint8_t> text) { return Decode(text); }

std::vector<std::uint8_t> FromUtf8(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<std::uint8_t>(utf8[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cont = static_cast<std::uint8_t>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cont & 0x3F);
    }
    // An overlong form (C0 80 for NUL) is malformed too, not a second spelling.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && cp < kLeast[len]) ok = false;
    // Surrogates and code points above U+10FFFF are not characters: malformed.
    if (ok && ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (!ok) {  // one '?' for the lead byte; what follows is looked at afresh
      out.push_back('?');
      ++i;
      continue;
    }
    i += len;
    out.push_back(EncodeOne(cp));
  }
  return out;
}

}  // namespace QvmCp1251

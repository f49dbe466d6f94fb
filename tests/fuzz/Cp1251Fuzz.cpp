// Code page 1251 <-> UTF-8 on any bytes. The oracle decodes UTF-8 by the
// table of well-formed byte sequences itself: every well-formed character
// gives one byte (its code page byte, or '?' when the code page has none),
// every other byte gives exactly one '?'. Code page text decodes to
// well-formed UTF-8 and comes back unchanged, but for the one unassigned
// byte 0x98.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "QvmCp1251.h"

namespace {

// Length of the well-formed sequence at s[i], or 0 when none starts there.
std::size_t WellFormed(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  auto in = [&](std::size_t k, int lo, int hi) { return i + k < s.size() && at(k) >= lo && at(k) <= hi; };
  const std::uint8_t b = at(0);
  if (b <= 0x7F) { cp = b; return 1; }
  std::size_t n = 0;
  int lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) { n = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
  else if (b >= 0xF0 && b <= 0xF4) { n = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
  else return 0;
  if (!in(1, lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (!in(k, 0x80, 0xBF)) return 0;
  cp = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (at(k) & 0x3F);
  return n;
}

// The code page's bytes by character, from the decoding direction (checked
// on a few well-known bytes first).
const std::map<char32_t, std::uint8_t>& Encoding() {
  static const std::map<char32_t, std::uint8_t> table = [] {
    std::map<char32_t, std::uint8_t> t;
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t byte = static_cast<std::uint8_t>(b);
      const std::string u = QvmCp1251::ToUtf8(std::span<const std::uint8_t>(&byte, 1));
      char32_t cp = 0;
      FUZZ_CHECK(WellFormed(u, 0, cp) == u.size(), "byte %02X decodes to malformed UTF-8", b);
      if (b != 0x98) t[cp] = byte;
    }
    FUZZ_CHECK(t.at(0x0410) == 0xC0 && t.at(0x044F) == 0xFF && t.at(0x0401) == 0xA8 && t.at(0x2116) == 0xB9 &&
                   t.at(0x20AC) == 0x88 && t.at(U'A') == 'A',
               "code page table");
    FUZZ_CHECK(t.size() == 255, "%zu characters for 255 bytes", t.size());
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& enc = Encoding();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // UTF-8 to the code page.
  const std::vector<std::uint8_t> out = QvmCp1251::FromUtf8(text);
  std::vector<std::uint8_t> want;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = WellFormed(text, i, cp);
    if (n == 0) {
      want.push_back('?');
      ++i;
      continue;
    }
    const auto it = enc.find(cp);
    want.push_back(it == enc.end() ? '?' : it->second);
    i += n;
  }
  FUZZ_CHECK(out == want, "encoding of %s gives %s, expected %s", FuzzHex(data, size).c_str(),
             FuzzHex(out).c_str(), FuzzHex(want).c_str());

  // The code page to UTF-8 and back.
  const std::string utf8 = QvmCp1251::ToUtf8(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(utf8 == QvmCp1251::ToUtf8(text), "the two decoding forms differ");
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t n = WellFormed(utf8, i, cp);
    FUZZ_CHECK(n != 0, "decoding gives malformed UTF-8 at %zu", i);
    i += n;
  }
  std::vector<std::uint8_t> back = QvmCp1251::FromUtf8(utf8);
  std::vector<std::uint8_t> same(data, data + size);
  for (auto& b : same)
    if (b == 0x98) b = '?';
  FUZZ_CHECK(back == same, "round trip of %s gives %s", FuzzHex(data, size).c_str(), FuzzHex(back).c_str());
  return 0;
}

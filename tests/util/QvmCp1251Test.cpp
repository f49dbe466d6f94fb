/*
 * Tests conversion between the single-byte code page and UTF-8. ToUtf8 accepts a string or a byte
 * span, and FromUtf8 returns bytes. A table of texts is checked in both directions. The unassigned
 * byte 0x98 decodes to U+FFFD, while every other byte survives a round trip. FromUtf8 turns text
 * the page cannot hold, and malformed UTF-8, into '?'.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QvmCp1251.h"

using namespace QvmCp1251;

namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds the 64 bytes 0xC0 through 0xFF in ascending order, matched against the 64 letters of the
// "letters" case.
std::string AllCyrillicLetters() {  // 0xC0..0xFF
  std::string s;
  for (int b = 0xC0; b <= 0xFF; ++b) s += static_cast<char>(b);
  return s;
}

struct TCase {
  const char* What;
  std::string Cp1251;
  std::string Utf8;
};

}  // namespace

// Each case both ways: decoding, and encoding back to the same bytes.
TEST(Cp1251, TableOfTexts) {
  const TCase cases[] = {
      {"empty", "", ""},
      {"ASCII", "ABC xyz 0123 ~!", "ABC xyz 0123 ~!"},
      {"control bytes", std::string("\x00\x01\x1F\x7F", 4), std::string("\x00\x01\x1F\x7F", 4)},
      {"letters", AllCyrillicLetters(),
       "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"yo, sign, punctuation", "\xA8\xB8\xB9\x88\x96\xAB\xBB\xA0\xB0", "Ёё№€–«»\u00A0°"},
      {"other Cyrillic", "\x80\x81\x8A\x9F\xA5\xB4\xAA\xBA\xAF\xBF\xB2\xB3", "ЂЃЉџҐґЄєЇїІі"},
      {"mixed", "\xD2\x31 \xE3\xF0\xE0\xE4. \xB8\xA8\xB9", "Т1 град. ёЁ№"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ToUtf8(c.Cp1251), c.Utf8) << c.What;
    // Runs the same bytes through the span overload, so both decoding entry points are held to one
    // table.
    EXPECT_EQ(ToUtf8(std::span<const std::uint8_t>(Bytes(c.Cp1251))), c.Utf8) << c.What;
    EXPECT_EQ(FromUtf8(c.Utf8), Bytes(c.Cp1251)) << c.What;
  }
}

TEST(Cp1251, UnassignedByteDecodesToReplacementAndNeverComesBack) {
  EXPECT_EQ(ToUtf8("ABC\x98"), "ABC\uFFFD");
  // U+FFFD has no byte in the page, so it encodes as '?' rather than going back to 0x98.
  EXPECT_EQ(FromUtf8("A\uFFFD"), Bytes("A?"));
}

TEST(Cp1251, EveryAssignedByteRoundTrips) {
  for (int b = 0; b <= 0xFF; ++b) {
    if (b == 0x98) continue;
    const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(b)};
    const std::string utf8 = ToUtf8(one);
    EXPECT_NE(utf8, "\uFFFD") << b;
    EXPECT_EQ(FromUtf8(utf8), one) << b;
  }
  EXPECT_EQ(ToUtf8(FromUtf8("Т1 град. ёЁ№")), "Т1 град. ёЁ№");
}

// What the code page cannot hold, and what is not UTF-8 at all, becomes '?'.
TEST(Cp1251, UnencodableAndMalformedBecomeQuestionMarks) {
  const struct {
    const char* What;
    std::string Utf8;
    std::string Cp1251;
  } cases[] = {
      {"outside the code page", "a\u00E9\u4E2D\U0001F600b", "a???b"},
      {"cut sequence: each byte", "Тт\xE2\x82", "\xD2\xF2??"},
      {"stray continuation", "\x80\xBF" "A", "??A"},
      {"bad lead bytes", "\xF8\xFF" "A", "??A"},
      {"lead without continuation", "\xD0" "A\xD0", "?A?"},
      {"overlong forms", "\xC0\x80" "A\xC1\x81\xE0\x80\x80\xF0\x80\x80\x80", "??A?????????"},
      {"surrogate: each byte", "\xED\xA0\x80" "A", "???A"},
      {"above U+10FFFF: each byte", "\xF4\x90\x80\x80" "A", "????A"},
      {"lead bytes F5 to F7: each byte", "\xF5\x80\x80\x80\xF7\xBF\xBF\xBF", "????????"},
      {"highest code point and last before surrogates", "\xF4\x8F\xBF\xBF\xED\x9F\xBF", "??"},
  };
  // An invalid or incomplete sequence yields one '?' per byte it spans. A well-formed code point
  // outside the page yields a single '?', as U+10FFFF and U+D7FF each do.
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.Utf8), Bytes(c.Cp1251)) << c.What;
}

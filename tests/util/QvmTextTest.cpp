/*
 * Tests the text helpers: hex dumps, 16-bit hex, strict parsers for unsigned, signed and float
 * numbers, and float and double formatters whose output reads back exactly. The integer parsers
 * share one rule: no surrounding blanks, decimal even with a leading zero, and hex only after 0x
 * or 0X. A range [lo, hi] is checked, and std::nullopt is returned for any refusal.
 */
#include "QvmText.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

using namespace QvmText;

TEST(QvmText, HexTextWritesTwoUpperDigitsAndABlankPerByte) {
  const std::vector<std::uint8_t> bytes{0x01, 0xAB, 0x0F, 0x00};
  // HexText puts a blank after every byte, the last one included, while HexWords only separates
  // the bytes.
  EXPECT_EQ(HexText(bytes), "01 AB 0F 00 ");
  EXPECT_EQ(HexWords(bytes), "01 AB 0F 00");
  EXPECT_EQ(HexText({}), "");
  EXPECT_EQ(HexWords({}), "");
}

TEST(QvmText, ParseHexBytes) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // Blanks and tabs may fall between byte pairs but not inside one. Digits of either case are
  // accepted, and an empty text gives an empty list, not a failure.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"0103", std::vector<std::uint8_t>{0x01, 0x03}},
      {" 01 ab\tFF ", std::vector<std::uint8_t>{0x01, 0xAB, 0xFF}},
      {"0 1", std::nullopt},   // a pair may not be split
      {"012", std::nullopt},   // odd digit count
      {"0g", std::nullopt},
      {"0x01", std::nullopt},  // no prefix in a byte list
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHexBytes(c.text), c.want) << '"' << c.text << '"';
}

TEST(QvmText, ParseUnsignedOneRuleForDecimalAndHex) {
  struct Case {
    const char* text;
    std::uint64_t lo, hi;
    std::optional<std::uint64_t> want;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // At the 64-bit limit, 18446744073709551615 is accepted and one more is refused rather than
  // wrapping. The 23-digit decimal is refused for the range 0..65535, though it exceeds 64 bits
  // too.
  const Case cases[] = {
      {"0", 0, 127, 0},
      {"127", 0, 127, 127},
      {"128", 0, 127, std::nullopt},
      {"010", 0, 127, 10},  // never octal
      {"0x7F", 0, 127, 127},
      {"0X7f", 0, 127, 127},
      {"0x80", 0, 127, std::nullopt},
      {"0x", 0, 127, std::nullopt},
      {"", 0, 127, std::nullopt},
      {"+1", 0, 127, std::nullopt},
      {"-1", 0, 127, std::nullopt},
      {" 1", 0, 127, std::nullopt},
      {"1 ", 0, 127, std::nullopt},
      {"1a", 0, 127, std::nullopt},
      {"0", 1, 24, std::nullopt},
      {"5", 0, 3, std::nullopt},  // a digit above hi
      {"18446744073709551615", 0, kMax, kMax},
      {"18446744073709551616", 0, kMax, std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", 0, kMax, kMax},
      {"0x10000000000000000", 0, kMax, std::nullopt},
      {"99999999999999999999999", 0, 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUnsigned(c.text, c.lo, c.hi), c.want) << '"' << c.text << '"';
}

TEST(QvmText, UnsignedFormWhateverTheValue) {
  // IsUnsignedForm checks spelling only, so texts that ParseUnsigned refuses for size still pass.
  for (const char* text : {"0", "010", "0x7F", "0XaB", "99999999999999999999999", "0x10000000000000000"})
    EXPECT_TRUE(IsUnsignedForm(text)) << '"' << text << '"';
  for (const char* text : {"", "0x", "+1", "-1", " 1", "1 ", "1a", "0x1g", "1.5", "0b1"})
    EXPECT_FALSE(IsUnsignedForm(text)) << '"' << text << '"';
  // Every text ParseUnsigned reads has the form.
  for (const char* text : {"0", "127", "0x7F", "18446744073709551615"})
    EXPECT_TRUE(ParseUnsigned(text, 0, std::numeric_limits<std::uint64_t>::max()).has_value() && IsUnsignedForm(text));
}

TEST(QvmText, ParseSignedTakesOneSign) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // One leading sign comes before the optional 0x prefix, so "-0x10" is -16 but "0x-0" fails. With
  // INT32 limits, 2147483648 is one past the top.
  const Case cases[] = {
      {"-1", -1},           {"+1", 1},          {"-0", 0},       {"0x10", 16},   {"-0x10", -16},
      {"-2147483648", -2147483648LL},           {"2147483647", 2147483647},      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},            {"+-0", std::nullopt},           {"--0", std::nullopt},
      {"0x-0", std::nullopt},                   {"-", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSigned(c.text, INT32_MIN, INT32_MAX), c.want) << '"' << c.text << '"';
  EXPECT_EQ(ParseSigned("-5", 0, 10), std::nullopt);
  // The magnitude 9223372036854775808 exceeds INT64_MAX, yet the result must be exactly INT64_MIN.
  EXPECT_EQ(ParseSigned("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
}

TEST(QvmText, ParseSingle) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // Only decimal forms are accepted. A point may lead or trail, but an exponent needs digits, and
  // inf, nan and hex are refused. 1e39 and 1e-50 fail instead of becoming infinity or zero.
  const Case cases[] = {
      {"0", 0.0f},           {"12.9", 12.9f},        {"-1.5", -1.5f},       {"+2", 2.0f},
      {".5", 0.5f},          {"5.", 5.0f},           {"1e3", 1000.0f},      {"1E-3", 0.001f},
      {"0.001", 0.001f},     {"3.4028235e38", 3.4028235e38f},               {"-0", -0.0f},
      {"", std::nullopt},    {"-", std::nullopt},    {".", std::nullopt},   {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"inf", std::nullopt},  {"nan", std::nullopt}, {"-inf", std::nullopt},
      {"0x10", std::nullopt}, {"1..2", std::nullopt}, {"1.2.3", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt},  {"1,5", std::nullopt},  {"--1", std::nullopt}, {"+-1", std::nullopt},
      {"1e39", std::nullopt}, {"-1e39", std::nullopt}, {"1e-50", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = ParseSingle(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.want);
      // Checked separately because -0.0f == 0.0f, so only signbit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(*v), std::signbit(*c.want));
    }
  }
  // With "," as the second argument, both a comma and a point are read as the decimal separator,
  // but only one separator may appear.
  EXPECT_EQ(ParseSingle("1,5", ","), 1.5f);
  EXPECT_EQ(ParseSingle("1.5", ","), 1.5f);
  EXPECT_EQ(ParseSingle("1,5,5", ","), std::nullopt);
}

TEST(QvmText, SingleTextReadsBackExactly) {
  const float values[] = {0.0f, -0.0f, 1.0f, 0.001f, 0.0025f, 1.4901161e-7f, 123456.78f, -3.4028235e38f,
                          1.0e-45f, 0.1f};
  for (float v : values) {
    SCOPED_TRACE(v);
    const std::string text = SingleText(v);
    const auto back = ParseSingle(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Compared as bit patterns, so -0.0f and the denormal 1.0e-45f must come back exactly, not
    // just nearly.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(v)) << text;
  }
  EXPECT_EQ(SingleText(0.001f), "0.001");
  EXPECT_EQ(SingleText(1.0f), "1");
  EXPECT_EQ(SingleText(std::numeric_limits<float>::quiet_NaN()), "nan");
  EXPECT_EQ(SingleText(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(QvmText, DoubleTextIsTheShortestThatReadsBack) {
  struct {
    double Value;
    const char* Text;
  } const cases[] = {{0.1, "0.1"},       {-2.5, "-2.5"},  {1e300, "1e+300"}, {4.9e-324, "5e-324"},
                     {0.0, "0"},         {-0.0, "-0"},    {123456789012.0, "123456789012"},
                     {std::numeric_limits<double>::quiet_NaN(), "nan"},
                     {std::numeric_limits<double>::infinity(), "inf"}};
  // 4.9e-324 prints as "5e-324" because one digit already reads back to the same smallest denormal
  // double.
  for (const auto& c : cases) EXPECT_EQ(DoubleText(c.Value), c.Text);
}

TEST(QvmText, Hex16) {
  EXPECT_EQ(Hex16(0), "0000");
  EXPECT_EQ(Hex16(0xD109), "D109");
  EXPECT_EQ(Hex16(0x00AF), "00AF");
  EXPECT_EQ(Hex16(0xFFFF), "FFFF");
}

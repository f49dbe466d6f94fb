// The strict JSON reader and the string literal writer.
#include "QvmJson.h"

#include <gtest/gtest.h>

#include <string>

using QvmJson::Parse;
using QvmJson::Quote;
using TKind = QvmJson::TValue::TKind;

TEST(QvmJson, QuoteEscapesWhatJsonNeeds) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\r\b\f"), "\"\\n\\t\\r\\b\\f\"");
  EXPECT_EQ(Quote(std::string("\x01\x7F", 2)), "\"\\u0001\\u007f\"");
  EXPECT_EQ(Quote("\xD0\x9A"), "\"\xD0\x9A\"");  // UTF-8 as it stands
}

TEST(QvmJson, ReadsADocument) {
  std::string error;
  const auto r = Parse(R"( {"a": [1, -2.5e3, true, false, null], "b": {"c": "x\u0041\u00e9\ud83d\ude00"}} )", &error);
  ASSERT_TRUE(r) << error;
  const auto& v = *r;
  ASSERT_TRUE(v.Is(TKind::Object));
  const auto* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Items.size(), 5u);
  // Numbers keep their source text, so "-2.5e3" is compared as written rather than as a value.
  EXPECT_EQ(a->Items[0].Text, "1");
  EXPECT_EQ(a->Items[1].Text, "-2.5e3");
  EXPECT_TRUE(a->Items[2].Bool);
  EXPECT_TRUE(a->Items[3].Is(TKind::Bool));
  EXPECT_FALSE(a->Items[3].Bool);
  EXPECT_TRUE(a->Items[4].Is(TKind::Null));
  ASSERT_NE(v.Find("b"), nullptr);
  EXPECT_EQ(v.Find("b")->Find("c")->Text, "xA\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.Find("z"), nullptr);
  // Find on an array returns nullptr instead of searching its items.
  EXPECT_EQ(a->Find("a"), nullptr);  // not an object
  // Round trip of a written literal.
  const std::string odd = std::string("q\"\\\n\x02", 5);
  const auto back = Parse(Quote(odd), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->Text, odd);
}

TEST(QvmJson, RefusesMalformedText) {
  struct Case {
    const char* Text;
    const char* Error;
  };
  const Case cases[] = {
      {"", "line 1, column 1: a value is missing"},
      {"{", "line 1, column 2: a member name (a string) expected"},
      {"{\"a\":1,}", "line 1, column 8: a member name (a string) expected"},
      {"[1,]", "line 1, column 4: unexpected character ']'"},
      {"[1 2]", "line 1, column 4: ',' or ']' expected in an array"},
      {"{\"a\" 1}", "line 1, column 6: ':' expected after a member name"},
      {"{\"a\":1,\n\"a\":2}", "line 2, column 1: the member \"a\" appears twice"},
      {"01", "line 1, column 2: a number has a leading zero"},
      {"-", "line 1, column 2: a number has no digits"},
      {"1.", "line 1, column 3: a number has no digits after the point"},
      {"1e", "line 1, column 3: a number has no digits in its exponent"},
      {".5", "line 1, column 1: unexpected character '.'"},
      {"+1", "line 1, column 1: unexpected character '+'"},
      {"NaN", "line 1, column 1: unexpected character 'N'"},
      {"tru", "line 1, column 1: unknown word"},
      {"\"abc", "line 1, column 5: a string is not closed"},
      {"\"a\tb\"", "line 1, column 3: a control character in a string"},
      {"\"\\x\"", "line 1, column 2: unknown escape '\\x'"},
      {"\"\\u12\"", "line 1, column 4: a \\u escape needs four hexadecimal digits"},
      {"\"\\ud800\"", "line 1, column 8: a high surrogate without its low half"},
      {"\"\\udc00\"", "line 1, column 8: a lone low surrogate in a string"},
      {"1 2", "line 1, column 3: unexpected text after the end"},
      {"{} x", "line 1, column 4: unexpected text after the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string error;
    EXPECT_FALSE(Parse(c.Text, &error));
    EXPECT_EQ(error, c.Error);
  }
}

TEST(QvmJson, NestingIsLimited) {
  // kMaxDepth opening brackets followed by as many closing ones is the deepest text accepted.
  // 100000 unclosed openings must fail with the depth message rather than an unclosed-array one.
  std::string ok(QvmJson::kMaxDepth, '[');
  ok += std::string(QvmJson::kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
  std::string deep(100000, '[');
  std::string error;
  EXPECT_FALSE(Parse(deep, &error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

// The simulator's command line, parsed without starting anything.
#include <gtest/gtest.h>

#include "SimOptions.h"

namespace {

// Each case is parsed into a fresh TSimOptions. An empty Says matches any text, because find("")
// returns 0.
TEST(SimOptions, NumbersAreDecimalOrHex) {
  struct TCase {
    std::vector<std::string> Args;
    bool Ok;
    const char* Says;  // part of the refusal
  };
  // "08" is accepted, so a leading zero is read as decimal, not octal. A hex float such as "0x1p3"
  // is refused for --frame-gap, although hex integers are taken elsewhere.
  const TCase cases[] = {
      {{"--device", "010:tdal2"}, true, ""},  // a leading zero is not octal
      {{"--device", "0x7F:tdal"}, true, ""},
      {{"--device", "08:tdal"}, true, ""},
      {{"--device", "128:tdal"}, false, "ADDR 0..127"},
      {{"--device", "-1:tdal"}, false, "ADDR 0..127"},
      {{"--device", " 1:tdal"}, false, "ADDR 0..127"},
      {{"--device", "1tdal"}, false, "ADDR:PROFILE"},
      {{"--device", "1:"}, false, "unknown profile"},
      {{"--com", "010"}, true, ""},
      {{"--com", "256"}, false, "1..255"},
      {{"--baud", "0x2580"}, true, ""},
      {{"--baud", "9601"}, false, "one of 1200"},
      {{"--turnaround", "0"}, true, ""},
      {{"--turnaround", "60001"}, false, "0..60000"},
      {{"--frame-gap", "0.5"}, true, ""},
      {{"--frame-gap", "0"}, false, "above 0"},
      {{"--frame-gap", "0x1p3"}, false, "above 0"},
      {{"--frame-gap", "inf"}, false, "above 0"},
      {{"--state"}, false, "needs a file"},
      {{"--bogus"}, false, "unknown option"},
  };
  for (const auto& c : cases) {
    TSimOptions o;
    std::string why;
    EXPECT_EQ(SimParseOptions(c.Args, &o, &why), c.Ok) << c.Args[0] << " " << (c.Args.size() > 1 ? c.Args[1] : "");
    EXPECT_NE(why.find(c.Says), std::string::npos) << why;
  }
  TSimOptions o;
  std::string why;
  // This traces to 010 = 10, 0x10 = 16 and 0x2580 = 9600.
  ASSERT_TRUE(SimParseOptions({"--device", "010:tdal2", "--device", "0x10:pik", "--com", "010", "--baud", "0x2580"},
                              &o, &why));
  ASSERT_EQ(o.Devices.size(), 2u);
  EXPECT_EQ(o.Devices[0].first, 10);
  EXPECT_EQ(o.Devices[0].second, "tdal2");
  EXPECT_EQ(o.Devices[1].first, 16);
  EXPECT_EQ(o.Com, 10);
  EXPECT_EQ(o.Baud, 9600u);
}

TEST(SimOptions, HelpAndProfilesEndTheParse) {
  TSimOptions o;
  std::string why;
  // --help ends the parse, so the --bogus after it is never checked.
  ASSERT_TRUE(SimParseOptions({"--help", "--bogus"}, &o, &why));
  EXPECT_EQ(o.Action, TSimOptions::ShowHelp);
  // The same options object is reused, and each parse sets Action afresh.
  ASSERT_TRUE(SimParseOptions({"--version", "--bogus"}, &o, &why));
  EXPECT_EQ(o.Action, TSimOptions::ShowVersion);
  ASSERT_TRUE(SimParseOptions({"--list-profiles"}, &o, &why));
  EXPECT_EQ(o.Action, TSimOptions::ListProfiles);
  // Each listed profile gives its name, a tab, then its quoted text.
  EXPECT_NE(SimProfileList().find("tdal2v2\t\"TDAL2"), std::string::npos);
  // No arguments at all still parse, to Serve with no devices.
  ASSERT_TRUE(SimParseOptions({}, &o, &why));
  EXPECT_EQ(o.Action, TSimOptions::Serve);
  EXPECT_TRUE(o.Devices.empty());
}

}  // namespace

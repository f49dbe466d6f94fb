// The signature rule both drivers share, its 16-byte record, and how the
// signature decides each driver's EWrite.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QvmClock.h"
#include "qvmCalibrationSignature.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

// Assign keeps the first 8 characters when there are at least 8. It returns false when the last
// four kept characters are all '0' and true otherwise, so a space or a letter O counts as nonzero.
// A shorter text keeps "" and returns nullopt. IsSet turns true after any Assign, and Usable only
// with 8 characters kept.
TEST(CalibrationSignature, AssignRule) {
  struct TCase {
    const char* Text;
    const char* Kept;
    std::optional<bool> Allowed;  // nothing: EWrite is left as it was
  };
  const TCase cases[] = {
      {"", "", std::nullopt},
      {"ABCD", "", std::nullopt},
      {"ABCD000", "", std::nullopt},
      {"ABCD1234", "ABCD1234", true},
      {"ABCD0000", "ABCD0000", false},
      {"ABCD0000XYZ", "ABCD0000", false},
      {"ABCD12340000", "ABCD1234", true},
      {"0000ABCD", "0000ABCD", true},
      {"00000000", "00000000", false},
      {"ABCD000 ", "ABCD000 ", true},
      {"ABCD0O00", "ABCD0O00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TqvmCalibrationSignature s;
    EXPECT_FALSE(s.IsSet());
    EXPECT_EQ(s.Assign(c.Text), c.Allowed);
    EXPECT_EQ(s.Text(), c.Kept);
    EXPECT_TRUE(s.IsSet());
    EXPECT_EQ(s.Usable(), std::string(c.Kept).size() == 8);
  }
}

// A too-short text empties the earlier signature rather than leaving it in place.
TEST(CalibrationSignature, ShortTextEmptiesAnEarlierSignature) {
  TqvmCalibrationSignature s;
  s.Assign("ABCD1234");
  EXPECT_EQ(s.Assign("XYZ"), std::nullopt);
  EXPECT_EQ(s.Text(), "");
  EXPECT_FALSE(s.Usable());
}

// The written mark is separate from the text: a new Assign neither sets nor clears it.
TEST(CalibrationSignature, WrittenMarkIsKeptAcrossAssignments) {
  TqvmCalibrationSignature s;
  s.Assign("ABCD1234");
  EXPECT_FALSE(s.Written());
  s.SetWritten();
  s.Assign("WXYZ5678");
  EXPECT_TRUE(s.Written());
  s.ClearWritten();
  EXPECT_FALSE(s.Written());
  EXPECT_EQ(s.Text(), "WXYZ5678");
}

// The record is the 8 signature bytes, two zero bytes, then year within the century, month, day,
// hour, minute and second, each as BCD. 2009 gives 0x09 and 59 seconds gives 0x59.
TEST(CalibrationSignature, RecordLayout) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.Hour = 14, t.Minute = 3, t.Second = 59;
  // The record's time bytes come out as t's, as the expected bytes show.
  QvmClock::TFixedClock fixed(t);
  TqvmCalibrationSignature s;
  s.Assign("ABCD1234");
  const TqvmCalibrationSignature::TRecord want = {'A', 'B', 'C', 'D', '1', '2', '3', '4',
                                                  0x00, 0x00, 0x09, 0x07, 0x05, 0x14, 0x03, 0x59};
  EXPECT_EQ(s.Record(), want);
}

TEST(CalibrationSignature, RecordYearWithinTheCenturyAndMidnight) {
  QvmClock::TLocalTime t;
  // 2100 gives year byte 0x00, December 0x12 and day 0x31. Midnight gives three zero bytes.
  t.Year = 2100, t.Month = 12, t.Day = 31, t.Hour = 0, t.Minute = 0, t.Second = 0;
  QvmClock::TFixedClock fixed(t);
  TqvmCalibrationSignature s;
  // Bytes above 0x7F are copied into the record as they are.
  s.Assign("\xC0\xC1\xC2\xC3" "9999");  // code page 1251 letters stay bytes
  const TqvmCalibrationSignature::TRecord want = {0xC0, 0xC1, 0xC2, 0xC3, '9', '9', '9', '9',
                                                  0x00, 0x00, 0x00, 0x12, 0x31, 0x00, 0x00, 0x00};
  EXPECT_EQ(s.Record(), want);
}

// Both drivers: the signature decides EWrite, or leaves it when too short.
template <class TDriver>
class DriverSignature : public ::testing::Test {};
using TDrivers = ::testing::Types<TqvmDal1538, TqvmZor360>;
TYPED_TEST_SUITE(DriverSignature, TDrivers);

// For both driver types, an 8-character signature sets EWrite from Assign's answer, while a
// shorter one leaves EWrite as it was before.
TYPED_TEST(DriverSignature, DecidesEWrite) {
  struct TCase {
    const char* Text;
    bool EWriteBefore;
    const char* Kept;
    bool EWriteAfter;
  };
  const TCase cases[] = {
      {"ABCD1234", false, "ABCD1234", true},   {"ABCD0000", true, "ABCD0000", false},
      {"ABCD0000XYZ", true, "ABCD0000", false}, {"ABCD1234XY", false, "ABCD1234", true},
      {"0000ABCD", false, "0000ABCD", true},   {"ABCD000", true, "", true},
      {"ABCD000", false, "", false},           {"ABCD", true, "", true},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TypeParam d;
    d.SetEWrite(c.EWriteBefore);
    d.SetSignature(c.Text);
    EXPECT_EQ(d.Signature(), c.Kept);
    EXPECT_EQ(d.EWrite(), c.EWriteAfter);
    // Set but empty: no record, nothing sent (there is no port to send on).
    if (std::string(c.Kept).empty()) {
      // With an empty signature, ClbWriteSignature returns false and LastError stays 0.
      EXPECT_FALSE(d.ClbWriteSignature());
      EXPECT_EQ(d.LastError(), 0u);
    }
  }
}

}  // namespace

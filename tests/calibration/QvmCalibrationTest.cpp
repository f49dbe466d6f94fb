// A whole calibration through either driver on a scripted line, its checks,
// its comparison and its backup file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "QvmCalibration.h"
#include "QvmCalibrationFile.h"
#include "QvmClock.h"
#include "TestInstruments.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

using namespace QvmTestInstruments;
using QvmCoefficients::TTable;

// A calibration with distinct values everywhere; K and Obr share 0 and 1.
TCalibration Sample(TCalibrationFamily family) {
  TCalibration c;
  c.Family = family;
  c.DeviceNumber = "123456";
  c.Date = "2024-03-09 23:59:07";
  // Channel 1 gets K i + 0.25 and Obr i + 0.75 from index 2 on, channel 2 the same plus 100; K 1
  // and Obr 1 are equal, e.g. 101.25 on channel 2.
  for (int ch = 0; ch < 2; ++ch) {
    TChannelCalibration v;
    for (int i = 0; i < 10; ++i) {
      v.K[i] = static_cast<float>(ch * 100 + i) + 0.25f;
      v.Obr[i] = i < 2 ? v.K[i] : static_cast<float>(ch * 100 + i) + 0.75f;
    }
    // Index 0 ends as -7 on channel 1 and -8 on channel 2.
    v.K[0] = v.Obr[0] = static_cast<float>(-7 - ch);  // a whole number for the DAL's index 0
    c.Channels[ch] = v;
  }
  return c;
}

class DalCalibrationTest : public ::testing::Test, protected TScriptedModbusLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(dal, port.get());
    dal.SetEWrite(true);
    // The responder is installed while holding the line state's mutex.
    std::lock_guard l(st->Mutex);
    // Each request goes to bank, which records reads and writes for the counts checked below.
    st->Responder = [this](const Bytes& req) { return bank.Answer(req); };
  }
  TqvmDal1538 dal;
  TRegisterBank bank;
};

class ZorCalibrationTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(zor, port.get());
    zor.SetEWrite(true);
    std::lock_guard l(st->Mutex);
    st->Responder = [this](const Bytes& req) { return meter.Answer(req); };
  }
  TqvmZor360 zor;
  TMeter meter;
};

TEST_F(DalCalibrationTest, WriteThenReadBackBothChannels) {
  QvmClock::TLocalTime t;
  t.Year = 2024, t.Month = 3, t.Day = 9, t.Hour = 8, t.Minute = 5, t.Second = 1;
  // A fixed clock makes the date stamped on a read predictable.
  QvmClock::TFixedClock clock(t);
  const TCalibration want = Sample(TCalibrationFamily::Dal);
  ASSERT_TRUE(CheckCalibration(want, TCalibrationFamily::Dal).empty());
  TCalibrationError error;
  ASSERT_TRUE(WriteCalibrationTables(dal, want, error)) << error.Message;
  EXPECT_EQ(bank.Writes.size(), 36u);  // K 0..9 and Obr 2..9 of each channel
  // -7 as a 16-bit two's-complement word is 0xFFF9; register 290 holds channel 2's -8, 0xFFF8.
  EXPECT_EQ(bank.Regs[370], 0xFFF9);   // channel 1 index 0: -7
  EXPECT_EQ(bank.Regs[290], 0xFFF8);

  TCalibration got;
  // Channel 0 reads both channels, again in 36 requests: the shared Obr 0 and 1 are not asked for
  // twice.
  ASSERT_TRUE(ReadCalibrationTables(dal, 0, got, error)) << error.Message;
  EXPECT_EQ(bank.Reads.size(), 36u);
  EXPECT_EQ(got.Family, TCalibrationFamily::Dal);
  // The date comes from the clock at read time, not from the calibration that was written.
  EXPECT_EQ(got.Date, "2024-03-09 08:05:01");
  // A DAL read yields no stored checksum.
  EXPECT_FALSE(got.StoredChecksum);
  EXPECT_TRUE(CompareCalibrations(want, got).empty());

  TCalibration one;
  // Channel 2 alone: the first slot stays empty.
  ASSERT_TRUE(ReadCalibrationTables(dal, 2, one, error));
  EXPECT_FALSE(one.Channels[0]);
  ASSERT_TRUE(one.Channels[1]);
  EXPECT_EQ(one.Channels[1]->K[9], want.Channels[1]->K[9]);
}

// A backup of channel 2 alone, a change there, and the backup written back:
// the comparison sees the change, then none.
TEST_F(DalCalibrationTest, BackupChangeRestoreOfChannel2Alone) {
  TCalibrationError error;
  ASSERT_TRUE(WriteCalibrationTables(dal, Sample(TCalibrationFamily::Dal), error)) << error.Message;
  TCalibration backup;
  ASSERT_TRUE(ReadCalibrationTables(dal, 2, backup, error)) << error.Message;
  ASSERT_FALSE(backup.Channels[0]);
  ASSERT_TRUE(backup.Channels[1]);

  TCalibration changed = backup;
  changed.Channels[1]->K[4] = 42.5f;
  changed.Channels[1]->Obr[7] = -3.0f;
  // Only channel 2 is present, so only its coefficients are written.
  ASSERT_TRUE(WriteCalibrationTables(dal, changed, error)) << error.Message;
  TCalibration now;
  ASSERT_TRUE(ReadCalibrationTables(dal, 2, now, error)) << error.Message;
  // Comparing the backup with the changed instrument lists exactly the two edited values.
  const auto before = CompareCalibrations(backup, now);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(CoefficientName(before[0].Channel, before[0].Table, before[0].Index), "channel 2 K 4");
  EXPECT_EQ(CoefficientName(before[1].Channel, before[1].Table, before[1].Index), "channel 2 Obr 7");

  const std::size_t writes = bank.Writes.size();
  ASSERT_TRUE(WriteCalibrationTables(dal, backup, error)) << error.Message;
  // 18 = 10 K + 8 Obr, because index 0 and 1 are shared.
  EXPECT_EQ(bank.Writes.size() - writes, 18u);  // channel 2 only
  TCalibration restored;
  ASSERT_TRUE(ReadCalibrationTables(dal, 0, restored, error)) << error.Message;
  EXPECT_TRUE(CompareCalibrations(backup, restored).empty());
  // Restoring channel 2 brings back the whole Sample, since channel 1 was never touched.
  EXPECT_TRUE(CompareCalibrations(Sample(TCalibrationFamily::Dal), restored).empty());
}

TEST_F(DalCalibrationTest, FailuresNameTheCoefficient) {
  // One attempt per request, so the silent register fails without retries.
  dal.SetRepeatCount(1);
  bank.Silent = {356};  // Obr 8 of channel 1
  TCalibration got;
  TCalibrationError error;
  EXPECT_FALSE(ReadCalibrationTables(dal, 1, got, error));
  EXPECT_EQ(error.Code, qvmErrTimeout);
  EXPECT_EQ(error.Message, "reading channel 1 Obr 8 failed: no reply from the instrument (timeout)");
  // The failed read leaves no partial channel behind.
  EXPECT_FALSE(got.Channels[0]);

  EXPECT_FALSE(WriteCalibrationTables(dal, Sample(TCalibrationFamily::Dal), error));
  EXPECT_EQ(error.Message, "writing channel 1 Obr 8 failed: no reply from the instrument (timeout)");
  // K 0..9 (10 writes) and Obr 2..7 (6) went through; Obr 8 was the seventeenth write, it failed,
  // and nothing after it was sent.
  EXPECT_EQ(bank.Writes.size(), 16u);  // stopped there
}

TEST_F(ZorCalibrationTest, WriteThenReadBackFromOneTableRead) {
  const TCalibration want = Sample(TCalibrationFamily::Zor);
  ASSERT_TRUE(CheckCalibration(want, TCalibrationFamily::Zor).empty());
  TCalibrationError error;
  ASSERT_TRUE(WriteCalibrationTables(zor, want, error)) << error.Message;
  // Writing both channels costs two table reads besides the 24 writes.
  EXPECT_EQ(meter.ReadCount, 2);  // one table cycle a channel
  EXPECT_EQ(meter.Writes.size(), 24u);

  // Reset so the count below covers the read alone.
  meter.ReadCount = 0;
  TCalibration got;
  ASSERT_TRUE(ReadCalibrationTables(zor, 0, got, error)) << error.Message;
  // Both channels come from a single table read.
  EXPECT_EQ(meter.ReadCount, 1);
  EXPECT_TRUE(CompareCalibrations(want, got).empty());
  ASSERT_TRUE(got.StoredChecksum && got.ComputedChecksum);
  EXPECT_TRUE(got.ChecksumOk());
  // The stored checksum equals the one the test's own HandChecksum computes over the meter's
  // table.
  EXPECT_EQ(*got.StoredChecksum, HandChecksum(meter.Table()));

  // A spoilt checksum is reported, the values are still read.
  meter.Memory[1504 + 145] ^= 0xFF;
  // Reading channel 1 alone still reads the whole table and detects the spoilt checksum.
  ASSERT_TRUE(ReadCalibrationTables(zor, 1, got, error));
  EXPECT_FALSE(got.ChecksumOk());
  EXPECT_NE(*got.StoredChecksum, *got.ComputedChecksum);
}

TEST_F(ZorCalibrationTest, FailedTableRead) {
  zor.SetRepeatCount(1);
  // ShortRead makes the meter answer with less data than was asked, which is reported as a
  // data-length error.
  meter.ShortRead = 100;
  TCalibration got;
  TCalibrationError error;
  EXPECT_FALSE(ReadCalibrationTables(zor, 0, got, error));
  EXPECT_EQ(error.Code, qvmErrDataLength);
  EXPECT_EQ(error.Message, "reading the calibration table failed: the reply's data length differs from the request");
}

TEST(Calibration, Checks) {
  struct TCase {
    const char* Name;
    TCalibrationFamily Instrument;
    std::function<void(TCalibration&)> Spoil;
    std::vector<std::string> Problems;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case spoils a fresh DAL Sample, and Instrument is the family it is checked against.
  const TCase cases[] = {
      {"fine", TCalibrationFamily::Dal, [](TCalibration&) {}, {}},
      {"other family", TCalibrationFamily::Zor, [](TCalibration&) {},
       {"the calibration is of a dal instrument, not of a zor one"}},
      {"K 1 and Obr 1 differ", TCalibrationFamily::Dal, [](TCalibration& c) { c.Channels[1]->Obr[1] = 3.5f; },
       {"channel 2 K 1 (101.25) and Obr 1 (3.5) differ, but they are the same value in the instrument"}},
      {"index 0 above 16 bits", TCalibrationFamily::Dal,
       [](TCalibration& c) { c.Channels[0]->K[0] = c.Channels[0]->Obr[0] = 32768.0f; },
       {"channel 1 K 0: 32768 cannot be kept: index 0 holds a whole number from -32768 to 32767"}},
      {"index 0 not whole", TCalibrationFamily::Dal,
       [](TCalibration& c) { c.Channels[1]->K[0] = c.Channels[1]->Obr[0] = 12.9f; },
       {"channel 2 K 0: 12.9 cannot be kept: index 0 holds a whole number from -32768 to 32767"}},
      {"index 0 not a number", TCalibrationFamily::Dal,
       [nan](TCalibration& c) { c.Channels[1]->K[0] = c.Channels[1]->Obr[0] = nan; },
       {"channel 2 K 0: nan cannot be kept: index 0 holds a whole number from -32768 to 32767"}},
      {"the meter keeps any single", TCalibrationFamily::Zor,
       [nan](TCalibration& c) {
         c.Family = TCalibrationFamily::Zor;
         c.Channels[1]->K[0] = c.Channels[1]->Obr[0] = 12.9f;
         c.Channels[1]->K[5] = nan;
       },
       {}},
      {"a missing channel is not checked", TCalibrationFamily::Dal,
       [](TCalibration& c) { c.Channels[0].reset(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCalibration cal = Sample(TCalibrationFamily::Dal);
    c.Spoil(cal);
    EXPECT_EQ(CheckCalibration(cal, c.Instrument), c.Problems);
  }
}

TEST(Calibration, CompareListsEachDistinctValueOnce) {
  const TCalibration a = Sample(TCalibrationFamily::Zor);
  TCalibration b = a;
  // K 0 and Obr 0 of channel 1 are one stored value, so changing both lists only K 0: three
  // differences, not four.
  b.Channels[0]->K[0] = b.Channels[0]->Obr[0] = 5.0f;
  b.Channels[1]->Obr[9] = -1.0f;
  // -0.0 against 103.25 differs.
  b.Channels[1]->K[3] = -0.0f;
  const auto d = CompareCalibrations(a, b);
  ASSERT_EQ(d.size(), 3u);
  // Entries run by channel, with K before Obr.
  EXPECT_EQ(CoefficientName(d[0].Channel, d[0].Table, d[0].Index), "channel 1 K 0");
  EXPECT_EQ(d[0].Expected, -7.0f);
  EXPECT_EQ(d[0].Actual, 5.0f);
  EXPECT_EQ(CoefficientName(d[1].Channel, d[1].Table, d[1].Index), "channel 2 K 3");
  EXPECT_EQ(CoefficientName(d[2].Channel, d[2].Table, d[2].Index), "channel 2 Obr 9");
  // The same bits are the same value, a not-a-number included.
  TCalibration n = a;
  n.Channels[1]->K[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(CompareCalibrations(n, n).empty());
}

// A channel that either side lacks is passed over; the other is compared.
TEST(Calibration, CompareOneChannelWhereTheOtherIsMissing) {
  const TCalibration full = Sample(TCalibrationFamily::Dal);
  TCalibration second = full;
  second.Channels[0].reset();
  // second holds only channel 2, with K 2 changed; first, below, holds only channel 1, with Obr 5
  // changed.
  second.Channels[1]->K[2] = 9.5f;
  TCalibration first = full;
  first.Channels[1].reset();
  first.Channels[0]->Obr[5] = 1.5f;
  struct TCase {
    const char* Name;
    const TCalibration& Expected;
    const TCalibration& Actual;
    std::vector<std::string> Differences;
  } const cases[] = {
      {"channel 2 expected alone", second, full, {"channel 2 K 2"}},
      {"channel 2 read alone", full, second, {"channel 2 K 2"}},
      {"channel 1 expected alone", first, full, {"channel 1 Obr 5"}},
      {"channel 1 read alone", full, first, {"channel 1 Obr 5"}},
      {"no channel in common", first, second, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> names;
    for (const auto& d : CompareCalibrations(c.Expected, c.Actual))
      names.push_back(CoefficientName(d.Channel, d.Table, d.Index));
    EXPECT_EQ(names, c.Differences);
  }
}

// --- the backup file ------------------------------------------------------------

TEST(CalibrationFile, RoundTripIsExact) {
  // Edge values such as a denormal 1e-45, the largest finite single, negative zero, NaN and both
  // infinities must survive the text round trip.
  TCalibration c = Sample(TCalibrationFamily::Zor);
  c.StoredChecksum = 0x1A2B;
  c.ComputedChecksum = 0xFFFE;
  c.Channels[0]->K[2] = 0.001f;
  c.Channels[0]->K[3] = std::bit_cast<float>(0x34200000u);
  c.Channels[0]->K[4] = -0.0f;
  c.Channels[0]->K[5] = 1.0e-45f;
  c.Channels[0]->K[6] = 3.4028235e38f;
  c.Channels[1]->Obr[2] = std::numeric_limits<float>::quiet_NaN();
  c.Channels[1]->Obr[3] = std::numeric_limits<float>::infinity();
  c.Channels[1]->Obr[4] = -std::numeric_limits<float>::infinity();
  const std::string text = QvmCalibrationFile::ToJson(c);
  std::string error;
  const auto r = QvmCalibrationFile::FromJson(text, &error);
  ASSERT_TRUE(r) << error << "\n" << text;
  const TCalibration& back = *r;
  EXPECT_EQ(back.Family, TCalibrationFamily::Zor);
  EXPECT_EQ(back.DeviceNumber, "123456");
  EXPECT_EQ(back.Date, "2024-03-09 23:59:07");
  EXPECT_EQ(back.StoredChecksum, std::optional<std::uint16_t>(0x1A2B));
  EXPECT_EQ(back.ComputedChecksum, std::optional<std::uint16_t>(0xFFFE));
  EXPECT_TRUE(CompareCalibrations(c, back).empty());
  // The sign of -0.0 is checked directly as well.
  EXPECT_TRUE(std::signbit(back.Channels[0]->K[4]));
  EXPECT_NE(text.find("\"family\": \"zor\""), std::string::npos);
  EXPECT_NE(text.find("0.001,"), std::string::npos);
  // Non-finite values are written as strings, in the order Obr 2, 3 and 4 were set.
  EXPECT_NE(text.find("\"nan\", \"inf\", \"-inf\""), std::string::npos);
}

TEST(CalibrationFile, RefusesWhatIsNotABackup) {
  const std::string good = QvmCalibrationFile::ToJson(Sample(TCalibrationFamily::Dal));
  // Replaces the first occurrence of from in the good text; a missing pattern fails the test
  // instead of passing an unchanged file.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct TCase {
    std::string Text;
    std::string Error;
  };
  // Errors carry a path to the faulty member, such as channels[1].Obr.
  const TCase cases[] = {
      {"", "not JSON: line 1, column 1: a value is missing"},
      {"[]", "the file: is not a JSON object"},
      {good.substr(0, good.size() / 2), ""},
      {edit("\"format\": \"modbus-test calibration\",", ""), "the file: the member \"format\" is missing"},
      {edit("modbus-test calibration", "something else"),
       "format: \"something else\" is not \"modbus-test calibration\""},
      {edit("\"version\": 1", "\"version\": 2"), "version: 2 is not a version this program reads (1)"},
      {edit("\"version\": 1", "\"version\": \"1\""), "the file.version: has the wrong type"},
      {edit("\"family\": \"dal\"", "\"family\": \"tdal\""), "family: \"tdal\" is neither \"dal\" nor \"zor\""},
      {edit("\"device\": \"123456\"", "\"device\": \"12a\""), "device: \"12a\" is not a device number"},
      {edit("\"device\": \"123456\"", "\"device\": \"4294967296\""), "device: \"4294967296\" is not a device number"},
      {edit("\"device\": \"123456\"", "\"device\": 123456"), "the file.device: has the wrong type"},
      {edit("{\"channel\": 2", "{\"channel\": 1"), "channels[1].channel: channel 1 appears twice"},
      {edit("{\"channel\": 2", "{\"channel\": 3"), "channels[1].channel: 3 is not a channel (1 or 2)"},
      {edit("[-7, 1.25,", "[-7, 1.25, 5,"), "channels[0].K: holds 11 values, not 10"},
      {edit("[-7, 1.25,", "[-7, true,"), "channels[0].K[1]: is not a value"},
      {edit("[-7, 1.25,", "[-7, \"12\","), "channels[0].K[1]: \"12\" is not a value"},
      {edit("[-7, 1.25,", "[-7, 1e39,"), "channels[0].K[1]: 1e39 is beyond single precision"},
      {edit("\"Obr\": [-8", "\"Obr\": {}, \"x\": [-8"), "channels[1].Obr: has the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string error;
    EXPECT_FALSE(QvmCalibrationFile::FromJson(c.Text, &error));
    if (!c.Error.empty()) {
      EXPECT_EQ(error, c.Error);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // A file with one channel is not a complete calibration.
  TCalibration one = Sample(TCalibrationFamily::Dal);
  one.Channels[1].reset();
  std::string error;
  // A saved one-channel calibration is refused on loading, because both channels are required.
  EXPECT_FALSE(QvmCalibrationFile::FromJson(QvmCalibrationFile::ToJson(one), &error));
  EXPECT_EQ(error, "channels: channel 2 is missing");
}

TEST(CalibrationFile, SaveAndLoad) {
  // A directory named by the process id keeps parallel runs apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qvm-calibration-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "backup.json").string();
  const TCalibration c = Sample(TCalibrationFamily::Dal);
  std::string error;
  ASSERT_TRUE(QvmCalibrationFile::Save(path, c, &error)) << error;
  // No temporary file is left beside the backup after a save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto r = QvmCalibrationFile::Load(path, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_TRUE(CompareCalibrations(c, *r).empty());

  // Overwriting keeps a whole file.
  TCalibration d = c;
  d.DeviceNumber = "7";
  ASSERT_TRUE(QvmCalibrationFile::Save(path, d, &error)) << error;
  r = QvmCalibrationFile::Load(path, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->DeviceNumber, "7");

  r = QvmCalibrationFile::Load((dir / "missing.json").string(), &error);
  EXPECT_FALSE(r);
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  // A directory path is refused as not a file.
  r = QvmCalibrationFile::Load(dir.string(), &error);
  EXPECT_EQ(error, "cannot read " + dir.string() + ": not a file");
  {
    std::ofstream big(dir / "big.json");
    // One byte over the limit is enough to be refused.
    big << std::string(QvmCalibrationFile::kMaxFileSize + 1, ' ');
  }
  r = QvmCalibrationFile::Load((dir / "big.json").string(), &error);
  EXPECT_NE(error.find("larger than a calibration backup can be"), std::string::npos) << error;
  {
    std::ofstream bad(dir / "bad.json");
    bad << "{\"format\": 1}";
  }
  r = QvmCalibrationFile::Load((dir / "bad.json").string(), &error);
  // Load errors are prefixed with the file's path.
  EXPECT_EQ(error, (dir / "bad.json").string() + ": the file.format: has the wrong type");

  // Saving into a directory that does not exist fails with a cannot-write error.
  EXPECT_FALSE(QvmCalibrationFile::Save((dir / "no-such-dir" / "x.json").string(), c, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

}  // namespace

// The correction coefficients and the calibration stamp against a meter on a
// scripted line: the exact requests of each command, what a refused
// instrument gets, how each failed exchange is reported; also the records'
// bytes and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "CorrectionCommands.h"
#include "QvmClock.h"
#include "TestInstruments.h"
#include "qvmZor360.h"

namespace {

using namespace QvmTestInstruments;

// The unlock command, sent after identification and before the two writes.
constexpr std::uint16_t kCmdUnlock = 0x0FF1;

Bytes IdRequest() { return ZetRequest(kCmdId, {}); }
// The address is sent high byte first, followed by the byte count.
Bytes Read(std::uint16_t addr, std::uint8_t count) {
  return ZetRequest(kCmdRead, {static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr), count});
}
Bytes Write(std::uint16_t addr, const Bytes& data) {
  return ZetRequest(kCmdWrite, Cat({U16(addr), data}));
}

// The stamp that BuildCalibrationStamp makes for kWriterNumber on k5December2024, and the one the
// meter must hold after the write test.
const Bytes kStamp20241205 = {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD};
// The record that BuildCoefficientBlock makes from kValues.
const Bytes kBlock = {0x3C, 0x4C, 0xCC, 0xCD, 0xBD, 0x4C, 0xCC, 0xCD, 0x3F, 0x80, 0x00, 0x00, 0x3F, 0x7A, 0xE1, 0x48};
const TCorrection kValues = {0.0125, -0.05, 1, 0.98};
const QvmClock::TLocalTime k5December2024 = {2024, 12, 5, 4, 10, 0, 0, 0};

class CorrectionCommandsTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  // A repeat count of 1 means a silent request is sent only once, so Sent() lists each request
  // exactly once. The DAL33B text makes the meter supported.
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(zor, port.get());
    zor.SetRepeatCount(1);
    meter.IdText = "DAL33B meter";
    std::lock_guard l(st->Mutex);
    st->Responder = [this](const Bytes& req) { return meter.Answer(req); };
  }
  // Copies n bytes of the scripted meter's memory starting at addr. addr + n must stay within
  // Memory.
  Bytes Memory(std::uint16_t addr, std::size_t n) const {
    return Bytes(meter.Memory.begin() + addr, meter.Memory.begin() + addr + n);
  }
  void SetMemory(std::uint16_t addr, const Bytes& b) { std::copy(b.begin(), b.end(), meter.Memory.begin() + addr); }

  TqvmZor360 zor;
  TMeter meter;
};

TEST_F(CorrectionCommandsTest, WriteUnlocksThenWritesTheStampThenTheCoefficients) {
  QvmClock::TFixedClock clock(k5December2024);
  std::vector<std::string> progress;
  ASSERT_FALSE(zor.EWrite());
  // The order is identification, unlock, stamp at 1496, then coefficients at 1456. Progress is
  // reported once, before the writes.
  const TCorrectionResult r =
      WriteCorrection(zor, 1, kWriterNumber, kValues, [&](const TStatusLine& s) { progress.push_back(s.Text); });
  EXPECT_EQ(Sent(), (std::vector<Bytes>{IdRequest(), ZetRequest(kCmdUnlock, {}), Write(1496, kStamp20241205),
                                        Write(1456, kBlock)}));
  EXPECT_EQ(progress, std::vector<std::string>{"Запись данных ..."});
  EXPECT_EQ(r.Status.Text, "Данные записаны успешно");
  EXPECT_EQ(r.Status.Kind, TStatusKind::Success);
  EXPECT_TRUE(r.Ok);
  EXPECT_TRUE(zor.EWrite());  // stays on
  EXPECT_EQ(Memory(1456, 16), kBlock);
  EXPECT_EQ(Memory(1496, 8), kStamp20241205);
}

TEST_F(CorrectionCommandsTest, EitherFailedWriteFailsTheCommand) {
  struct TCase {
    // These numbers count write requests, not all requests.
    std::set<int> SilentWrites;  // 1 the stamp, 2 the coefficients
    bool Ok;
    std::uint32_t StampError, CoefficientError;
  };
  // A failed write reports 2 in its own error field, and either failure makes the whole command
  // fail.
  const TCase cases[] = {
      {{}, true, 0, 0},
      {{1}, false, 2, 0},  // a stamp that never arrived is no success
      {{2}, false, 0, 2},
      {{1, 2}, false, 2, 2},
  };
  QvmClock::TFixedClock clock(k5December2024);
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.SilentWrites));
    // WriteAttempts is reset so the numbering of silent writes starts again in each case.
    meter.WriteAttempts = 0;
    meter.SilentWrites = c.SilentWrites;
    ClearSent();
    const TCorrectionResult r = WriteCorrection(zor, 1, kWriterNumber, kValues);
    EXPECT_EQ(Sent().size(), 4u);  // both writes are sent whatever the first did
    EXPECT_EQ(r.Ok, c.Ok);
    EXPECT_EQ(r.StampError, c.StampError);
    EXPECT_EQ(r.CoefficientError, c.CoefficientError);
    if (c.Ok) {
      EXPECT_EQ(r.Status.Text, "Данные записаны успешно");
    } else {
      // A write that got no answer is reported with the read-timeout text, as a failure.
      EXPECT_EQ(r.Status.Text, "Тайм-аут при чтении данных");
      EXPECT_EQ(r.Status.Kind, TStatusKind::Failure);
    }
  }
}

TEST_F(CorrectionCommandsTest, AnInstrumentWithoutDalGetsNothingButTheIdentification) {
  struct TCase {
    std::string IdText;  // code page 1251; empty: no answer
    std::string Shown;
  };
  // The second id text is in code page 1251 and is shown converted, as Cyrillic.
  const TCase cases[] = {
      {"ZOR-360 meter", "Прибор \"ZOR-360 meter\" не поддерживается."},
      {"\xC7\xCE\xD0-360", "Прибор \"ЗОР-360\" не поддерживается."},
      {"dal", "Прибор \"dal\" не поддерживается."},
      {"", "Прибор \"\" не поддерживается."},
  };
  QvmClock::TFixedClock clock(k5December2024);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    meter.IdText = c.IdText;
    meter.SilentRequests.clear();
    // When the id text is empty, requests 1 to 3 are silenced, so not even the identification is
    // answered.
    if (c.IdText.empty()) meter.SilentRequests = {1, 2, 3};
    for (int command = 0; command < 3; ++command) {
      // RequestCount is reset before each command so that SilentRequests counts from that
      // command's first request.
      meter.RequestCount = 0;
      ClearSent();
      const TCorrectionResult r = command == 0   ? WriteCorrection(zor, 1, kWriterNumber, kValues)
                                  : command == 1 ? ReadCorrection(zor, 1)
                                                 : ReadStamp(zor, 1);
      // Whatever the id text, an unsupported instrument gets only the identification request,
      // never an unlock or a read.
      EXPECT_EQ(Sent(), std::vector<Bytes>{IdRequest()});
      EXPECT_FALSE(r.Supported);
      EXPECT_FALSE(r.Ok);
      // The stamp display leaves the status line as it was.
      EXPECT_EQ(r.Status.Text, command == 2 ? std::string() : c.Shown);
    }
  }
  EXPECT_FALSE(zor.EWrite());
}

TEST_F(CorrectionCommandsTest, ReadGivesTheStoredValues) {
  // The meter stores single-precision floats, which is why -0.05 and 0.95 are compared as float
  // values below. 0.5 and 1.25 are exact in either precision.
  SetMemory(1456, Cat({FloatBytes(0.5f), FloatBytes(-0.05f), FloatBytes(0.95f), FloatBytes(1.25f)}));
  std::vector<std::string> progress;
  TCorrectionResult r = ReadCorrection(zor, 1, [&](const TStatusLine& s) { progress.push_back(s.Text); });
  EXPECT_EQ(Sent(), (std::vector<Bytes>{IdRequest(), Read(1456, 16)}));
  EXPECT_EQ(progress, std::vector<std::string>{"Чтение данных ..."});
  EXPECT_EQ(r.Status.Text, "Данные прочитаны успешно");
  ASSERT_TRUE(r.Values);
  EXPECT_EQ(*r.Values, (TCorrection{0.5, -0.05f, 0.95f, 1.25}));
  // Clamping brings 0.5 down to 0.1 and 1.25 down to 1.1. The two values in range are kept,
  // rounded.
  EXPECT_EQ(ClampCorrection(*r.Values), (TCorrection{0.1, -0.05, 0.95, 1.1}));

  meter.RequestCount = 0;
  // Silencing the second request, the block read, gives the timeout failure and no values.
  meter.SilentRequests = {2};
  r = ReadCorrection(zor, 1);
  EXPECT_EQ(r.Status.Text, "Тайм-аут при чтении данных");
  EXPECT_EQ(r.Status.Kind, TStatusKind::Failure);
  EXPECT_FALSE(r.Values);
}

TEST_F(CorrectionCommandsTest, StampDisplay) {
  struct TCase {
    Bytes Stored;
    const char* Shown;
  };
  // The first row is a valid stamp. Records that fail the checks, such as those in the last three
  // rows, show the no-data text rather than a date.
  const TCase cases[] = {
      {kStamp20241205, "9669 2024.12.05"},
      {{0xDE, 0x07, 0x00, 0x20, 0x00, 0x07, 0x09, 0xAD}, "0007 2000.07.09"},
      {{0xDE, 0xFF, 0xFF, 0x00, 0x99, 0x12, 0x31, 0xAD}, "65535 2099.12.31"},
      {{0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0x00}, "Нет данных"},
      {{0x00, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD}, "Нет данных"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Нет данных"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    SetMemory(1496, c.Stored);
    ClearSent();
    const TCorrectionResult r = ReadStamp(zor, 1);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{IdRequest(), Read(1496, 8)}));
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Status.Text, c.Shown);
    EXPECT_EQ(r.Status.Kind, TStatusKind::Progress);  // black
  }
  // With the stamp read silenced the command fails, and the status is left empty.
  meter.RequestCount = 0;
  meter.SilentRequests = {2};
  const TCorrectionResult r = ReadStamp(zor, 1);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Status.Text, "");  // the status line is not changed
}

TEST(CorrectionRecords, StampDates) {
  struct TCase {
    QvmClock::TLocalTime Date;
    Bytes Stamp;
  };
  const TCase cases[] = {
      {{2024, 12, 5}, kStamp20241205},
      {{2025, 1, 31}, {0xDE, 0xC5, 0x25, 0x20, 0x25, 0x01, 0x31, 0xAD}},
      {{2100, 7, 9}, {0xDE, 0xC5, 0x25, 0x20, 0x00, 0x07, 0x09, 0xAD}},
      {{2009, 10, 10}, {0xDE, 0xC5, 0x25, 0x20, 0x09, 0x10, 0x10, 0xAD}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Date.Year);
    const TCalibrationStamp s = BuildCalibrationStamp(kWriterNumber, c.Date);
    EXPECT_EQ(Bytes(s.begin(), s.end()), c.Stamp);
  }
  // The year 2100 is stored with the same bytes as 2000, so it reads back as 2000.07.09.
  EXPECT_EQ(StampText(BuildCalibrationStamp(kWriterNumber, {2100, 7, 9})), "9669 2000.07.09");
}

TEST(CorrectionRecords, CoefficientBlock) {
  const TCoefficientBlock block = BuildCoefficientBlock(kValues);
  EXPECT_EQ(Bytes(block.begin(), block.end()), kBlock);
  const TCorrection back = ParseCoefficientBlock(block);
  // The block stores single precision, so the values read back equal the inputs converted to
  // float, not the inputs themselves.
  for (std::size_t i = 0; i < kCorrectionCount; ++i) EXPECT_EQ(back[i], static_cast<float>(kValues[i]));
}

TEST(CorrectionRecords, ValuesAreClampedAndRoundedAsTheFieldsDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct TCase {
    TCorrection In, Out;
  };
  // FK values are held to -0.1 .. 0.1 and FKU values to 0.9 .. 1.1, then rounded to four decimals:
  // -0.01236 becomes -0.0124 and 1.00006 becomes 1.0001. NaN gives the lower bound and an infinity
  // gives the bound on its side.
  const TCase cases[] = {
      {{0.5, -0.5, 0.5, 2}, {0.1, -0.1, 0.9, 1.1}},
      {{0.01234, -0.01236, 0.95, 1.00006}, {0.0123, -0.0124, 0.95, 1.0001}},
      {{nan, nan, nan, nan}, {-0.1, -0.1, 0.9, 0.9}},
      {{inf, -inf, inf, -inf}, {0.1, -0.1, 1.1, 0.9}},
  };
  for (const TCase& c : cases) {
    const TCorrection out = ClampCorrection(c.In);
    for (std::size_t i = 0; i < kCorrectionCount; ++i) EXPECT_DOUBLE_EQ(out[i], c.Out[i]) << i;
  }
}

}  // namespace

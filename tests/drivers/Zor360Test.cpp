// The meter driver against a scripted line: a small meter answers the memory
// reads and writes, so that the table image, its pieces, the checksum and the
// signature record can be checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QvmClock.h"
#include "ScriptedZetLine.h"
#include "qvmZor360.h"
#include "TestInstruments.h"

namespace {

using namespace QvmTestInstruments;
using QvmCoefficients::TTable;

// port and st come from TScriptedZetLine. The meter answers every request through the responder
// installed in SetUp.
class Zor360Test : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(zor, port.get());
    // A table with a distinct value in every cell and a valid checksum.
    TqvmZor360::TTableImage t{};
    for (int k = 0; k < 36; ++k) {
      const Bytes b = FloatBytes(static_cast<float>(k) + 0.5f);
      std::copy(b.begin(), b.end(), t.begin() + 4 * k);
    }
    const std::uint16_t sum = HandChecksum(t);
    t[144] = static_cast<std::uint8_t>(sum >> 8);
    t[145] = static_cast<std::uint8_t>(sum);
    meter.SetTable(t);
    std::lock_guard l(st->Mutex);
    // From here on every request goes to the meter, so there is no scripted queue in these tests.
    st->Responder = [this](const Bytes& req) { return meter.Answer(req); };
  }
  int Calls() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Total();
  }
  void LeaveTimeout() {
    // The next command goes unanswered, and with one attempt SendCmd fails with a timeout.
    // Clearing the command log and the sent list hides that exchange from the test.
    meter.SilentCommands = 1;
    zor.SetRepeatCount(1);
    zor.SendCmd(0x1234);
    ASSERT_EQ(zor.LastError(), qvmErrTimeout);
    zor.SetRepeatCount(3);
    meter.Commands.clear();
    ClearSent();
  }

  TqvmZor360 zor;
  TMeter meter;
};

// --- tables of addresses and values ------------------------------------------------

TEST_F(Zor360Test, AddressTablesFollowTheBlockLayout) {
  for (std::uint8_t ch = 1; ch <= 2; ++ch) {
    for (std::uint8_t i = 0; i < 10; ++i) {
      // Channel 1's block starts at 1504 and channel 2's at 1576, each 72 bytes. Indexes 0 and 1
      // are shared at +0 and +4, Obr 2..9 at +8..+36 and K 2..9 at +40..+68. So kAddrK[2][1] =
      // 1576 + 40 = 1616 and kAddrObr[9][0] = 1504 + 8 + 28 = 1540.
      const int block = 1504 + 72 * (ch - 1);
      const int k = i < 2 ? block + 4 * i : block + 40 + 4 * (i - 2);
      const int obr = i < 2 ? block + 4 * i : block + 8 + 4 * (i - 2);
      EXPECT_EQ(TqvmZor360::kAddrK[i][ch - 1], k);
      EXPECT_EQ(TqvmZor360::kAddrObr[i][ch - 1], obr);
      EXPECT_EQ(TqvmZor360::ValueOffset(TTable::K, ch, i) + 1504, static_cast<std::size_t>(k));
      EXPECT_EQ(TqvmZor360::ValueOffset(TTable::Obr, ch, i) + 1504, static_cast<std::size_t>(obr));
    }
  }
  EXPECT_EQ(TqvmZor360::kAddrK[2][1], 1616);
  EXPECT_EQ(TqvmZor360::kAddrObr[9][0], 1540);
  const float want[] = {0.0f, 1.0f, 0.001f, 0.0025f, 0.005f, 0.01f, 0.02f, 0.04f, 0.1f, 0.5f};
  // Here factory index 1 is 1.0, while the DAL driver's index 1 is a tiny single.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(TqvmZor360::kFactoryValues[i], want[i]);
}

TEST_F(Zor360Test, ConstructionValues) {
  TqvmZor360 z;
  EXPECT_EQ(z.Signature(), "");
  EXPECT_FALSE(z.SignatureWritten());
  EXPECT_FALSE(z.EWrite());
  EXPECT_EQ(z.ResetFailures(), 0);
  EXPECT_FALSE(z.ClbWriteSignature());
}

// --- device number and live values --------------------------------------------------

TEST_F(Zor360Test, DeviceNumber) {
  struct TCase {
    Bytes Stored;
    const char* Text;
  };
  // The four bytes at memory offset 338 are read as unsigned, so 00 01 E2 40 gives 123456.
  const TCase cases[] = {{{0x00, 0x01, 0xE2, 0x40}, "123456"},
                         {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
                         {{0x00, 0x00, 0x00, 0x00}, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::copy(c.Stored.begin(), c.Stored.end(), meter.Memory.begin() + 338);
    ClearSent();
    EXPECT_EQ(zor.GetDeviceNumber(), c.Text);
    // The request is identical in every case; only the stored bytes change.
    EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x01, 0x52, 0x04, 0x41}}));
  }
  // The meter's reply is cut to 3 of the 4 bytes, which gives qvmErrDataLength and an empty text.
  meter.ShortRead = 3;
  zor.SetRepeatCount(1);
  EXPECT_EQ(zor.GetDeviceNumber(), "");
  EXPECT_EQ(zor.LastError(), qvmErrDataLength);
}

TEST_F(Zor360Test, LiveValuesFromRam) {
  // In RAM, SFR of channel 1 and 2 is at offsets 0 and 4, and G at 160 (0xA0) and 164 (0xA4). Each
  // is a separate 4-byte read.
  const std::pair<int, float> cells[] = {{0, 1.25f}, {4, -2.5f}, {160, 100.0f}, {164, 0.001f}};
  for (const auto& [addr, v] : cells) {
    const Bytes b = FloatBytes(v);
    std::copy(b.begin(), b.end(), meter.Ram.begin() + addr);
  }
  EXPECT_EQ(zor.ClbReadSFR(1), 1.25f);
  EXPECT_EQ(zor.ClbReadSFR(2), -2.5f);
  EXPECT_EQ(zor.ClbReadG(1), 100.0f);
  EXPECT_EQ(zor.ClbReadG(2), 0.001f);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{ZetRequest(kCmdRam, {0x00, 0x00, 0x04}), ZetRequest(kCmdRam, {0x00, 0x04, 0x04}),
                                        ZetRequest(kCmdRam, {0x00, 0xA0, 0x04}),
                                        ZetRequest(kCmdRam, {0x00, 0xA4, 0x04})}));
  meter.ShortRead = 2;
  zor.SetRepeatCount(1);
  EXPECT_EQ(zor.ClbReadG(1), 0.0f);
  EXPECT_EQ(zor.LastError(), qvmErrDataLength);
}

TEST_F(Zor360Test, InvalidChannelOrIndexSendsNothing) {
  LeaveTimeout();
  // EWrite is on, so the write refusals come from the argument checks and not from writing being
  // off.
  zor.SetEWrite(true);
  float v = 42.0f;
  TqvmZor360::TBlockValues values{};
  for (std::uint8_t ch : {0, 3, 255}) {
    SCOPED_TRACE(int{ch});
    EXPECT_EQ(zor.ClbReadG(ch), 0.0f);
    EXPECT_EQ(zor.ClbReadSFR(ch), 0.0f);
    EXPECT_FALSE(zor.ClbReadK(ch, 1, v));
    EXPECT_FALSE(zor.ClbReadObr(ch, 1, v));
    EXPECT_FALSE(zor.ClbWriteK(ch, 2, 1.0f));
    EXPECT_FALSE(zor.ClbWriteObr(ch, 2, 1.0f));
    // ClbWriteAll takes no index, so it appears only in the channel loop.
    EXPECT_FALSE(zor.ClbWriteAll(ch, values));
  }
  for (std::uint8_t idx : {10, 11, 255}) {
    SCOPED_TRACE(int{idx});
    EXPECT_FALSE(zor.ClbReadK(1, idx, v));
    EXPECT_FALSE(zor.ClbReadObr(2, idx, v));
    EXPECT_FALSE(zor.ClbWriteK(1, idx, 1.0f));
    EXPECT_FALSE(zor.ClbWriteObr(2, idx, 1.0f));
  }
  EXPECT_EQ(v, 42.0f);
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(zor.LastError(), qvmErrTimeout);
}

// --- reading values -----------------------------------------------------------------

TEST_F(Zor360Test, ReadEveryValueFromItsAddress) {
  for (TTable table : {TTable::K, TTable::Obr}) {
    for (std::uint8_t ch = 1; ch <= 2; ++ch) {
      for (std::uint8_t i = 0; i < 10; ++i) {
        const std::uint16_t addr = (table == TTable::K ? TqvmZor360::kAddrK : TqvmZor360::kAddrObr)[i][ch - 1];
        ClearSent();
        float v = -1.0f;
        EXPECT_TRUE(table == TTable::K ? zor.ClbReadK(ch, i, v) : zor.ClbReadObr(ch, i, v));
        EXPECT_EQ(v, meter.Value(addr));
        // A single value is read directly at its address, 4 bytes, without reading the whole
        // table.
        EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(
                              kCmdRead, {static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr), 4})});
      }
    }
  }
}

TEST_F(Zor360Test, FailedReadGivesZeroValue) {
  zor.SetRepeatCount(1);
  // A reply with no data bytes gives qvmErrDataLength, and v is set to 0.
  meter.ShortRead = 0;
  float v = 3.0f;
  EXPECT_FALSE(zor.ClbReadK(1, 2, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(zor.LastError(), qvmErrDataLength);
}

// --- writing the table ---------------------------------------------------------------

TEST_F(Zor360Test, WriteK29ChangesOffset140AndTheChecksum) {
  zor.SetEWrite(true);
  TqvmZor360::TTableImage want = meter.Table();
  // K channel 2 index 9 is 1576 + 40 + 28 = 1644, offset 140 in the image. 1.0f is 3F 80 00 00.
  // Only this cell and the checksum may change.
  want[140] = 0x3F, want[141] = 0x80, want[142] = 0x00, want[143] = 0x00;
  const std::uint16_t sum = HandChecksum(want);
  want[144] = static_cast<std::uint8_t>(sum >> 8);
  want[145] = static_cast<std::uint8_t>(sum);
  // The cell held 35.5 before, so the write must actually change the table.
  ASSERT_NE(want, meter.Table());

  EXPECT_TRUE(zor.ClbWriteK(2, 9, 1.0f));
  EXPECT_EQ(zor.LastError(), qvmErrOk);
  EXPECT_EQ(meter.Table(), want);
  EXPECT_EQ(meter.Value(1644), 1.0f);
  EXPECT_EQ(TqvmZor360::TableChecksum(want), sum);
  EXPECT_EQ(TqvmZor360::StoredChecksum(want), sum);
}

TEST_F(Zor360Test, TableGoesBackInElevenPiecesOfEightAndOneOf58) {
  zor.SetEWrite(true);
  ASSERT_TRUE(zor.ClbWriteObr(1, 5, 7.0f));
  const TqvmZor360::TTableImage image = meter.Table();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 13u);
  // A write first reads the whole 146-byte table from 0x05E0 = 1504, then sends it back.
  EXPECT_EQ(sent[0], ZetRequest(kCmdRead, {0x05, 0xE0, 146}));
  std::uint16_t addr = 1504;
  for (std::size_t k = 1; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    // Eleven pieces of 8 bytes cover 1504..1591 and one of 58 covers 1592..1649, 88 + 58 = 146.
    // Each piece is its 2-byte address followed by its image bytes.
    const std::size_t len = k <= 11 ? 8 : 58;
    Bytes data = {static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
    data.insert(data.end(), image.begin() + (addr - 1504), image.begin() + (addr - 1504) + len);
    EXPECT_EQ(sent[k], ZetRequest(kCmdWrite, data));
    addr = static_cast<std::uint16_t>(addr + len);
  }
  EXPECT_EQ(addr, 1650);
  // No signature is set, so no record follows the twelve pieces.
  ASSERT_EQ(meter.Writes.size(), 12u);
  EXPECT_EQ(meter.Writes[10].Address, 1584);
  EXPECT_EQ(meter.Writes[11].Address, 1592);
}

TEST_F(Zor360Test, KAndObrIndexZeroAndOneShareACell) {
  zor.SetEWrite(true);
  for (std::uint8_t i : {0, 1}) {
    SCOPED_TRACE(int{i});
    const std::uint16_t addr = static_cast<std::uint16_t>(1504 + 4 * i);
    ASSERT_TRUE(zor.ClbWriteK(1, i, 11.0f));
    EXPECT_EQ(meter.Value(addr), 11.0f);
    float v = 0.0f;
    ASSERT_TRUE(zor.ClbReadObr(1, i, v));
    EXPECT_EQ(v, 11.0f);
    ASSERT_TRUE(zor.ClbWriteObr(1, i, -3.0f));
    EXPECT_EQ(meter.Value(addr), -3.0f);
    ASSERT_TRUE(zor.ClbReadK(1, i, v));
    EXPECT_EQ(v, -3.0f);
  }
}

TEST_F(Zor360Test, WriteChangesOnlyItsCell) {
  zor.SetEWrite(true);
  for (TTable table : {TTable::K, TTable::Obr}) {
    for (std::uint8_t ch = 1; ch <= 2; ++ch) {
      for (std::uint8_t i : {0, 1, 2, 5, 9}) {
        SCOPED_TRACE(testing::Message() << (table == TTable::K ? "K" : "Obr") << " " << int{ch} << " " << int{i});
        // want starts from the current meter table, so each case also checks that earlier writes
        // are kept.
        TqvmZor360::TTableImage want = meter.Table();
        const float v = static_cast<float>(100 * ch + i) + 0.125f;
        const Bytes b = FloatBytes(v);
        std::copy(b.begin(), b.end(), want.begin() + TqvmZor360::ValueOffset(table, ch, i));
        const std::uint16_t sum = HandChecksum(want);
        want[144] = static_cast<std::uint8_t>(sum >> 8);
        want[145] = static_cast<std::uint8_t>(sum);
        ASSERT_TRUE(table == TTable::K ? zor.ClbWriteK(ch, i, v) : zor.ClbWriteObr(ch, i, v));
        EXPECT_EQ(meter.Table(), want);
      }
    }
  }
}

TEST_F(Zor360Test, WriteAllCopiesTheBlockInBlockOrder) {
  zor.SetEWrite(true);
  TqvmZor360::TBlockValues values{};
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k) * 2.0f + 1000.0f;
  const TqvmZor360::TTableImage before = meter.Table();
  ASSERT_TRUE(zor.ClbWriteAll(2, values));
  const TqvmZor360::TTableImage after = meter.Table();
  // Writing channel 2 leaves channel 1's 72 bytes untouched.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 72, after.begin()));  // channel 1 kept
  for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(meter.Value(static_cast<std::uint16_t>(1576 + 4 * k)), values[k]);
  EXPECT_EQ(TqvmZor360::StoredChecksum(after), HandChecksum(after));
  // Block order: value 0, value 1, Obr 2..9, K 2..9.
  for (std::uint8_t i = 2; i < 10; ++i) {
    EXPECT_EQ(TqvmZor360::ImageValue(after, TTable::Obr, 2, i), values[i]);
    // Within the block, values[2..9] land on Obr 2..9 and values[10..17] on K 2..9.
    EXPECT_EQ(TqvmZor360::ImageValue(after, TTable::K, 2, i), values[8 + i]);
  }
  // Writing a whole block costs the same one read and twelve pieces as writing a single value.
  EXPECT_EQ(Sent().size(), 13u);
}

TEST_F(Zor360Test, ThirdPieceTimingOutLeavesTheFirstTwoWritten) {
  zor.SetEWrite(true);
  zor.SetRepeatCount(2);
  // The meter counts write attempts from 1. Pieces one and two took attempts 1 and 2, so 3 and 4
  // are the third piece's two tries.
  meter.SilentWrites = {3, 4};  // both attempts of the third piece
  const TqvmZor360::TTableImage before = meter.Table();
  EXPECT_FALSE(zor.ClbWriteK(1, 0, 123.0f));
  EXPECT_EQ(zor.LastError(), qvmErrTimeout);
  ASSERT_EQ(meter.Writes.size(), 2u);
  EXPECT_EQ(meter.Writes[0].Address, 1504);
  EXPECT_EQ(meter.Writes[1].Address, 1512);
  const TqvmZor360::TTableImage after = meter.Table();
  EXPECT_EQ(meter.Value(1504), 123.0f);
  // Only the first two 8-byte pieces reached the meter, so everything from offset 16 on, including
  // the old checksum, is unchanged.
  EXPECT_TRUE(std::equal(after.begin() + 16, after.end(), before.begin() + 16));
  // The stored checksum no longer matches: the table is stale until a complete write.
  EXPECT_NE(TqvmZor360::StoredChecksum(after), TqvmZor360::TableChecksum(after));
  EXPECT_EQ(Sent().size(), 1u + 2u + 2u);  // read, two pieces, two attempts of the third
  // Nothing was written after the failure, the signature record neither.
  EXPECT_FALSE(zor.SignatureWritten());
}

TEST_F(Zor360Test, FailedTableReadWritesNothing) {
  zor.SetEWrite(true);
  zor.SetRepeatCount(1);
  // The meter answers 145 of the 146 bytes. The write stops before any piece goes out.
  meter.ShortRead = 145;
  EXPECT_FALSE(zor.ClbWriteK(1, 2, 1.0f));
  EXPECT_EQ(zor.LastError(), qvmErrDataLength);
  EXPECT_TRUE(meter.Writes.empty());
}

TEST_F(Zor360Test, EWriteOffReadsTheTableAndWritesNothing) {
  zor.SetSignature("ABCD0000");
  ASSERT_FALSE(zor.EWrite());
  const TqvmZor360::TTableImage before = meter.Table();
  // With writing off the table is still read and the call succeeds, but nothing is sent back.
  EXPECT_TRUE(zor.ClbWriteK(1, 2, 9.0f));
  EXPECT_EQ(zor.LastError(), qvmErrOk);
  EXPECT_EQ(Sent().size(), 1u);  // the read only
  EXPECT_EQ(meter.Table(), before);
  // The suppressed record counts as written.
  EXPECT_TRUE(zor.SignatureWritten());
}

// --- signature record ------------------------------------------------------------------

TEST_F(Zor360Test, SignatureRecordOncePerRunAndAgainAfterClear) {
  QvmClock::TLocalTime t;
  t.Year = 2009, t.Month = 7, t.Day = 5, t.Hour = 14, t.Minute = 3, t.Second = 59;
  std::optional<QvmClock::TFixedClock> clock;
  clock.emplace(t);
  zor.SetSignature("ABCD1234");
  ASSERT_TRUE(zor.EWrite());

  ASSERT_TRUE(zor.ClbWriteK(1, 3, 2.0f));
  // The record matches the DAL layout: eight characters, two zero bytes, then year, month, day,
  // hour, minute and second as two decimal digits per byte. It goes to 2016 (0x07E0) after the
  // twelve pieces.
  const Bytes record = {'A', 'B', 'C', 'D', '1', '2', '3', '4', 0x00, 0x00, 0x09, 0x07, 0x05, 0x14, 0x03, 0x59};
  ASSERT_EQ(meter.Writes.size(), 13u);
  EXPECT_EQ(meter.Writes.back().Address, 2016);
  EXPECT_EQ(meter.Writes.back().Data, record);
  EXPECT_EQ(Sent().back(), ZetRequest(kCmdWrite, [&] {
              Bytes d = {0x07, 0xE0};
              d.insert(d.end(), record.begin(), record.end());
              return d;
            }()));
  EXPECT_TRUE(zor.SignatureWritten());

  // The second write of the run leaves the record alone.
  meter.Writes.clear();
  ASSERT_TRUE(zor.ClbWriteObr(2, 3, 2.0f));
  // Only the twelve pieces go out, because the record was already written in this run.
  EXPECT_EQ(meter.Writes.size(), 12u);

  // After ClearSignature the next write writes it again, with the new time.
  zor.ClearSignature();
  EXPECT_EQ(zor.Signature(), "ABCD1234");
  t.Minute = 4;
  clock.reset();
  clock.emplace(t);
  meter.Writes.clear();
  ASSERT_TRUE(zor.ClbWriteK(2, 3, 2.0f));
  ASSERT_EQ(meter.Writes.size(), 13u);
  EXPECT_EQ(meter.Writes.back().Address, 2016);
  // Byte 14 is the minute, now 0x04.
  EXPECT_EQ(meter.Writes.back().Data[14], 0x04);
}

TEST_F(Zor360Test, NoSignatureNoRecord) {
  zor.SetEWrite(true);
  ASSERT_TRUE(zor.ClbWriteK(1, 3, 2.0f));
  EXPECT_EQ(meter.Writes.size(), 12u);
  zor.SetSignature("SHORT");  // set, but empty: still no record
  ASSERT_TRUE(zor.ClbWriteK(1, 3, 2.0f));
  EXPECT_FALSE(zor.ClbWriteSignature());
  // Two writes of twelve pieces each and no record.
  EXPECT_EQ(meter.Writes.size(), 24u);
}

TEST_F(Zor360Test, FailedRecordDoesNotFailTheTableWrite) {
  zor.SetSignature("ABCD1234");
  zor.SetRepeatCount(1);
  // The thirteenth write attempt is the record that follows the twelve pieces.
  meter.SilentWrites = {13};  // the record
  EXPECT_TRUE(zor.ClbWriteK(1, 3, 2.0f));
  // The table write still succeeds and LastError reports qvmErrOk although the record failed.
  EXPECT_EQ(zor.LastError(), qvmErrOk);
  EXPECT_FALSE(zor.SignatureWritten());
  // The next calibration write tries the record again.
  ASSERT_TRUE(zor.ClbWriteK(1, 3, 2.0f));
  EXPECT_EQ(meter.Writes.back().Address, 2016);
  EXPECT_TRUE(zor.SignatureWritten());
}

TEST_F(Zor360Test, ClbWriteSignatureOnItsOwn) {
  zor.SetSignature("ABCD1234");
  zor.SetRepeatCount(1);
  // Only the first write attempt goes unanswered.
  meter.SilentWrites = {1};
  EXPECT_FALSE(zor.ClbWriteSignature());
  EXPECT_EQ(zor.LastError(), qvmErrTimeout);
  EXPECT_TRUE(zor.ClbWriteSignature());
  EXPECT_TRUE(zor.ClbWriteSignature());  // no second exchange
  // Two attempts in all: the failed one and the successful retry. The third call made none.
  EXPECT_EQ(meter.WriteAttempts, 2);
}

// --- resets ------------------------------------------------------------------------------

TEST_F(Zor360Test, ResetKWritesFactoryValuesIn36Cycles) {
  zor.SetEWrite(true);
  // Each of the 36 distinct cells (2 tables × 2 channels × 10 indexes, less the 4 shared ones)
  // costs one table read and twelve pieces: 36 × 13 = 468 requests.
  EXPECT_TRUE(zor.ResetK());
  EXPECT_EQ(zor.ResetFailures(), 0);
  EXPECT_EQ(meter.ReadCount, 36);
  EXPECT_EQ(meter.Writes.size(), 36u * 12u);
  EXPECT_EQ(Sent().size(), 468u);
  const TqvmZor360::TTableImage t = meter.Table();
  for (TTable table : {TTable::K, TTable::Obr})
    for (std::uint8_t ch = 1; ch <= 2; ++ch)
      for (std::uint8_t i = 0; i < 10; ++i)
        EXPECT_EQ(TqvmZor360::ImageValue(t, table, ch, i), TqvmZor360::kFactoryValues[i]);
  EXPECT_EQ(TqvmZor360::StoredChecksum(t), HandChecksum(t));
}

TEST_F(Zor360Test, ResetKGoesOnAfterAFailureAndGivesTheLastResult) {
  zor.SetEWrite(true);
  zor.SetRepeatCount(1);
  meter.SilentWrites = {1};  // the first piece of the first cycle
  // A failed piece in the first cycle does not stop the reset. The result comes from the last
  // cycle, which succeeded, so the call returns true with one failure counted.
  EXPECT_TRUE(zor.ResetK());
  EXPECT_EQ(zor.ResetFailures(), 1);
  EXPECT_EQ(meter.ReadCount, 36);

  meter = TMeter{};
  // 35 × 12 + 12 = 432 is the last piece of the 36th cycle. It fails the whole result although the
  // other cycles succeeded.
  meter.SilentWrites = {35 * 12 + 12};  // the last piece of the last cycle
  EXPECT_FALSE(zor.ResetK());
  EXPECT_EQ(zor.ResetFailures(), 1);
  EXPECT_EQ(zor.LastError(), qvmErrTimeout);
}

TEST_F(Zor360Test, FastResetKRepeatsOnlyAfterAFailure) {
  struct TCase {
    const char* Name;
    std::uint16_t Command;
    int Silent;
    std::size_t Sends;
    std::uint8_t Result;
    std::uint32_t Code;
  };
  // FastResetK sends command 0x7777 and ResetDevK sends 0x7778, both without a payload, and each
  // returns the meter's answer byte. Even with one attempt configured, a silent first try leads to
  // one more send. If both are silent the result is 255 with a timeout.
  const TCase cases[] = {
      {"FastResetK answered", 0x7777, 0, 1, 0x2A, qvmErrOk},
      {"FastResetK first silent", 0x7777, 1, 2, 0x2A, qvmErrOk},
      {"FastResetK both silent", 0x7777, 2, 2, 255, qvmErrTimeout},
      {"ResetDevK answered", 0x7778, 0, 1, 0x2A, qvmErrOk},
      {"ResetDevK first silent", 0x7778, 1, 2, 0x2A, qvmErrOk},
  };
  zor.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    meter.Commands.clear();
    meter.CommandAnswers[c.Command] = 0x2A;
    meter.SilentCommands = c.Silent;
    ClearSent();
    const std::uint8_t r = c.Command == 0x7777 ? zor.FastResetK() : zor.ResetDevK();
    EXPECT_EQ(r, c.Result);
    EXPECT_EQ(zor.LastError(), c.Code);
    EXPECT_EQ(Sent(), std::vector<Bytes>(c.Sends, ZetRequest(c.Command, {})));
  }
}

TEST_F(Zor360Test, NoPortGivesCode1) {
  TqvmZor360 z;
  z.SetEWrite(true);
  float v = 3.0f;
  EXPECT_EQ(z.GetDeviceNumber(), "");
  EXPECT_EQ(z.LastError(), qvmErrNoPort);
  EXPECT_EQ(z.ClbReadG(1), 0.0f);
  EXPECT_FALSE(z.ClbReadK(1, 1, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(z.ClbWriteK(1, 1, 1.0f));
  EXPECT_EQ(z.LastError(), qvmErrNoPort);
  // Without a port FastResetK returns 255, the same value as a failed command.
  EXPECT_EQ(z.FastResetK(), 255);
}

TEST_F(Zor360Test, ClosedPortGivesCode6) {
  // Closing the port makes each operation fail with qvmErrPortClosed and no request is sent.
  port->Close();
  ClearSent();
  float v = 3.0f;
  EXPECT_FALSE(zor.ClbReadK(1, 1, v));
  EXPECT_EQ(zor.LastError(), qvmErrPortClosed);
  zor.SetEWrite(true);
  EXPECT_FALSE(zor.ClbWriteK(1, 1, 1.0f));
  EXPECT_EQ(zor.LastError(), qvmErrPortClosed);
  EXPECT_EQ(Sent().size(), 0u);
}

}  // namespace

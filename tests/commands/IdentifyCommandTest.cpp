// The identification command against a meter on a scripted line: the exact
// requests of each path, in order, and the status and fields it makes of the
// replies; also the version and CRC texts.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "IdentifyCommand.h"
#include "InstrumentIdTables.h"
#include "TestInstruments.h"
#include "qvmZor360.h"

namespace {

using namespace QvmTestInstruments;
using Fields = std::array<std::string, 4>;

// The four displayed fields in the order in which TIdentifyResult::Fields holds them.
Fields RowFields(const TInstrumentIdRow& r) { return {r.DevType, r.PoName, r.PoVer, r.Crc}; }

// The requests at address 1.
Bytes IdRequest() { return ZetRequest(kCmdId, {}); }
Bytes Read(std::uint16_t addr, std::uint8_t count) {
  return ZetRequest(kCmdRead, {static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr), count});
}
// Unlike Read, the clock read carries a one-byte address and a count.
Bytes ClockRead(std::uint8_t addr, std::uint8_t count) { return ZetRequest(kCmdClock, {addr, count}); }

class IdentifyCommandTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(zor, port.get());
    // One try per request, so a silenced request fails at once and SilentRequests numbers match
    // the positions in Sent().
    zor.SetRepeatCount(1);
    std::lock_guard l(st->Mutex);
    st->Responder = [this](const Bytes& req) { return meter.Answer(req); };
  }
  // Stores n as two 16-bit halves, the high half first: 360001 becomes 0x0005 and then 0x7E41.
  void SetNumber(std::uint16_t addr, std::uint32_t n) {
    const Bytes b = Cat({U16(static_cast<std::uint16_t>(n >> 16)), U16(static_cast<std::uint16_t>(n))});
    std::copy(b.begin(), b.end(), meter.Memory.begin() + addr);
  }
  void SetBytes(std::uint16_t addr, const Bytes& b) { std::copy(b.begin(), b.end(), meter.Memory.begin() + addr); }
  TIdentifyResult Run(bool extInfo = false) { return IdentifyMeter(zor, 1, extInfo); }

  TqvmZor360 zor;
  TMeter meter;
};

TEST_F(IdentifyCommandTest, MeterFamilyReadsEachRecordOnceInOrder) {
  meter.IdText = "ZOR-360 meter";
  SetNumber(338, 360001);
  SetBytes(1300, {0x5A, 0x02, 0, 0, 0x03, 0x07, 0, 0xA5});
  SetBytes(1296, {0x12, 0x34, 0x56, 0x78});
  std::vector<TStatusLine> progress;
  const TIdentifyResult r = IdentifyMeter(zor, 1, false, [&](const TStatusLine& s) { progress.push_back(s); });
  // The meter-family path sends six requests, each once and in this order. The record at 1300
  // gives the type, here row 2 of TypeIdTable, and the version 3.07, and the four bytes at 1296
  // give the CRC text.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{IdRequest(), Read(338, 4), Read(2016, 16), ClockRead(128, 4), Read(1300, 8),
                                        Read(1296, 4)}));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Text, "Чтение данных ...");
  EXPECT_EQ(r.Status.Text, "Данные прочитаны успешно");
  EXPECT_EQ(r.Status.Kind, TStatusKind::Success);
  EXPECT_EQ(r.Path, TIdPath::MeterFamily);
  EXPECT_EQ(r.DeviceNumber, "360001");
  EXPECT_TRUE(r.ExtOK);
  EXPECT_EQ(r.Fields, (Fields{TypeIdTable[2].DevType, TypeIdTable[2].PoName, "3.07", "EDCBA987"}));
}

TEST_F(IdentifyCommandTest, TypeByteBeyondTheTableLeavesTypeAndNameEmpty) {
  meter.IdText = "ZOR-360";
  SetNumber(338, 360001);
  // Type bytes from 7 up, including 0x80 and 0xFF, give an empty type and name, while the version
  // and CRC are still shown.
  for (std::uint8_t type : {7, 8, 0x80, 0xFF}) {
    SCOPED_TRACE(int(type));
    SetBytes(1300, {0x5A, type, 0, 0, 0x02, 0x05, 0, 0xA5});
    const TIdentifyResult r = Run();
    EXPECT_EQ(r.Fields, (Fields{"", "", "2.05", "FFFFFFFF"}));
  }
}

TEST_F(IdentifyCommandTest, NoMarkersTakeSpecialRowOrFamilyRow) {
  struct TCase {
    const char* Text;
    std::uint32_t Number;
    bool ExtInfo;
    const char* Status;
    Fields Shown;
  };
  // Which row a meter gets depends on the id text and the device number. 110005 and 120005 select
  // the special row for ZOR-360, while 11000 and 130005 select the first family row.
  const TCase cases[] = {
      {"ZOR-360", 110005, false, "Данные прочитаны успешно", RowFields(SpecialIdRow)},
      {"ZOR-360", 110005, true, "Данные прочитаны успешно", RowFields(SpecialIdRow)},
      {"ZOR-360", 120005, true, "Данные прочитаны успешно", RowFields(SpecialIdRow)},
      {"ZOR-360", 11000, true, "Данные прочитаны успешно", RowFields(FamilyIdTable[0])},
      {"ZOR-360", 130005, true, "Данные прочитаны успешно", RowFields(FamilyIdTable[0])},
      {"DAL33B", 110005, true, "Данные прочитаны успешно", RowFields(FamilyIdTable[1])},
      {"PIK-340 DAL33B", 1, true, "Данные прочитаны успешно", RowFields(FamilyIdTable[1])},
      {"PIK-340", 1, true, "Данные прочитаны успешно", RowFields(FamilyIdTable[2])},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " " + std::to_string(c.Number) + (c.ExtInfo ? " ExtInfo" : ""));
    meter.IdText = c.Text;
    SetNumber(338, c.Number);
    const TIdentifyResult r = Run(c.ExtInfo);
    EXPECT_EQ(r.Status.Text, c.Status);
    EXPECT_EQ(r.Fields, c.Shown);
  }
}

TEST_F(IdentifyCommandTest, FoundButACheckReadFailedShowsSuccessWithEmptyFields) {
  meter.IdText = "ZOR-360";
  SetNumber(338, 360001);
  // With the fourth request (the clock read) silenced, the instrument is still reported as found,
  // but DataOK is false and no fields are filled in.
  meter.SilentRequests = {4};  // the clock read
  const TIdentifyResult r = Run(true);
  EXPECT_EQ(Sent().size(), 5u);  // identification, number, 2016, clock, 1300
  EXPECT_EQ(r.Status.Text, "Данные прочитаны успешно");
  EXPECT_EQ(r.Status.Kind, TStatusKind::Success);
  EXPECT_FALSE(r.DataOK);
  EXPECT_EQ(r.Fields, Fields{});
}

TEST_F(IdentifyCommandTest, NoDeviceNumber) {
  // Without the number: unknown when the block was read without its markers
  // and ExtInfo is clear, else no connection.
  meter.IdText = "DAL33B";
  for (bool extInfo : {true, false}) {
    SCOPED_TRACE(extInfo);
    meter.RequestCount = 0;
    // The second request, the device-number read, is silenced.
    meter.SilentRequests = {2};
    const TIdentifyResult r = Run(extInfo);
    EXPECT_EQ(r.Status.Text, extInfo ? "Не удалось установить связь с прибором" : "Неизвестный тип прибора");
    EXPECT_EQ(r.Status.Kind, TStatusKind::Failure);
    EXPECT_EQ(r.Fields, Fields{});
  }
}

TEST_F(IdentifyCommandTest, Zor340ExtendedPath) {
  meter.IdText = "ZOR-340";
  SetNumber(124, 340001);
  TIdentifyResult r = Run(false);
  // Without ExtInfo a ZOR-340 stops after identification and is marked Unrecognised.
  EXPECT_EQ(Sent(), std::vector<Bytes>{IdRequest()});
  EXPECT_EQ(r.Status.Text, "Неизвестный тип прибора");
  EXPECT_TRUE(r.Unrecognised);

  ClearSent();
  r = Run(true);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{IdRequest(), Read(124, 4), Read(32, 16)}));
  EXPECT_EQ(r.Path, TIdPath::Zor340Ext);
  EXPECT_EQ(r.DeviceNumber, "340001");
  EXPECT_EQ(r.Fields, RowFields(MeterIdTable[0]));

  // Found whatever the device-number read did; the check read decides the fields.
  ClearSent();
  meter.RequestCount = 0;
  // With the number and check reads silenced the instrument is still found: the number shows as
  // "0" and the fields stay empty.
  meter.SilentRequests = {2, 3};
  r = Run(true);
  EXPECT_EQ(r.Status.Text, "Данные прочитаны успешно");
  EXPECT_EQ(r.DeviceNumber, "0");
  EXPECT_EQ(r.Fields, Fields{});
}

TEST_F(IdentifyCommandTest, SilentOrUnknownInstrument) {
  // The very first request is silenced, so nothing else is sent and the result is the
  // no-connection message.
  meter.SilentRequests = {1};
  TIdentifyResult r = Run();
  EXPECT_EQ(Sent(), std::vector<Bytes>{IdRequest()});
  EXPECT_EQ(r.Status.Text, "Не удалось установить связь с прибором");
  meter.IdText = "XYZ-100";
  r = Run(true);
  EXPECT_EQ(r.Status.Text, "Неизвестный тип прибора");
  EXPECT_EQ(r.Status.Kind, TStatusKind::Failure);
}

TEST(IdentifyTexts, VersionAndCrc) {
  // The minor part is padded to at least two digits: 5 becomes "05", while 123 is kept as it is.
  EXPECT_EQ(VersionText(2, 5), "2.05");
  EXPECT_EQ(VersionText(3, 7), "3.07");
  EXPECT_EQ(VersionText(1, 123), "1.123");
  EXPECT_EQ(VersionText(255, 255), "255.255");
  const std::array<std::uint8_t, 4> a{0x12, 0x34, 0x56, 0x78}, b{0xFF, 0xFF, 0xFF, 0xFF}, c{0, 0, 0, 0};
  // The CRC text is the bitwise complement of the four bytes in upper-case hex: 12345678 becomes
  // EDCBA987, and all-FF becomes all zeros.
  EXPECT_EQ(CrcIdentifierText(a), "EDCBA987");
  EXPECT_EQ(CrcIdentifierText(b), "00000000");
  EXPECT_EQ(CrcIdentifierText(c), "FFFFFFFF");
  EXPECT_EQ(MeterSearchText("COM2", 5), "Поиск прибора (COM2), адрес 5");
  EXPECT_EQ(ModbusSearchText("COM2"), "Поиск прибора ...COM2");
}

}  // namespace

// The meter protocol master against a scripted line: exact request bytes,
// reply reception, attempts, port rules, write gating, error codes and
// property rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QvMComPort.h"
#include "QvmClock.h"
#include "ScriptedZetLine.h"
#include "qvmZetLine.h"
#include "qvmZetMemory.h"
#include "qvmZetProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ZetTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    UseVirtualClock();
    ASSERT_TRUE(OpenLine());
    zet.SetNetAddr(1);
  }
  // A good exchange, after which the next operation does not first wait for
  // the line to fall silent or drain it as the first on a freshly opened
  // port; then the request and call counts start afresh.
  void Settle() {
    Queue(ZetReply(0x0000, {'S'}));
    ASSERT_EQ(zet.GetDevID(), "S");
    ClearSent();
  }
  // Bytes still waiting on the line (not read by the master).
  std::size_t Unread() {
    std::lock_guard l(st->Mutex);
    return st->Incoming.size();
  }
};

// Exposes the inner steps.
struct TProbe : TqvmZetProtocol {
  using TqvmZetProtocol::PrepareRequest;
  using TqvmZetProtocol::ReceiveFrame;
  using TqvmZetProtocol::ReplyData;
  using TqvmZetProtocol::SendFrame;
  using TqvmZetProtocol::AcceptAnyData;
  using TqvmZetProtocol::Transact;
};

Bytes Range(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(first + k);
  return b;
}

bool AllAre(const std::vector<std::uint8_t>& v, std::uint8_t x) {
  return std::all_of(v.begin(), v.end(), [x](std::uint8_t b) { return b == x; });
}

// --- properties --------------------------------------------------------------

TEST_F(ZetTest, ConstructionValuesAndDeclaredDefaults) {
  TqvmZetProtocol m;
  EXPECT_EQ(m.ComPort(), nullptr);
  EXPECT_EQ(m.NetAddr(), 0);
  EXPECT_EQ(m.PacketTimeout(), 300u);
  EXPECT_EQ(m.ByteTimeout(), 40u);
  EXPECT_EQ(m.RepeatCount(), 3);
  EXPECT_EQ(m.DeviceType(), 0u);
  EXPECT_FALSE(m.AutoOpenPort());
  EXPECT_FALSE(m.EWrite());
  EXPECT_EQ(m.LastError(), 0u);
  EXPECT_EQ(m.LastSent(), "");
  EXPECT_FALSE(m.Cancelled());
  // What a stored configuration leaves out; not what construction gives.
  EXPECT_EQ(TqvmZetProtocol::kDeclaredNetAddr, 0);
  EXPECT_EQ(TqvmZetProtocol::kDeclaredPacketTimeout, 100u);
  EXPECT_EQ(TqvmZetProtocol::kDeclaredByteTimeout, 30u);
  EXPECT_EQ(TqvmZetProtocol::kDeclaredRepeatCount, 3);
  EXPECT_EQ(TqvmZetProtocol::kDeclaredDeviceType, 0u);
  EXPECT_FALSE(TqvmZetProtocol::kDeclaredAutoOpenPort);
  EXPECT_TRUE(TqvmZetProtocol::kDeclaredEWrite);
}

// --- the examples, byte for byte ---------------------------------------------

TEST_F(ZetTest, IdentificationRequestToAddress1) {
  Queue(ZetReply(0x0000, {'Z', 'O', 'R', '-', '3', '6', '0'}));
  EXPECT_EQ(zet.GetDevID(), "ZOR-360");
  EXPECT_EQ(zet.LastError(), qvmErrOk);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}}));
  EXPECT_EQ(zet.LastSent(), "55 01 FE 00 00 00 AB ");
}

TEST_F(ZetTest, ReadRtc2kOf4BytesAt338) {
  Queue(ZetReply(0x0F01, {0x00, 0x01, 0xAD, 0xB5}));
  std::array<std::uint8_t, 4> d{};
  ASSERT_TRUE(zet.ReadRtc2k(338, d, 4));
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x01, 0x52, 0x04, 0x41}}));
  EXPECT_EQ(d, (std::array<std::uint8_t, 4>{0x00, 0x01, 0xAD, 0xB5}));
}

TEST_F(ZetTest, ReadDataFlashSendsTheCountFirst) {
  Queue(ZetReply(0x0F03, Range(16, 0x30)));
  std::array<std::uint8_t, 16> d{};
  ASSERT_TRUE(zet.ReadDataFlash(0x102, d, 16));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], ZetRequest(0x0F03, {0x10, 0x00, 0x00, 0x01, 0x02}));
  EXPECT_EQ(Bytes(d.begin(), d.end()), Range(16, 0x30));
}

TEST_F(ZetTest, WriteRtc2kPSendsAddressThenData) {
  zet.SetEWrite(true);
  Queue(ZetReply(0x0F81, {}));
  const std::uint8_t d[] = {0xAA, 0xBB};
  ASSERT_TRUE(zet.WriteRtc2kP(0x05E0, d, 2));
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes req = Sent()[0];
  EXPECT_EQ(req, ZetRequest(0x0F81, {0x05, 0xE0, 0xAA, 0xBB}));
  EXPECT_EQ(req[5], 4);
}

TEST_F(ZetTest, SetDateTimeWritesTheClockRecord) {
  QvmClock::TLocalTime t;
  t.Year = 2009;
  t.Month = 7;
  t.Day = 5;
  t.DayOfWeek = 0;  // Sunday
  t.Hour = 14;
  t.Minute = 3;
  t.Second = 59;
  QvmClock::TFixedClock fixed(t);
  zet.SetEWrite(true);
  const Bytes record = {0x59, 0x00, 0x03, 0x00, 0x14, 0x00, 0x01, 0x05, 0x07, 0x09};
  Queue(ZetReply(0x0F82, record));
  ASSERT_TRUE(zet.SetDateTime());
  Bytes data = {0x00};
  data.insert(data.end(), record.begin(), record.end());
  EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0F82, data)});
  EXPECT_EQ(Sent()[0][5], 11);
}

TEST_F(ZetTest, SetDateTimeOtherDates) {
  struct TCase {
    int Year, Month, Day, DayOfWeek, Hour, Minute, Second;
    Bytes Record;
  };
  const TCase cases[] = {
      {2000, 1, 1, 6, 0, 0, 0, {0x00, 0, 0x00, 0, 0x00, 0, 7, 0x01, 0x01, 0x00}},
      {2099, 12, 31, 4, 23, 59, 58, {0x58, 0, 0x59, 0, 0x23, 0, 5, 0x31, 0x12, 0x99}},
      {2024, 2, 29, 4, 9, 10, 11, {0x11, 0, 0x10, 0, 0x09, 0, 5, 0x29, 0x02, 0x24}},
  };
  zet.SetEWrite(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Year);
    QvmClock::TLocalTime t;
    t.Year = c.Year;
    t.Month = c.Month;
    t.Day = c.Day;
    t.DayOfWeek = c.DayOfWeek;
    t.Hour = c.Hour;
    t.Minute = c.Minute;
    t.Second = c.Second;
    QvmClock::TFixedClock fixed(t);
    ClearSent();
    Queue(ZetReply(0x0F82, c.Record));
    ASSERT_TRUE(zet.SetDateTime());
    Bytes data = {0x00};
    data.insert(data.end(), c.Record.begin(), c.Record.end());
    EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0F82, data)});
  }
}

// One operation of the component, run with fixed arguments.
struct TOp {
  const char* Name;
  std::function<bool(TqvmZetProtocol&)> Run;  // true when it reports success
  Bytes Request;                              // what it sends to address 1
  Bytes GoodReply;
  bool IsWrite;    // gated by EWrite
  bool OpensPort;  // port rule open (else check, or none for GetSfrTek)
};

std::array<std::uint8_t, 256> gDest{};
// Source bytes of the writes: A0 A1 A2 ...
const std::array<std::uint8_t, 256> gSrc = [] {
  std::array<std::uint8_t, 256> a{};
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<std::uint8_t>(0xA0 + k);
  return a;
}();

std::vector<TOp> Ops() {
  auto read = [](std::uint16_t cmd, std::size_t n) { return ZetReply(cmd, Range(n, 0x40)); };
  return {
      {"GetDevID", [](TqvmZetProtocol& m) { return !m.GetDevID().empty(); }, ZetRequest(0x0000, {}),
       ZetReply(0x0000, {'D', 'A', 'L'}), false, true},
      {"GetSoftVer", [](TqvmZetProtocol& m) { return !m.GetSoftVer().empty(); }, ZetRequest(0x0001, {}),
       ZetReply(0x0001, {'1', '.', '0'}), false, false},
      {"GetSfrTek",
       [](TqvmZetProtocol& m) {
         TqvmZetProtocol::TSfrTek r{};
         return m.GetSfrTek(r);
       },
       ZetRequest(0x0C00, {}), ZetReply(0x0C00, Range(16)), false, false},
      {"ReadRAM", [](TqvmZetProtocol& m) { return m.ReadRAM(0x00A0, gDest, 4); },
       ZetRequest(0x0C01, {0x00, 0xA0, 0x04}), read(0x0C01, 4), false, true},
      {"ReadCfg", [](TqvmZetProtocol& m) { return m.ReadCfg(0x0152, gDest, 4); },
       ZetRequest(0x0F01, {0x01, 0x52, 0x04}), read(0x0F01, 4), false, true},
      {"ReadRtc2k", [](TqvmZetProtocol& m) { return m.ReadRtc2k(0x0152, gDest, 4); },
       ZetRequest(0x0F01, {0x01, 0x52, 0x04}), read(0x0F01, 4), false, true},
      {"ReadRtc2kP", [](TqvmZetProtocol& m) { return m.ReadRtc2kP(0x0152, gDest.data(), 4); },
       ZetRequest(0x0F01, {0x01, 0x52, 0x04}), read(0x0F01, 4), false, true},
      {"ReadRtc128", [](TqvmZetProtocol& m) { return m.ReadRtc128(128, gDest, 4); },
       ZetRequest(0x0F02, {0x80, 0x04}), read(0x0F02, 4), false, true},
      {"ReadDataFlash", [](TqvmZetProtocol& m) { return m.ReadDataFlash(0x01020304, gDest, 3); },
       ZetRequest(0x0F03, {0x03, 0x01, 0x02, 0x03, 0x04}), read(0x0F03, 3), false, true},
      {"WriteCfg", [](TqvmZetProtocol& m) { return m.WriteCfg(0x05B0, gSrc, 2); },
       ZetRequest(0x0F81, {0x05, 0xB0, 0xA0, 0xA1}), ZetReply(0x0F81, {}), true, true},
      {"WriteRtc2k", [](TqvmZetProtocol& m) { return m.WriteRtc2k(0x05B0, gSrc, 2); },
       ZetRequest(0x0F81, {0x05, 0xB0, 0xA0, 0xA1}), ZetReply(0x0F81, {}), true, true},
      {"WriteRtc2kP", [](TqvmZetProtocol& m) { return m.WriteRtc2kP(0x05B0, gSrc.data(), 2); },
       ZetRequest(0x0F81, {0x05, 0xB0, 0xA0, 0xA1}), ZetReply(0x0F81, {}), true, true},
      {"CustomWriteRtc2k", [](TqvmZetProtocol& m) { return m.CustomWriteRtc2k(0x1234, 0x05B0, gSrc, 3); },
       ZetRequest(0x1234, {0x05, 0xB0, 0xA0, 0xA1, 0xA2}), ZetReply(0x1234, {0x00}), true, true},
      {"WriteRtc128",
       [](TqvmZetProtocol& m) {
         std::array<std::uint8_t, 2> d = {0xA0, 0xA1};
         return m.WriteRtc128(0x0B, d, 2);
       },
       ZetRequest(0x0F82, {0x0B, 0xA0, 0xA1}), ZetReply(0x0F82, {0xA0, 0xA1}), true, true},
      {"UnlockWrite", [](TqvmZetProtocol& m) { return !m.UnlockWrite().empty(); }, ZetRequest(0x0FF1, {}),
       ZetReply(0x0FF1, {0x01}), false, true},
      {"SendCmd", [](TqvmZetProtocol& m) { return m.SendCmd(0x7777) == 0x05; }, ZetRequest(0x7777, {}),
       ZetReply(0x7777, {0x05}), false, false},
      {"DetectDevice", [](TqvmZetProtocol& m) { return m.DetectDevice() == 1; }, ZetRequest(0x0000, {}),
       ZetReply(0x0000, {'Z', 'O', 'R', '-', '3', '4', '0'}), false, true},
  };
}


// Every operation: exact request, one attempt, success on its own reply.
TEST_F(ZetTest, EachOperationSendsItsFrameAndAcceptsItsReply) {
  zet.SetEWrite(true);
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    ClearSent();
    Queue(op.GoodReply);
    EXPECT_TRUE(op.Run(zet));
    EXPECT_EQ(zet.LastError(), qvmErrOk);
    EXPECT_EQ(Sent(), std::vector<Bytes>{op.Request});
  }
}

TEST_F(ZetTest, ArrayAndPointerVariantsSendTheSameRequest) {
  zet.SetEWrite(true);
  const Bytes read = ZetRequest(0x0F01, {0x07, 0xE0, 0x10});
  const Bytes write = ZetRequest(0x0F81, {0x07, 0xE0, 0xA0, 0xA1, 0xA2});
  const std::function<bool()> ops[] = {
      [&] { return zet.ReadCfg(2016, gDest, 16); },
      [&] { return zet.ReadRtc2k(2016, gDest, 16); },
      [&] { return zet.ReadRtc2kP(2016, gDest.data(), 16); },
      [&] { return zet.WriteCfg(2016, gSrc, 3); },
      [&] { return zet.WriteRtc2k(2016, gSrc, 3); },
      [&] { return zet.WriteRtc2kP(2016, gSrc.data(), 3); },
      [&] { return zet.CustomWriteRtc2k(0x0F81, 2016, gSrc, 3); },
  };
  for (std::size_t k = 0; k < std::size(ops); ++k) {
    SCOPED_TRACE(k);
    ClearSent();
    Queue(k < 3 ? ZetReply(0x0F01, Range(16)) : ZetReply(0x0F81, {}));
    EXPECT_TRUE(ops[k]());
    EXPECT_EQ(Sent(), std::vector<Bytes>{k < 3 ? read : write});
  }
}

TEST_F(ZetTest, GetSfrTekTakesFourWordsMostSignificantByteFirst) {
  Queue(ZetReply(0x0C00, {0x01, 0x02, 0x03, 0x04, 0x3F, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x00,
                          0x00, 0x00, 0x07}));
  TqvmZetProtocol::TSfrTek r{};
  ASSERT_TRUE(zet.GetSfrTek(r));
  EXPECT_EQ(r, (TqvmZetProtocol::TSfrTek{0x01020304, 0x3F800000, 0xFFFFFFFE, 7}));
}

TEST_F(ZetTest, TextsAreTheReplyBytesAsTheyStand) {
  const Bytes id = {0xD1, 0xF7, 0xE5, 0xF2, 0x00, 0x0D, ' ', 'Z', 'O', 'R', '-', '3', '6', '0'};
  Queue(ZetReply(0x0000, id));
  EXPECT_EQ(zet.GetDevID(), std::string(id.begin(), id.end()));
  Queue(ZetReply(0x0001, {'v', '2', '.', '1', '7'}));
  EXPECT_EQ(zet.GetSoftVer(), "v2.17");
  // A reply without data is a success with an empty text.
  Queue(ZetReply(0x0000, {}));
  EXPECT_EQ(zet.GetDevID(), "");
  EXPECT_EQ(zet.LastError(), qvmErrOk);
}

TEST_F(ZetTest, DetectDevice) {
  struct TCase {
    const char* Name;
    std::string Text;  // empty: silence
    std::uint32_t Type, Code;
  };
  const TCase cases[] = {
      {"ZOR-340 at the start", "ZOR-340 v1", 1, qvmErrOk},
      {"ZOR-340 anywhere", "\xD1\xF7\xE5\xF2\xF7\xE8\xEA ZOR-340/2", 1, qvmErrOk},
      {"DAL-350", "meter DAL-350", 3, qvmErrOk},
      {"DAL-370", "DAL-370", 5, qvmErrOk},
      {"ZOR-340 before DAL-370 in the order of tests", "DAL-370 ZOR-340", 1, qvmErrOk},
      {"DAL-350 before DAL-370", "DAL-370 DAL-350", 3, qvmErrOk},
      {"case matters", "zor-340 dal-370", 0, qvmErrOk},
      {"none of the three", "ZOR-360", 0, qvmErrOk},
      {"DAL alone", "DAL33B", 0, qvmErrOk},
      {"timeout", "", 0, qvmErrTimeout},
  };
  zet.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    zet.SetDeviceType(9);
    ClearSent();
    if (!c.Text.empty()) Queue(ZetReply(0x0000, Bytes(c.Text.begin(), c.Text.end())));
    EXPECT_EQ(zet.DetectDevice(), c.Type);
    EXPECT_EQ(zet.DeviceType(), c.Type);
    EXPECT_EQ(zet.LastError(), c.Code);
    EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0000, {})});
  }
}

TEST_F(ZetTest, SendCmdNeedsExactlyOneDataByte) {
  struct TCase {
    const char* Name;
    Bytes Data;
    std::uint8_t Result;
  };
  const TCase cases[] = {
      {"one byte", {0x00}, 0x00},
      {"one byte 0x2A", {0x2A}, 0x2A},
      {"two bytes", {0x01, 0x02}, 255},
      {"none", {}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearSent();
    Queue(ZetReply(0x7778, c.Data));
    EXPECT_EQ(zet.SendCmd(0x7778), c.Result);
    EXPECT_EQ(zet.LastError(), qvmErrOk);
    EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x7778, {})});
  }
  zet.SetRepeatCount(1);
  EXPECT_EQ(zet.SendCmd(0x7777), 255);
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
}

TEST_F(ZetTest, UnlockWriteGivesTheFirstDataByteInDecimal) {
  struct TCase {
    Bytes Data;
    std::string Text;
  };
  const TCase cases[] = {{{0x2A}, "42"}, {{0x00}, "0"}, {{0xFF, 0x01}, "255"}, {{}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    ClearSent();
    Queue(ZetReply(0x0FF1, c.Data));
    EXPECT_EQ(zet.UnlockWrite(), c.Text);
    EXPECT_EQ(zet.LastError(), qvmErrOk);  // no data byte: empty text, code as the exchange left it
    EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x55, 0x01, 0xFE, 0x0F, 0xF1, 0x00, 0xAB}}));
  }
}

// --- port rules, write gating ------------------------------------------------

TEST_F(ZetTest, NoPortFailsEveryOperationWithCode1AndSendsNothing) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    TqvmZetProtocol m;
    m.SetEWrite(true);
    ClearSent();
    gDest.fill(0xEE);
    EXPECT_FALSE(op.Run(m));
    EXPECT_EQ(m.LastError(), qvmErrNoPort);
    EXPECT_EQ(m.LastSent(), "");
    EXPECT_EQ(st->Calls.Total(), 0);
    EXPECT_TRUE(AllAre(Bytes(gDest.begin(), gDest.end()), 0xEE));
  }
  TqvmZetProtocol m;
  EXPECT_EQ(m.SendCmd(1), 255);
  EXPECT_FALSE(m.SetDateTime());
  EXPECT_EQ(m.LastError(), qvmErrNoPort);
}

// A line that carries Modbus requests only (a Modbus TCP server) takes no
// meter frame: code 1 at once, with no attempt and no pause.
TEST_F(ZetTest, AModbusTcpLineFailsEveryExchangeWithCode1AndSendsNothing) {
  zet.SetEWrite(true);
  st->LineKind = TComLineKind::ModbusTcp;
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    ClearSent();
    gDest.fill(0xEE);
    const auto started = QvmSteadyClock::now();
    EXPECT_FALSE(op.Run(zet));
    EXPECT_EQ(zet.LastError(), qvmErrNoPort);
    EXPECT_EQ(st->Calls.Write, 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(QvmSteadyClock::now(), started);
    EXPECT_TRUE(AllAre(Bytes(gDest.begin(), gDest.end()), 0xEE));
  }
  EXPECT_FALSE(QvmZetLineCarries(TComLineKind::ModbusTcp));
  for (TComLineKind kind : {TComLineKind::Serial, TComLineKind::RawTcp, TComLineKind::Rfc2217})
    EXPECT_TRUE(QvmZetLineCarries(kind));
  EXPECT_EQ(QvmZetLineRefusalText("COM7", "modbus-tcp://10.0.0.5"),
            "COM7 (modbus-tcp://10.0.0.5) is a Modbus TCP line: the meter protocol cannot go over it");
  EXPECT_EQ(QvmZetLineRefusalText("modbus-tcp://h", "modbus-tcp://h", TqvmLanguage::Russian),
            "modbus-tcp://h — линия Modbus TCP: протокол счётчика по ней не передаётся");
}

TEST_F(ZetTest, ClosedPortFollowsEachOperationsPortRule) {
  zet.SetEWrite(true);
  zet.SetRepeatCount(1);
  zet.SetPacketTimeout(10);
  for (const bool autoOpen : {false, true}) {
    zet.SetAutoOpenPort(autoOpen);
    for (const auto& op : Ops()) {
      SCOPED_TRACE(std::string(op.Name) + (autoOpen ? " with AutoOpenPort" : ""));
      port->Close();
      ClearSent();
      gDest.fill(0xEE);
      Queue(op.GoodReply);
      const std::string lastSent = zet.LastSent();
      const bool ok = op.Run(zet);
      if (std::string(op.Name) == "GetSfrTek") {
        // No test of its own: on a closed port nothing is written or read.
        EXPECT_FALSE(ok);
        EXPECT_EQ(zet.LastError(), qvmErrTimeout);
        EXPECT_EQ(st->Calls.Write + st->Calls.Read, 0);
      } else if (autoOpen && op.OpensPort) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(zet.LastError(), qvmErrOk);
        EXPECT_TRUE(port->Opened());
        EXPECT_EQ(st->Calls.Open, 1);
        EXPECT_EQ(Sent(), std::vector<Bytes>{op.Request});
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(zet.LastError(), qvmErrPortClosed);
        EXPECT_EQ(st->Calls.Total(), 0);
        EXPECT_EQ(zet.LastSent(), lastSent);
        EXPECT_TRUE(AllAre(Bytes(gDest.begin(), gDest.end()), 0xEE));
      }
      std::lock_guard l(st->Mutex);
      st->Queue.clear();
    }
  }
  // A port that will not open: code 6 even under AutoOpenPort.
  port->Close();
  st->OpenFails = true;
  EXPECT_EQ(zet.GetDevID(), "");
  EXPECT_EQ(zet.LastError(), qvmErrPortClosed);
  EXPECT_EQ(zet.SendCmd(0x7777), 255);
  EXPECT_EQ(zet.LastError(), qvmErrPortClosed);
}

TEST_F(ZetTest, SetDateTimeOnAClosedPortReadsNoTime) {
  int reads = 0;
  QvmClock::SetSource([&] {
    ++reads;
    return QvmClock::TLocalTime{};
  });
  port->Close();
  zet.SetEWrite(true);
  ClearSent();
  EXPECT_FALSE(zet.SetDateTime());
  EXPECT_EQ(zet.LastError(), qvmErrPortClosed);
  EXPECT_EQ(st->Calls.Total(), 0);
  EXPECT_EQ(reads, 0);
  QvmClock::SetSource(nullptr);
}

TEST_F(ZetTest, WritesWithEWriteOffSendNothingAndReportSuccess) {
  Queue(ZetReply(0x0000, {'X'}));
  ASSERT_EQ(zet.GetDevID(), "X");
  zet.SetEWrite(false);
  for (const auto& op : Ops()) {
    if (!op.IsWrite) continue;
    SCOPED_TRACE(op.Name);
    ClearSent();
    EXPECT_TRUE(op.Run(zet));
    EXPECT_EQ(zet.LastError(), qvmErrOk);
    EXPECT_EQ(st->Calls.Total(), 0);
    EXPECT_EQ(zet.LastSent(), "55 01 FE 00 00 00 AB ");
  }
  ClearSent();
  EXPECT_TRUE(zet.SetDateTime());
  EXPECT_EQ(zet.LastError(), qvmErrOk);
  EXPECT_EQ(st->Calls.Total(), 0);
  // WriteRtc128 leaves its array as it was.
  std::array<std::uint8_t, 3> d = {1, 2, 3};
  EXPECT_TRUE(zet.WriteRtc128(0, d, 3));
  EXPECT_EQ(d, (std::array<std::uint8_t, 3>{1, 2, 3}));
}

// --- reception -----------------------------------------------------------------

TEST_F(ZetTest, ReplyChecks) {
  const Bytes good = ZetReply(0x0F01, {0x11, 0x22, 0x33, 0x44});
  Bytes badSum = good;
  badSum.back() ^= 0x01;
  Bytes badComplement = good;
  badComplement[2] = 0xFF;
  Bytes otherAddress = ZetReply(0x0F01, {0x55, 0x66, 0x77, 0x88}, 9);
  Bytes otherThenOwn = otherAddress;
  otherThenOwn.insert(otherThenOwn.end(), good.begin(), good.end());
  Bytes otherCommand = ZetReply(0x7F7F, {0x11, 0x22, 0x33, 0x44});
  Bytes strays = {0x00, 0xFF};
  strays.insert(strays.end(), good.begin(), good.end());
  Bytes strayStarts = {0x55, 0x01, 0xFE};  // even a request's start byte is stray
  strayStarts.insert(strayStarts.end(), good.begin(), good.end());
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xAA, 0x00});
  struct TCase {
    const char* Name;
    Bytes Reply;
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"good", good, qvmErrOk},
      {"stray bytes 00 FF before the start byte", strays, qvmErrOk},
      {"stray 55 01 FE before the start byte", strayStarts, qvmErrOk},
      // Another meter's reply (a late one): dropped, the own one awaited.
      {"address other than NetAddr, complement right", otherAddress, qvmErrTimeout},
      {"another meter's reply, then the own", otherThenOwn, qvmErrOk},
      {"other command bytes", otherCommand, qvmErrOk},
      {"bytes after the frame", trailing, qvmErrOk},
      {"checksum wrong", badSum, qvmErrCrc},
      {"complement wrong", badComplement, qvmErrBadComplement},
      {"silence", {}, qvmErrTimeout},
      {"only stray bytes", {0x00, 0x01, 0x02}, qvmErrTimeout},
      {"cut after the length", Bytes(good.begin(), good.begin() + 6), qvmErrTimeout},
      {"checksum missing", Bytes(good.begin(), good.end() - 1), qvmErrTimeout},
  };
  zet.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::array<std::uint8_t, 4> d = {0xEE, 0xEE, 0xEE, 0xEE};
    if (!c.Reply.empty()) Queue(c.Reply);
    EXPECT_EQ(zet.ReadRtc2k(338, d, 4), c.Code == qvmErrOk);
    EXPECT_EQ(zet.LastError(), c.Code);
    const std::array<std::uint8_t, 4> want =
        c.Code == qvmErrOk ? std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}
                           : std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(d, want);
  }
}

// The complement is judged as soon as byte 2 arrives: the rest of the reply is
// not read, and the next attempt's purge drops it.
TEST_F(ZetTest, BadComplementEndsTheAttemptAtByte2AndIsRetried) {
  Bytes bad = ZetReply(0x0000, {'A', 'B', 'C'});
  bad[2] = 0x00;
  zet.SetRepeatCount(1);
  Settle();
  Queue(bad);
  EXPECT_EQ(zet.GetDevID(), "");
  EXPECT_EQ(zet.LastError(), qvmErrBadComplement);
  EXPECT_EQ(Reads(), 3);
  EXPECT_EQ(Unread(), bad.size() - 3);

  Settle();
  zet.SetRepeatCount(2);
  Queue(bad);
  Queue(ZetReply(0x0000, {'A', 'B', 'C'}));
  EXPECT_EQ(zet.GetDevID(), "ABC");
  EXPECT_EQ(Sent(), std::vector<Bytes>(2, ZetRequest(0x0000, {})));
  EXPECT_EQ(Purges(), 2);
}

TEST_F(ZetTest, EveryAttemptResendsTheSameRequestAndTheLastCodeStays) {
  Bytes badSum = ZetReply(0x0F02, {0x01});
  badSum.back() ^= 0xFF;
  Bytes badComplement = ZetReply(0x0F02, {0x01});
  badComplement[1] = 0x02;
  zet.SetRepeatCount(3);
  Queue(badComplement);
  Queue(badComplement);
  Queue(badSum);
  std::array<std::uint8_t, 1> d = {0xEE};
  EXPECT_FALSE(zet.ReadRtc128(5, d, 1));
  EXPECT_EQ(zet.LastError(), qvmErrCrc);
  EXPECT_EQ(Sent(), std::vector<Bytes>(3, ZetRequest(0x0F02, {0x05, 0x01})));
  EXPECT_EQ(d[0], 0xEE);

  ClearSent();
  Queue(badSum);
  Queue(badSum);
  Queue(badComplement);
  EXPECT_FALSE(zet.ReadRtc128(5, d, 1));
  EXPECT_EQ(zet.LastError(), qvmErrBadComplement);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ZetTest, ReplyTiming) {
  const Bytes reply = ZetReply(0x0000, {'A'});
  struct TCase {
    const char* Name;
    int FirstDelayMs, GapMs;
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"prompt", 0, 0, qvmErrOk},
      {"late start within PacketTimeout", 25, 0, qvmErrOk},
      {"gaps within ByteTimeout", 0, 4, qvmErrOk},
      {"start after PacketTimeout", 150, 0, qvmErrTimeout},
      {"gap beyond ByteTimeout", 0, 80, qvmErrTimeout},
  };
  zet.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Queue(reply, c.FirstDelayMs, c.GapMs);
    EXPECT_EQ(zet.GetDevID(), c.Code == qvmErrOk ? "A" : "");
    EXPECT_EQ(zet.LastError(), c.Code);
  }
}

// Each stray byte gets the full PacketTimeout again: stray bytes 60 ms apart
// with a PacketTimeout of 100 ms keep the reception going well past 100 ms.
TEST_F(ZetTest, EachStrayByteRestartsThePacketTimeout) {
  zet.SetPacketTimeout(100);
  zet.SetByteTimeout(100);
  zet.SetRepeatCount(1);
  Bytes reply = {0x00, 0x11, 0x22, 0x33};
  const Bytes frame = ZetReply(0x0000, {'A'});
  reply.insert(reply.end(), frame.begin(), frame.end());
  Queue(reply, 60, 60);
  EXPECT_EQ(zet.GetDevID(), "A");
  EXPECT_EQ(zet.LastError(), qvmErrOk);
}

TEST_F(ZetTest, WithOneAttemptASilentMeterCostsOneAttemptAndOnePause) {
  zet.SetRepeatCount(1);
  zet.SetPacketTimeout(10);
  Settle();
  const auto t0 = Now();
  EXPECT_EQ(zet.GetDevID(), "");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - t0).count();
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  EXPECT_EQ(Sent().size(), 1u);
  // On the virtual clock, exactly: the meter's head start of one poll step,
  // the PacketTimeout div 10 + 1 polls of 10 ms, and the pause.
  EXPECT_EQ(ms, 10 + (10 / 10 + 1) * 10 + 200);
}

// A reply that comes after the attempt gave up must not answer the next
// request: the next operation waits for the line to fall silent first.
TEST_F(ZetTest, LateReplyNeverAnswersTheNextRequest) {
  zet.SetRepeatCount(1);
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 2 * kPacketTimeoutMs);  // late
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(zet.ReadRtc2k(0, d, 2));
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  Queue(ZetReply(0x0F01, {0xBB, 0xBB}));
  ASSERT_TRUE(zet.ReadRtc2k(10, d, 2));
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
}

// A slow meter answers every request in turn: the retry's own late reply
// must not answer the next operation's request.
TEST_F(ZetTest, RetrysLateReplyNeverAnswersTheNextRequest) {
  zet.SetRepeatCount(2);
  // The retry leaves after the first attempt's timeout and the pause after a
  // failure; the first reply comes during the retry, the retry's after it,
  // both within four PacketTimeouts of their requests.
  const int timeout = 2 * kPacketTimeoutMs;
  zet.SetPacketTimeout(timeout);
  const int retry = timeout + TqvmZetProtocol::kPauseAfterFailureMs;
  const int slow = retry + timeout / 2;
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), slow);
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 2 * slow - retry);
  std::array<std::uint8_t, 2> d{};
  ASSERT_TRUE(zet.ReadRtc2k(0, d, 2));
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xAA, 0xAA}));
  zet.SetRepeatCount(1);
  Queue(ZetReply(0x0F01, {0xBB, 0xBB}));
  ASSERT_TRUE(zet.ReadRtc2k(10, d, 2)) << zet.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
}

// A meter that answers up to four PacketTimeouts after each request: no
// operation takes another request's reply, and the next operation at that
// address goes out only once the late reply's window has passed.
TEST_F(ZetTest, RepliesWithinFourPacketTimeoutsNeverAnswerALaterRequest) {
  struct TCase {
    const char* Name;
    int Repeat;
    int LateMs;  // every reply of the first operation this late
  };
  const int pt = kPacketTimeoutMs;
  const TCase cases[] = {
      {"1.5 timeouts, one attempt", 1, 3 * pt / 2},  {"3.5 timeouts, one attempt", 1, 7 * pt / 2},
      {"4 timeouts, one attempt", 1, 4 * pt},        {"3 timeouts, two attempts", 2, 3 * pt},
      {"4 timeouts, three attempts", 3, 4 * pt},
  };
  std::uint8_t tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    zet.SetRepeatCount(static_cast<std::uint8_t>(c.Repeat));
    ++tag;
    for (int k = 0; k < c.Repeat; ++k) Queue(ZetReply(0x0F01, {0xAA, tag}), c.LateMs);
    std::array<std::uint8_t, 2> d{};
    if (zet.ReadRtc2k(0, d, 2)) {
      EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xAA, tag}));
    }
    Queue(ZetReply(0x0F01, {0xBB, tag}));
    ASSERT_TRUE(zet.ReadRtc2k(10, d, 2)) << zet.LastError();
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, tag}));
    EXPECT_FALSE(zet.OwesReplies());
  }
}

// Another address goes out at once; the owed reply that arrives during its
// reception is told apart by its address.
TEST_F(ZetTest, AnotherAddressDoesNotWaitForTheOwedReply) {
  zet.SetRepeatCount(1);
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 3 * kPacketTimeoutMs / 2);
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(zet.ReadRtc2k(0, d, 2));
  EXPECT_TRUE(zet.OwesReplies());
  zet.SetNetAddr(2);
  Queue(ZetReply(0x0F01, {0xBB, 0xBB}, 2), kPacketTimeoutMs / 2);
  const auto t0 = Now();
  ASSERT_TRUE(zet.ReadRtc2k(0, d, 2)) << zet.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
  EXPECT_LT(Now() - t0, std::chrono::milliseconds(2 * kPacketTimeoutMs));
  // Endless valid frames of other meters are bounded like noise.
  zet.SetNetAddr(3);
  Bytes others;
  for (int k = 0; k < 40; ++k) {
    const Bytes f = ZetReply(0x0F01, {1, 2}, 4);
    others.insert(others.end(), f.begin(), f.end());
  }
  Queue(others);
  EXPECT_FALSE(zet.ReadRtc2k(0, d, 2));
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
}

// Before a program lets the port go it waits out the replies still owed.
TEST_F(ZetTest, AwaitOwedRepliesLastsUntilTheLateReplyCannotCome) {
  zet.SetRepeatCount(1);
  const auto t0 = Now();
  zet.AwaitOwedReplies();
  EXPECT_EQ(Now(), t0) << "nothing owed: no wait";
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 7 * kPacketTimeoutMs / 2);
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(zet.ReadRtc2k(0, d, 2));
  EXPECT_TRUE(zet.OwesReplies());
  zet.AwaitOwedReplies();
  EXPECT_FALSE(zet.OwesReplies());
  EXPECT_GE(Now() - t0, std::chrono::milliseconds(4 * kPacketTimeoutMs));
  EXPECT_EQ(Unread(), 0u) << "the late reply was left on the line";
}

// A retry answered at once after the pause that follows a silent attempt:
// read as the first request's reply, the answer would have come later than
// four PacketTimeouts after it; so it is the retry's own, and nothing is owed.
TEST_F(ZetTest, PromptRetryAfterThePauseOwesNothing) {
  zet.SetRepeatCount(2);
  std::array<std::uint8_t, 2> d{};
  Queue({});
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 5);
  ASSERT_TRUE(zet.ReadRtc2k(0, d, 2)) << zet.LastError();
  EXPECT_FALSE(zet.OwesReplies());
  // With a PacketTimeout that makes the pause short beside it, the reading
  // fits the bound: the reply is owed.
  zet.SetPacketTimeout(4 * TqvmZetProtocol::kPauseAfterFailureMs);
  Queue({});
  Queue(ZetReply(0x0F01, {0xAA, 0xAA}), 5);
  ASSERT_TRUE(zet.ReadRtc2k(0, d, 2)) << zet.LastError();
  EXPECT_TRUE(zet.OwesReplies());
}

// A reply already arriving when the port opens (to a request of whoever
// used the port before) is drained before the first request, at every open,
// for as long as its bytes keep coming.
TEST_F(ZetTest, ReplyArrivingAtOpenIsDrainedBeforeTheFirstRequest) {
  zet.SetRepeatCount(1);
  std::array<std::uint8_t, 2> d{};
  for (int open = 0; open < 2; ++open) {
    if (open > 0) {
      port->Close();
      ASSERT_TRUE(port->Open());
    }
    Inject(ZetReply(0x0F01, {0xDE, 0xAD}), 0, 2);
    Queue(ZetReply(0x0F01, {0xBB, static_cast<std::uint8_t>(open)}), 5);
    ASSERT_TRUE(zet.ReadRtc2k(0, d, 2)) << open;
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, static_cast<std::uint8_t>(open)})) << open;
  }
}

// So does a reply with another number of data bytes than asked for (most
// likely another request's): the reply that follows it is not taken for the
// next request's.
TEST_F(ZetTest, ReplyOfAnotherLengthUnsettlesTheLine) {
  zet.SetRepeatCount(1);
  std::array<std::uint8_t, 4> d{};
  Queue(ZetReply(0x0F01, Range(8, 0x10)));
  EXPECT_FALSE(zet.ReadRtc2k(0, d, 4));
  EXPECT_EQ(zet.LastError(), qvmErrDataLength);
  Inject(ZetReply(0x0F01, {1, 2, 3, 4}), 30);  // the first request's own reply, late
  Queue(ZetReply(0x0F01, {9, 9, 9, 9}), 20);
  ASSERT_TRUE(zet.ReadRtc2k(0, d, 4));
  EXPECT_EQ(d, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));

  // The same for a command whose reply is not its one-byte answer.
  Queue(ZetReply(0x7777, {1, 2}));
  EXPECT_EQ(zet.SendCmd(0x7777), 255);
  EXPECT_EQ(zet.LastError(), qvmErrOk);
  Inject(ZetReply(0x7777, {3}), 30);
  Queue(ZetReply(0x7777, {5}), 20);
  EXPECT_EQ(zet.SendCmd(0x7777), 5);
}

// --- hardening ---------------------------------------------------------------

// A line that keeps sending noise: the start-byte hunt gives up after 255
// dropped bytes, at once; fewer stray bytes are still dropped as usual.
TEST_F(ZetTest, StartByteHuntIsBounded) {
  const Bytes frame = ZetReply(0x0000, {'A'});
  zet.SetRepeatCount(1);
  for (const std::size_t strays : {std::size_t{254}, std::size_t{255}, std::size_t{1000}}) {
    SCOPED_TRACE(strays);
    Bytes line(strays, 0x00);
    line.insert(line.end(), frame.begin(), frame.end());
    Settle();
    Queue(line);
    const std::string id = zet.GetDevID();
    if (strays < TqvmZetProtocol::kMaxDroppedBytes) {
      EXPECT_EQ(id, "A");
      EXPECT_EQ(zet.LastError(), qvmErrOk);
    } else {
      EXPECT_EQ(id, "");
      EXPECT_EQ(zet.LastError(), qvmErrTimeout);
      EXPECT_EQ(Reads(), 255);  // no further poll after the 255th stray byte
    }
  }
  // Noise that never ends, on every attempt.
  st->Responder = [](const Bytes&) {
    return std::optional<TScriptedComPortBackend::TReply>({Bytes(600, 0x5A), 0, 0});
  };
  zet.SetRepeatCount(3);
  ClearSent();
  EXPECT_EQ(zet.GetDevID(), "");
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  EXPECT_EQ(Sent().size(), 3u);
  st->Responder = nullptr;
}

// A length byte above 248 claims a frame longer than 255 bytes: code 5 as soon
// as it arrives, nothing read behind it.
TEST_F(ZetTest, LengthAbove248FailsAtByte5) {
  zet.SetRepeatCount(1);
  for (const int n : {249, 250, 255}) {
    SCOPED_TRACE(n);
    Bytes reply = {0xAA, 0x01, 0xFE, 0x0F, 0x01, static_cast<std::uint8_t>(n)};
    reply.insert(reply.end(), 300, 0x77);
    Settle();
    Queue(reply);
    std::vector<std::uint8_t> d(248, 0xEE);
    EXPECT_FALSE(zet.ReadRtc2k(0, d, 248));
    EXPECT_EQ(zet.LastError(), qvmErrCrc);
    EXPECT_EQ(Reads(), 6);
    EXPECT_TRUE(AllAre(d, 0xEE));
  }
  // 248 is the largest: a 255-byte frame.
  Queue(ZetReply(0x0F01, Range(248)));
  std::vector<std::uint8_t> d(248, 0xEE);
  EXPECT_TRUE(zet.ReadRtc2k(0, d, 248));
  EXPECT_EQ(d, Range(248));
}

// A read takes exactly the bytes it asked for: a reply with fewer or more data
// bytes fails with code 8 and leaves the caller's buffer as it was.
TEST_F(ZetTest, ReplyDataLengthMustMatchTheCount) {
  struct TRead {
    const char* Name;
    std::uint16_t Command;
    std::function<bool(std::span<std::uint8_t>)> Run;  // asks for 4 bytes
  };
  const TRead reads[] = {
      {"ReadRAM", 0x0C01, [&](std::span<std::uint8_t> d) { return zet.ReadRAM(0, d, 4); }},
      {"ReadCfg", 0x0F01, [&](std::span<std::uint8_t> d) { return zet.ReadCfg(0, d, 4); }},
      {"ReadRtc2k", 0x0F01, [&](std::span<std::uint8_t> d) { return zet.ReadRtc2k(0, d, 4); }},
      {"ReadRtc2kP", 0x0F01, [&](std::span<std::uint8_t> d) { return zet.ReadRtc2kP(0, d.data(), 4); }},
      {"ReadRtc128", 0x0F02, [&](std::span<std::uint8_t> d) { return zet.ReadRtc128(0, d, 4); }},
      {"ReadDataFlash", 0x0F03, [&](std::span<std::uint8_t> d) { return zet.ReadDataFlash(0, d, 4); }},
      {"WriteRtc128", 0x0F82, [&](std::span<std::uint8_t> d) { return zet.WriteRtc128(0, d, 4); }},
  };
  zet.SetEWrite(true);
  for (const auto& r : reads) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                std::size_t{248}}) {
      SCOPED_TRACE(std::string(r.Name) + " with " + std::to_string(n) + " data bytes");
      std::vector<std::uint8_t> d(8, 0xEE);
      std::fill_n(d.begin(), 4, 0xC0);
      const std::vector<std::uint8_t> before = d;
      Queue(ZetReply(r.Command, Range(n, 1)));
      ClearSent();
      const bool ok = r.Run(std::span(d).first(4));
      EXPECT_EQ(Sent().size(), 1u);  // a whole, valid reply: no further attempt
      if (n == 4) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(zet.LastError(), qvmErrOk);
        EXPECT_EQ(d, (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(zet.LastError(), qvmErrDataLength);
        EXPECT_EQ(d, before);
      }
    }
  }
}

TEST_F(ZetTest, GetSfrTekNeedsExactly16DataBytes) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{17}, std::size_t{32}}) {
    SCOPED_TRACE(n);
    TqvmZetProtocol::TSfrTek r = {1, 2, 3, 4};
    Queue(ZetReply(0x0C00, Range(n)));
    EXPECT_FALSE(zet.GetSfrTek(r));
    EXPECT_EQ(zet.LastError(), qvmErrDataLength);
    EXPECT_EQ(r, (TqvmZetProtocol::TSfrTek{1, 2, 3, 4}));
  }
}

// Counts the protocol cannot carry, or a buffer smaller than the count: code 7
// and nothing sent, whatever EWrite says.
TEST_F(ZetTest, CountsOutsideTheLimitsAreRefused) {
  Queue(ZetReply(0x0000, {'X'}));
  ASSERT_EQ(zet.GetDevID(), "X");
  const std::string lastSent = zet.LastSent();
  std::vector<std::uint8_t> big(300, 0x5A);
  std::array<std::uint8_t, 4> small{};
  struct TCase {
    const char* Name;
    std::function<bool()> Run;
  };
  const TCase cases[] = {
      {"ReadRAM 0", [&] { return zet.ReadRAM(0, big, 0); }},
      {"ReadRAM 249", [&] { return zet.ReadRAM(0, big, 249); }},
      {"ReadRAM into 4 bytes", [&] { return zet.ReadRAM(0, small, 5); }},
      {"ReadCfg 0", [&] { return zet.ReadCfg(0, big, 0); }},
      {"ReadCfg 255", [&] { return zet.ReadCfg(0, big, 255); }},
      {"ReadRtc2k into 4 bytes", [&] { return zet.ReadRtc2k(0, small, 16); }},
      {"ReadRtc2k into nothing", [&] { return zet.ReadRtc2k(0, {}, 1); }},
      {"ReadRtc2kP 0", [&] { return zet.ReadRtc2kP(0, big.data(), 0); }},
      {"ReadRtc2kP 249", [&] { return zet.ReadRtc2kP(0, big.data(), 249); }},
      {"ReadRtc2kP null", [&] { return zet.ReadRtc2kP(0, nullptr, 4); }},
      {"ReadRtc128 0", [&] { return zet.ReadRtc128(0, big, 0); }},
      {"ReadRtc128 249", [&] { return zet.ReadRtc128(0, big, 249); }},
      {"ReadDataFlash 0", [&] { return zet.ReadDataFlash(0, big, 0); }},
      {"ReadDataFlash into 4 bytes", [&] { return zet.ReadDataFlash(0, small, 8); }},
      {"WriteCfg 0", [&] { return zet.WriteCfg(0, big, 0); }},
      {"WriteCfg 247", [&] { return zet.WriteCfg(0, big, 247); }},
      {"WriteRtc2k from 4 bytes", [&] { return zet.WriteRtc2k(0, small, 5); }},
      {"WriteRtc2kP 247", [&] { return zet.WriteRtc2kP(0, big.data(), 247); }},
      {"WriteRtc2kP null", [&] { return zet.WriteRtc2kP(0, nullptr, 2); }},
      {"CustomWriteRtc2k 0", [&] { return zet.CustomWriteRtc2k(0x0F81, 0, big, 0); }},
      {"CustomWriteRtc2k 255", [&] { return zet.CustomWriteRtc2k(0x0F81, 0, big, 255); }},
      {"WriteRtc128 0", [&] { return zet.WriteRtc128(0, big, 0); }},
      {"WriteRtc128 248", [&] { return zet.WriteRtc128(0, big, 248); }},
      {"WriteRtc128 from 4 bytes", [&] { return zet.WriteRtc128(0, small, 5); }},
  };
  for (const bool ewrite : {true, false}) {
    zet.SetEWrite(ewrite);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (ewrite ? "" : ", EWrite off"));
      std::fill(big.begin(), big.end(), 0x5A);
      small.fill(0x5A);
      ClearSent();
      EXPECT_FALSE(c.Run());
      EXPECT_EQ(zet.LastError(), qvmErrBadCount);
      EXPECT_EQ(st->Calls.Total(), 0);
      EXPECT_EQ(zet.LastSent(), lastSent);
      EXPECT_TRUE(AllAre(big, 0x5A));
      EXPECT_TRUE(AllAre(Bytes(small.begin(), small.end()), 0x5A));
    }
  }
}

TEST_F(ZetTest, LargestCountsMakeA255ByteFrame) {
  zet.SetEWrite(true);
  struct TCase {
    const char* Name;
    std::function<bool(std::vector<std::uint8_t>&)> Run;
    std::uint16_t Command;
    Bytes Head;
    std::size_t Count;
    bool EchoesData;
  };
  const TCase cases[] = {
      {"WriteRtc2k 246", [&](std::vector<std::uint8_t>& d) { return zet.WriteRtc2k(0x0102, d, 246); }, 0x0F81,
       {0x01, 0x02}, 246, false},
      {"WriteRtc128 247", [&](std::vector<std::uint8_t>& d) { return zet.WriteRtc128(3, d, 247); }, 0x0F82,
       {0x03}, 247, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::uint8_t> d = Range(c.Count, 7);
    Bytes data = c.Head;
    data.insert(data.end(), d.begin(), d.end());
    Queue(ZetReply(c.Command, c.EchoesData ? Range(c.Count, 9) : Bytes{}));
    ClearSent();
    EXPECT_TRUE(c.Run(d));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], ZetRequest(c.Command, data));
    EXPECT_EQ(Sent()[0].size(), 255u);
    if (c.EchoesData) {
      EXPECT_EQ(d, Range(c.Count, 9));  // copied back
    }
  }
}

// --- inner steps, observer, cancel -----------------------------------------------

TEST_F(ZetTest, InnerSteps) {
  TProbe probe;
  const std::uint8_t req[] = {1, 2, 3};
  EXPECT_FALSE(probe.SendFrame(req, 3));
  EXPECT_EQ(probe.LastError(), qvmErrNoPort);
  std::array<std::uint8_t, TqvmZetProtocol::kBufferSize> reply{};
  EXPECT_EQ(probe.ReceiveFrame(reply), 0);
  EXPECT_EQ(probe.LastError(), qvmErrNoPort);
  EXPECT_FALSE(probe.Transact(TProbe::AcceptAnyData()));
  EXPECT_EQ(probe.LastError(), qvmErrNoPort);

  // Transact fills in start, address pair and checksum; the caller the rest.
  probe.SetComPort(port.get());
  probe.SetNetAddr(0x7F);
  probe.SetPacketTimeout(50);
  std::uint8_t* data = probe.PrepareRequest(0x0F02, 2);
  data[0] = 0x00;
  data[1] = 0x0A;
  Queue(ZetReply(0x0F02, {0x10, 0x20}, 0x7F));
  ClearSent();
  EXPECT_TRUE(probe.Transact(TProbe::AcceptAnyData()));
  EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0F02, {0x00, 0x0A}, 0x7F)});
  EXPECT_EQ(Bytes(probe.ReplyData().begin(), probe.ReplyData().end()), (Bytes{0x10, 0x20}));

  // A data length the frame cannot hold is not sent.
  probe.PrepareRequest(0x0F02, 249);
  ClearSent();
  EXPECT_FALSE(probe.Transact(TProbe::AcceptAnyData()));
  EXPECT_EQ(probe.LastError(), qvmErrBadCount);
  EXPECT_EQ(st->Calls.Total(), 0);

  // ReceiveFrame alone: frame length on success.
  const Bytes frame = ZetReply(0x0000, {'a', 'b'}, 0x7F);
  // The scripted line answers only after a write.
  probe.SendFrame(req, 3);
  Queue(frame);
  EXPECT_EQ(probe.ReceiveFrame(reply), frame.size());
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + frame.size()), frame);
}

TEST_F(ZetTest, ObserverSeesRequestsAndRepliesStrayBytesIncluded) {
  std::vector<std::pair<bool, Bytes>> seen;
  zet.SetFrameObserver([&](bool sent, std::span<const std::uint8_t> b) {
    seen.emplace_back(sent, Bytes(b.begin(), b.end()));
  });
  zet.SetRepeatCount(2);
  const Bytes good = ZetReply(0x0000, {'A'});
  Bytes bad = good;
  bad[2] = 0;
  Bytes noisy = {0x00, 0x13};
  noisy.insert(noisy.end(), good.begin(), good.end());
  Queue(bad);
  Queue(noisy);
  EXPECT_EQ(zet.GetDevID(), "A");
  const Bytes req = ZetRequest(0x0000, {});
  const std::vector<std::pair<bool, Bytes>> want = {
      {true, req}, {false, Bytes(bad.begin(), bad.begin() + 3)}, {true, req}, {false, noisy}};
  EXPECT_EQ(seen, want);
}

TEST_F(ZetTest, CancelFromAnotherThreadEndsTheExchange) {
  UseSystemClock();
  zet.SetPacketTimeout(5000);
  zet.SetRepeatCount(24);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    zet.GetDevID();
    done = true;
  });
  while (Sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  zet.Cancel();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  EXPECT_EQ(Sent().size(), 1u);

  // Also during the pause after a failed attempt.
  zet.Cancel(false);
  zet.SetPacketTimeout(10);
  ClearSent();
  std::thread worker2([&] { zet.SendCmd(0x7777); });
  while (Reads() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  zet.Cancel();
  worker2.join();
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  EXPECT_LE(Sent().size(), 2u);

  // Still cancelled: nothing further is attempted.
  ClearSent();
  EXPECT_EQ(zet.GetDevID(), "");
  EXPECT_EQ(zet.LastError(), qvmErrTimeout);
  EXPECT_TRUE(Sent().empty());

  zet.Cancel(false);
  Queue(ZetReply(0x0000, {'A'}));
  EXPECT_EQ(zet.GetDevID(), "A");
}

// Whatever arrives on the line: random replies, some of them valid frames,
// into buffers of random, exact sizes (the sanitizers catch any overrun).
TEST_F(ZetTest, RandomRepliesNeverOverrun) {
  std::mt19937 rng(4242);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  zet.SetRepeatCount(1);
  zet.SetPacketTimeout(10);
  zet.SetByteTimeout(10);
  zet.SetEWrite(true);
  int successes = 0;
  // Each failure costs a 200 ms pause: few rounds, most of them good frames.
  for (int k = 0; k < 80; ++k) {
    Bytes reply;
    const unsigned shape = rng() % 6;
    if (shape == 0) {
      const std::size_t len = rng() % 300;
      for (std::size_t j = 0; j < len; ++j) reply.push_back(byte());
    } else {
      Bytes data(rng() % 3 == 0 ? rng() % 249 : rng() % 20);
      for (auto& b : data) b = byte();
      // Mostly from the address asked: another's is dropped.
      reply = ZetReply(static_cast<std::uint16_t>(rng()), data, rng() % 8 ? 1 : byte());
      if (shape == 1) reply[rng() % reply.size()] = byte();
      if (shape == 2) reply[5] = byte();
    }
    Queue(reply);
    // Mostly the count the reply carries, so that the copies run.
    const std::uint8_t count = rng() % 4 ? static_cast<std::uint8_t>(reply.size() > 7 ? reply.size() - 7 : 0)
                                         : static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> dest(rng() % 300);
    TqvmZetProtocol::TSfrTek sfr{};
    bool ok = false;
    switch (rng() % 8) {
      case 0: ok = zet.ReadRtc2k(0, dest, count); break;
      case 1: ok = zet.ReadRtc2kP(0, dest.size() >= count ? dest.data() : nullptr, count); break;
      case 2: ok = zet.WriteRtc128(0, dest, count); break;
      case 3: ok = zet.GetSfrTek(sfr); break;
      case 4: ok = !zet.GetDevID().empty() || zet.LastError() == qvmErrOk; break;
      case 5: ok = !zet.UnlockWrite().empty() || zet.LastError() == qvmErrOk; break;
      case 6: ok = zet.SendCmd(1) != 255 || zet.LastError() == qvmErrOk; break;
      case 7: ok = zet.ReadDataFlash(0, dest, count); break;
    }
    const std::uint32_t e = zet.LastError();
    EXPECT_TRUE(e <= qvmErrDataLength && e != 3 && e != qvmErrPortClosed && e != qvmErrNoPort) << e;
    EXPECT_EQ(ok, e == qvmErrOk);
    successes += ok ? 1 : 0;
    std::lock_guard l(st->Mutex);
    st->Queue.clear();
  }
  EXPECT_GT(successes, 20);  // the copies were really exercised
}

}  // namespace

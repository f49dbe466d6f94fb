// What both masters inherit from their common base, run over each of them on
// a scripted line: the property rules, the text of a request that failed to
// be written, the attempts on a vanished device and the poll count of a
// reception.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "ScriptedModbusLine.h"
#include "ScriptedZetLine.h"
#include "qvmModBusProtocol.h"
#include "qvmZetProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The Modbus master: a write of one register is its short exchange.
struct TModbusSide : TScriptedModbusLine {
  using TMaster = TqvmModBusProtocol;
  TMaster& Master() { return mb; }
  static constexpr const char* kFirstSentByte = "01 ";
  bool Exchange() { return mb.WriteRegister(1, 3); }
  Bytes ExchangeReply() { return {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}; }
  bool Read() {
    std::array<std::uint8_t, 2> d{};
    return mb.ReadRegisters(0, 1, d);
  }
};

// The meter master: the identification is its short exchange.
struct TZetSide : TScriptedZetLine {
  using TMaster = TqvmZetProtocol;
  TMaster& Master() { return zet; }
  static constexpr const char* kFirstSentByte = "55 ";
  bool Exchange() { return zet.GetDevID() == "S"; }
  Bytes ExchangeReply() { return ZetReply(0x0000, {'S'}); }
  bool Read() {
    std::array<std::uint8_t, 4> d{};
    return zet.ReadRtc2k(0, d, 4);
  }
};

template <class TSide>
class CustomProtocolTest : public ::testing::Test, protected TSide {
 protected:
  using TMaster = typename TSide::TMaster;

  void SetUp() override {
    this->UseVirtualClock();
    ASSERT_TRUE(this->OpenLine());
    this->Master().SetNetAddr(1);
  }
  // A good exchange, after which the next operation neither drains the line
  // as the first on a port opened anew nor waits for an owed reply; then the
  // request and call counts start afresh.
  void Settle() {
    this->Queue(this->ExchangeReply());
    ASSERT_TRUE(this->Exchange());
    this->ClearSent();
  }
};

using TSides = ::testing::Types<TModbusSide, TZetSide>;
TYPED_TEST_SUITE(CustomProtocolTest, TSides);

TYPED_TEST(CustomProtocolTest, PropertyWriteRules) {
  using M = typename TestFixture::TMaster;
  struct TRule {
    const char* Name;
    std::function<void(M&, std::uint32_t)> Set;
    std::function<std::uint32_t(const M&)> Get;
    std::uint32_t Written, Expected;  // from the construction value
  };
  auto pt = [](M& m, std::uint32_t v) { m.SetPacketTimeout(v); };
  auto ptg = [](const M& m) { return m.PacketTimeout(); };
  auto bt = [](M& m, std::uint32_t v) { m.SetByteTimeout(v); };
  auto btg = [](const M& m) { return m.ByteTimeout(); };
  auto na = [](M& m, std::uint32_t v) { m.SetNetAddr(static_cast<std::uint8_t>(v)); };
  auto nag = [](const M& m) { return std::uint32_t{m.NetAddr()}; };
  auto rc = [](M& m, std::uint32_t v) { m.SetRepeatCount(static_cast<std::uint8_t>(v)); };
  auto rcg = [](const M& m) { return std::uint32_t{m.RepeatCount()}; };
  auto dt = [](M& m, std::uint32_t v) { m.SetDeviceType(v); };
  auto dtg = [](const M& m) { return m.DeviceType(); };
  const TRule rules[] = {
      {"PacketTimeout 1234", pt, ptg, 1234, 1230}, {"PacketTimeout 5", pt, ptg, 5, 300},
      {"PacketTimeout 10000", pt, ptg, 10000, 300}, {"PacketTimeout 9999", pt, ptg, 9999, 9990},
      {"PacketTimeout 10", pt, ptg, 10, 10},       {"ByteTimeout 2999", bt, btg, 2999, 2990},
      {"ByteTimeout 3000", bt, btg, 3000, 40},     {"ByteTimeout 9", bt, btg, 9, 40},
      {"NetAddr 127", na, nag, 127, 127},          {"NetAddr 128", na, nag, 128, 0},
      {"NetAddr 200", na, nag, 200, 0},            {"RepeatCount 0", rc, rcg, 0, 3},
      {"RepeatCount 25", rc, rcg, 25, 3},          {"RepeatCount 24", rc, rcg, 24, 24},
      {"RepeatCount 1", rc, rcg, 1, 1},            {"DeviceType 11", dt, dtg, 11, 11},
      {"DeviceType 12", dt, dtg, 12, 0},           {"DeviceType 0xFFFFFFFF", dt, dtg, 0xFFFFFFFF, 0},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.Name);
    M m;
    r.Set(m, r.Written);
    EXPECT_EQ(r.Get(m), r.Expected);
  }
  M m;
  m.SetDeviceType(7);
  m.SetDeviceType(12);
  EXPECT_EQ(m.DeviceType(), 0u);  // stored as 0, not ignored
  m.SetNetAddr(5);
  m.SetNetAddr(128);
  EXPECT_EQ(m.NetAddr(), 5);  // an out-of-range address keeps the old one
  m.SetComPort(this->port.get());
  m.SetComPort(nullptr);
  EXPECT_EQ(m.ComPort(), this->port.get());
}

TYPED_TEST(CustomProtocolTest, FailedWriteKeepsTheTextUpToTheFailedByte) {
  this->st->WriteFails = true;
  this->Master().SetRepeatCount(1);
  EXPECT_FALSE(this->Exchange());
  EXPECT_EQ(this->Master().LastSent(), TypeParam::kFirstSentByte);
  EXPECT_EQ(this->Master().LastError(), qvmErrTimeout);  // the reception that follows decides
}

TYPED_TEST(CustomProtocolTest, VanishedDeviceEndsEachAttemptAtOnce) {
  this->Settle();
  this->st->Lost = true;
  this->Master().SetPacketTimeout(5000);
  EXPECT_FALSE(this->Read());
  EXPECT_EQ(this->Master().LastError(), qvmErrTimeout);
  EXPECT_EQ(this->Reads(), 3);  // one poll per attempt
}

// Polling: each byte is polled PacketTimeout div 10 + 1 times (first) or
// ByteTimeout div 10 + 1 times (later) before the timeout.
TYPED_TEST(CustomProtocolTest, PollCountFollowsTheTimeouts) {
  constexpr int kFirstBytePolls = static_cast<int>(TestFixture::kPacketTimeoutMs / kQvmPollStepMs) + 1;
  constexpr int kLaterBytePolls = static_cast<int>(TestFixture::kByteTimeoutMs / kQvmPollStepMs) + 1;
  this->Master().SetRepeatCount(2);
  this->Settle();
  EXPECT_FALSE(this->Exchange());
  EXPECT_EQ(this->Master().LastError(), qvmErrTimeout);
  EXPECT_EQ(this->Reads(), 2 * kFirstBytePolls);
  EXPECT_EQ(this->Sent().size(), 2u);

  // A good exchange first: the failure above makes the next operation wait
  // for silence, which polls too. Then a reply that stops after two bytes.
  this->Master().SetRepeatCount(1);
  this->Settle();
  const Bytes reply = this->ExchangeReply();
  this->Queue({reply[0], reply[1]});
  EXPECT_FALSE(this->Exchange());
  EXPECT_EQ(this->Master().LastError(), qvmErrTimeout);
  EXPECT_EQ(this->Reads(), 2 + kLaterBytePolls);
}

}  // namespace

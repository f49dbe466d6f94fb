// The Modbus RTU master against a scripted line: exact request bytes, reply
// handling, attempts, error codes and property rules.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QvMComPort.h"
#include "QvmUtils.h"
#include "ScriptedComPortBackend.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the Modbus CRC, low byte first.
Bytes WithCrc(Bytes b) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, b);
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

class ModbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<TScriptedComPortBackend>();
    st = backend->State();
    port = std::make_unique<TqvmComPort>(std::move(backend));
    ASSERT_TRUE(port->Open());
    mb.SetComPort(port.get());
    mb.SetNetAddr(1);
    mb.SetPacketTimeout(50);
    mb.SetByteTimeout(20);
  }
  void Queue(const Bytes& reply, int firstDelayMs = 0, int gapMs = 0) {
    std::lock_guard l(st->Mutex);
    st->Queue.push_back({reply, firstDelayMs, gapMs});
  }
  // Requests actually written (purges with nothing written after them left out).
  std::vector<Bytes> Sent() {
    std::lock_guard l(st->Mutex);
    std::vector<Bytes> out;
    for (const auto& r : st->Requests)
      if (!r.empty()) out.push_back(r);
    return out;
  }
  int Purges() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Purge;
  }

  std::shared_ptr<TScriptedComPortBackend::TState> st;
  std::unique_ptr<TqvmComPort> port;
  TqvmModBusProtocol mb;
};

// One operation of the component, run with fixed arguments.
struct TOp {
  const char* Name;
  std::function<bool(TqvmModBusProtocol&)> Run;
  Bytes Request;    // what it sends at address 1
  Bytes GoodReply;  // a valid reply of its own function
};

std::array<std::uint8_t, 256> gDest{};

std::vector<TOp> Ops() {
  Bytes archive = {0x01, 0x41, 0x80};
  for (int k = 0; k < 128; ++k) archive.push_back(static_cast<std::uint8_t>(k));
  return {
      {"ReadRegisters", [](TqvmModBusProtocol& m) { return m.ReadRegisters(0, 10, gDest); },
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
       {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32}},
      {"ReadArchive", [](TqvmModBusProtocol& m) { return m.ReadArchive(5, 1, gDest); },
       WithCrc({0x01, 0x41, 0x00, 0x05, 0x00, 0x01}), WithCrc(archive)},
      {"WriteRegister", [](TqvmModBusProtocol& m) { return m.WriteRegister(1, 3); },
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B},
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
      {"WriteRegisters",
       [](TqvmModBusProtocol& m) {
         const std::uint8_t d[] = {0x00, 0x0A, 0x01, 0x02};
         m.SetEWrite(true);
         return m.WriteRegisters(1, 2, d);
       },
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x92, 0x30},
       WithCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02})},
      {"GetDevID", [](TqvmModBusProtocol& m) { return !m.GetDevID().empty(); },
       {0x01, 0x11, 0xC0, 0x2C},
       {0x01, 0x11, 0x06, 0x05, 0x41, 0x0D, 0x42, 0x43, 0x44, 0x0E, 0x41}},
  };
}

// Every operation: exact request, one attempt, success on its own reply.
TEST_F(ModbusTest, EachOperationSendsItsFrameAndAcceptsItsReply) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    {
      std::lock_guard l(st->Mutex);
      st->Requests.clear();
    }
    Queue(op.GoodReply);
    EXPECT_TRUE(op.Run(mb));
    EXPECT_EQ(mb.LastError(), qvmErrOk);
    EXPECT_EQ(mb.LastException(), 0);
    EXPECT_EQ(Sent(), std::vector<Bytes>{op.Request});
  }
}

TEST_F(ModbusTest, ReadRegistersCopiesTheBytesTheReplyCarries) {
  Queue({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32});
  std::array<std::uint8_t, 20> d;
  d.fill(0xEE);
  ASSERT_TRUE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(mb.LastSent(), "01 03 00 00 00 0A C5 CD ");
  EXPECT_EQ((Bytes(d.begin(), d.begin() + 5)), (Bytes{0x00, 0x01, 0x00, 0x02, 0xEE}));
}

TEST_F(ModbusTest, GetDevIdKeepsBytesAbove20) {
  Queue({0x01, 0x11, 0x06, 0x05, 0x41, 0x0D, 0x42, 0x43, 0x44, 0x0E, 0x41});
  EXPECT_EQ(mb.GetDevID(), "ABCD");
  EXPECT_EQ(mb.LastError(), qvmErrOk);
}

// An exception reply passes reception, fails the operation with 4 and ends the
// exchange after its first attempt.
TEST_F(ModbusTest, ExceptionReplyFailsEveryOperationWithCode4) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    const int before = static_cast<int>(Sent().size());
    Queue(WithCrc({0x01, static_cast<std::uint8_t>(op.Request[1] | 0x80), 0x02}));
    EXPECT_FALSE(op.Run(mb));
    EXPECT_EQ(mb.LastError(), qvmErrBadFunction);
    EXPECT_EQ(mb.LastException(), 2);
    EXPECT_EQ(static_cast<int>(Sent().size()) - before, 1);
  }
}

TEST_F(ModbusTest, SilentLineGivesTimeoutAfterAllAttempts) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    TqvmModBusProtocol fresh;  // first call of a new component: still 2, not 4
    fresh.SetComPort(port.get());
    fresh.SetNetAddr(1);
    fresh.SetPacketTimeout(20);
    const int before = static_cast<int>(Sent().size());
    EXPECT_FALSE(op.Run(fresh));
    EXPECT_EQ(fresh.LastError(), qvmErrTimeout);
    EXPECT_EQ(static_cast<int>(Sent().size()) - before, 3);
  }
}

TEST_F(ModbusTest, SwappedCrcGivesCode5AfterEveryAttemptResent) {
  const Bytes bad = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x32, 0x2A};
  for (int k = 0; k < 4; ++k) Queue(bad);
  mb.SetRepeatCount(4);
  const int purges = Purges();
  std::array<std::uint8_t, 8> d{};
  EXPECT_FALSE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(mb.LastError(), qvmErrCrc);
  EXPECT_EQ(Purges() - purges, 4);
  const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(Sent(), std::vector<Bytes>(4, req));
  EXPECT_EQ(d, (std::array<std::uint8_t, 8>{}));  // destination untouched
}

}  // namespace

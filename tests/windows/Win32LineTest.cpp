// The Win32 backend on real COM ports, run under wine by line_peers.py, which
// puts the Linux instrument simulator behind one COM port (QVM_TEST_SIM_COM,
// an instrument tdal2 at address 1 with its values frozen) and a line that
// takes no byte behind another (QVM_TEST_STALLED_COM: a pseudo-terminal with
// its output suspended). Both are pseudo-terminals linked into the wine
// prefix's dosdevices folder.
//
// Wine does not enforce the exclusive opening of a COM port that Windows'
// serial drivers do (a second CreateFileA of an open port succeeds there), so
// "port in use" is not tested here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ComPortFactory.h"
#include "QvMComPort.h"
#include "QvmCp1251.h"
#include "QvmUtils.h"
#include "SerialTestSupport.h"
#include "TestFrames.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t EnvPort(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::uint8_t>(std::atoi(v)) : 0;
}

// Reads bytes until Count have come or TimeoutMs pass.
Bytes ReadReply(TqvmComPort& port, std::size_t count, int timeoutMs) {
  Bytes got;
  const auto t0 = TClock::now();
  while (got.size() < count && MsSince(t0) < timeoutMs) {
    std::uint8_t b = 0;
    if (port.ReadByte(b))
      got.push_back(b);
    else
      QvmUtils::Delay(2);
  }
  return got;
}

bool WriteAll(TqvmComPort& port, const Bytes& frame) {
  for (const std::uint8_t b : frame)
    if (!port.WriteByte(b)) return false;
  return true;
}

const Bytes kReadRequest = WithCrc({1, 3, 0, 0, 0, 2});  // two registers from 0

class SimLine : public ::testing::Test {
 protected:
  void SetUp() override {
    Com = EnvPort("QVM_TEST_SIM_COM");
    if (Com == 0) GTEST_SKIP() << "QVM_TEST_SIM_COM not set: run through line_peers.py";
    Port.SetComPort(Com);
  }
  void TearDown() override { Port.Close(); }
  std::uint8_t Com = 0;
  TqvmComPort Port;
};

TEST_F(SimLine, OpensTheNumberedPort) {
  EXPECT_EQ(Port.DeviceName(), "\\\\.\\COM" + std::to_string(Com));
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  EXPECT_TRUE(Port.Opened());
  EXPECT_NE(Port.Handle(), kInvalidComHandle);
  const TComHandle h = Port.Handle();
  Port.Close();
  EXPECT_FALSE(Port.Opened());
  EXPECT_EQ(Port.Handle(), h);  // the old handle stays after Close
  ASSERT_TRUE(Port.Open()) << "the port is free again after Close: " << Port.LastOsError();
}

// A port given by its device name rather than its number.
TEST_F(SimLine, OpensTheDeviceByName) {
  const std::string device = "\\\\.\\COM" + std::to_string(Com);
  TqvmComPort port(CreateSystemComPortBackend(device));
  EXPECT_EQ(port.DeviceName(), device);
  ASSERT_TRUE(port.Open()) << port.LastOsError();
  ASSERT_TRUE(WriteAll(port, kReadRequest));
  EXPECT_EQ(ReadReply(port, 9, 3000).size(), 9u);
}

TEST_F(SimLine, RawRequestGetsTheWholeReplyAndEmptyReadsReturnAtOnce) {
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  std::uint8_t b = 0;
  EXPECT_FALSE(Port.ReadByte(b));  // nothing has come
  ASSERT_TRUE(WriteAll(Port, kReadRequest));
  const Bytes reply = ReadReply(Port, 9, 3000);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[1], 3);
  EXPECT_EQ(reply[2], 4);
  EXPECT_EQ(reply, WithCrc(Bytes(reply.begin(), reply.end() - 2)));
  EXPECT_FALSE(Port.ReadByte(b));  // the reply is all there was

  // The same request handed over as one frame.
  std::size_t accepted = 0;
  ASSERT_TRUE(Port.WriteFrame(kReadRequest, &accepted));
  EXPECT_EQ(accepted, kReadRequest.size());
  EXPECT_EQ(ReadReply(Port, 9, 3000), reply);
}

TEST_F(SimLine, PurgeDropsTheUnreadReply) {
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  ASSERT_TRUE(WriteAll(Port, kReadRequest));
  ASSERT_EQ(ReadReply(Port, 1, 3000).size(), 1u);
  QvmUtils::Delay(300);  // the other eight bytes follow within a few milliseconds
  Port.Purge();
  std::uint8_t b = 0;
  EXPECT_FALSE(Port.ReadByte(b));
  // The line is in step again: the next exchange is whole.
  ASSERT_TRUE(WriteAll(Port, kReadRequest));
  const Bytes reply = ReadReply(Port, 9, 3000);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply, WithCrc(Bytes(reply.begin(), reply.end() - 2)));
}

TEST_F(SimLine, RefusedBaudRateFailsOpen) {
  Port.SetBaudRate(12345);
  EXPECT_FALSE(Port.Open());
  EXPECT_FALSE(Port.Opened());
  EXPECT_EQ(Port.Handle(), kInvalidComHandle);
  EXPECT_NE(Port.LastOsError().find("12345"), std::string::npos) << Port.LastOsError();
  // The failed open left nothing behind.
  Port.SetBaudRate(19200);
  EXPECT_TRUE(Port.Open()) << Port.LastOsError();
}

// The Modbus master on the Win32 port: a write, the value read back, the
// identification.
TEST_F(SimLine, ModbusMasterExchanges) {
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  TqvmModBusProtocol mb;
  mb.SetComPort(&Port);
  mb.SetNetAddr(1);
  ASSERT_TRUE(mb.WriteRegister(10, 0xA55A)) << "LastError " << mb.LastError();
  std::uint8_t data[2] = {};
  ASSERT_TRUE(mb.ReadRegisters(10, 1, data)) << "LastError " << mb.LastError();
  EXPECT_EQ(data[0], 0xA5);
  EXPECT_EQ(data[1], 0x5A);
  const std::string id = QvmCp1251::ToUtf8(mb.GetDevID());
  EXPECT_EQ(mb.LastError(), 0u);
  EXPECT_EQ(id.rfind("TDAL2 ", 0), 0u) << id;

  mb.SetNetAddr(9);  // no instrument there
  mb.SetPacketTimeout(100);
  mb.SetRepeatCount(1);
  EXPECT_FALSE(mb.ReadRegisters(0, 1, data));
  EXPECT_EQ(mb.LastError(), 2u);
}

// The receive thread reads the reply and hands each byte, then the end of the
// burst, to the owner's thread, all with one tick.
TEST_F(SimLine, ReceiveThreadReportsTheReplyThenTheBurstEnd) {
  TOwnerQueue owner;
  TEventLog log;
  Port.SetReceiveInThread(true);
  Port.SetDispatcher(owner.Dispatcher());
  log.Attach(Port);
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  std::uint8_t b = 0;
  EXPECT_FALSE(Port.ReadByte(b));  // the thread owns the input
  ASSERT_TRUE(WriteAll(Port, kReadRequest));
  auto burstEnded = [&] {
    const auto events = log.Events();
    std::size_t bytes = 0;
    for (const auto& e : events) {
      if (e.IsByte)
        ++bytes;
      else if (bytes >= 9)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(owner.PumpUntil(burstEnded, 5000)) << log.Count(true) << " bytes";
  Port.Close();

  const auto events = log.Events();
  Bytes reply;
  std::uint32_t tick = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.Thread, std::this_thread::get_id());
    if (!e.IsByte) continue;
    if (reply.empty()) tick = e.Tick;
    EXPECT_EQ(e.Tick, tick);
    reply.push_back(e.Byte);
  }
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply, WithCrc(Bytes(reply.begin(), reply.end() - 2)));
  bool burstEnd = false;
  for (const auto& e : events) burstEnd |= !e.IsByte && e.Tick == tick;
  EXPECT_TRUE(burstEnd) << "a timeout event with the bytes' tick";
}

// A line that takes nothing: each write gives up after about a second, its
// pending I/O cancelled, and the port still closes.
TEST(StalledLine, WriteGivesUpInsteadOfHanging) {
  const std::uint8_t com = EnvPort("QVM_TEST_STALLED_COM");
  if (com == 0) GTEST_SKIP() << "QVM_TEST_STALLED_COM not set: run through line_peers.py";
  TqvmComPort port;
  port.SetComPort(com);
  ASSERT_TRUE(port.Open()) << port.LastOsError();
  long long slowest = 0;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = TClock::now();
    EXPECT_FALSE(port.WriteByte(0x55));
    slowest = std::max(slowest, MsSince(t0));
  }
  const Bytes frame = WithCrc({1, 3, 0, 0, 0, 2});
  std::size_t accepted = 99;
  const auto t0 = TClock::now();
  EXPECT_FALSE(port.WriteFrame(frame, &accepted));
  EXPECT_EQ(accepted, 0u);
  slowest = std::max(slowest, MsSince(t0));
  std::printf("[ figures  ] a write on the stalled line gave up after %lld ms at most\n", slowest);
  EXPECT_FALSE(port.DeviceLost());  // stalled, not gone
  port.Purge();
  port.Close();
  EXPECT_FALSE(port.Opened());
}

}  // namespace

// The Modbus RTU master against a libmodbus server over real pseudo-terminals.
// Two pty pairs joined by a relay thread give two device paths: the server
// opens one, our port (through a temporary port map) the other.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ComPortFactory.h"
#include "PtyPair.h"
#include "QvMComPort.h"
#include "TempPortMap.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kComPort = 7;
constexpr std::uint8_t kSlave = 1;
constexpr std::uint32_t kPacketTimeoutMs = 2000, kByteTimeoutMs = 1000;

class ModbusPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(A.Ok());
    ASSERT_TRUE(B.Ok());
    ASSERT_EQ(::pipe(Wake), 0);
    Relay = std::thread([this] { RunRelay(); });

    // Port map: COM7 is our end of the line.
    ASSERT_TRUE(Map.Map(kComPort, B.SlavePath));

    ASSERT_TRUE(Server.Start({QVM_MODBUS_PEER, A.SlavePath, std::to_string(kSlave)}));
    ASSERT_EQ(ReadLine(3000), "ready") << Server.StdErr;

    port = std::make_unique<TqvmComPort>();
    port->SetComPort(kComPort);
    ASSERT_TRUE(port->Open()) << port->DeviceName() << ": " << port->LastOsError();
    mb.SetComPort(port.get());
    mb.SetNetAddr(kSlave);
    // Long timeouts: a reply costs no more with them, and a server held up by
    // a busy machine still makes them.
    mb.SetPacketTimeout(kPacketTimeoutMs);
    mb.SetByteTimeout(kByteTimeoutMs);
  }

  void TearDown() override {
    if (port) port->Close();
    // The server looks at its stop flag between requests; give it a while.
    Server.Stop(SIGTERM, 2000);
    if (std::getenv("QVM_PEER_DEBUG"))
      for (std::string l; !(l = ReadLine(50)).empty();) std::fprintf(stderr, "peer: %s\n", l.c_str());
    if (Relay.joinable()) {
      const char c = 'x';
      (void)!::write(Wake[1], &c, 1);
      Relay.join();
    }
    ::close(Wake[0]);
    ::close(Wake[1]);
  }

  // One line of the server's output, or "" when none comes within TimeoutMs.
  std::string ReadLine(int timeoutMs = 10000) { return Server.ReadLine(timeoutMs); }

  void RunRelay() {
    std::array<pollfd, 3> p = {pollfd{A.Master.Fd, POLLIN, 0}, pollfd{B.Master.Fd, POLLIN, 0},
                               pollfd{Wake[0], POLLIN, 0}};
    std::array<std::uint8_t, 512> buf;
    for (;;) {
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(p[side].fd, buf.data(), buf.size());
        if (n <= 0) continue;
        (side == 0 ? B : A).Write(Bytes(buf.begin(), buf.begin() + n));
      }
    }
  }

  TTempPortMap Map;
  TPtyPair A{true}, B{true};
  int Wake[2] = {-1, -1};
  std::thread Relay;
  TChildProcess Server;
  std::unique_ptr<TqvmComPort> port;
  TqvmModBusProtocol mb;
};

TEST_F(ModbusPeerTest, ReadsRegisters) {
  std::array<std::uint8_t, 8> d{};
  ASSERT_TRUE(mb.ReadRegisters(3, 4, d)) << mb.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 8>{0x10, 0x03, 0x10, 0x04, 0x10, 0x05, 0x10, 0x06}));

  // The longest read: 125 registers, a 255-byte reply.
  std::vector<std::uint8_t> all(250);
  ASSERT_TRUE(mb.ReadRegisters(0, 125, all)) << mb.LastError();
  EXPECT_EQ(all[0], 0x10);
  EXPECT_EQ(all[249], 124);
}

TEST_F(ModbusPeerTest, WritesAreSeenByThePeerAndReadBack) {
  ASSERT_TRUE(mb.WriteRegister(10, 0xBEEF)) << mb.LastError();
  EXPECT_EQ(ReadLine(), "W 10 BEEF");

  mb.SetEWrite(true);
  const std::uint8_t two[] = {0x12, 0x34, 0x56, 0x78};
  ASSERT_TRUE(mb.WriteRegisters(20, 2, two)) << mb.LastError();
  EXPECT_EQ(ReadLine(), "W 20 1234");
  EXPECT_EQ(ReadLine(), "W 21 5678");

  // The largest request: 123 registers in a 255-byte frame.
  std::vector<std::uint8_t> many(246);
  for (std::size_t k = 0; k < many.size(); k += 2) {
    many[k] = 0xA0;
    many[k + 1] = static_cast<std::uint8_t>(k / 2);
  }
  ASSERT_TRUE(mb.WriteRegisters(50, 123, many)) << mb.LastError();
  for (int k = 0; k < 123; ++k) {
    char want[16];
    std::snprintf(want, sizeof want, "W %d A0%02X", 50 + k, k);
    ASSERT_EQ(ReadLine(), want);
  }

  std::array<std::uint8_t, 6> d{};
  ASSERT_TRUE(mb.ReadRegisters(20, 3, d));
  EXPECT_EQ(d, (std::array<std::uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x10, 0x16}));
  ASSERT_TRUE(mb.ReadRegisters(10, 1, std::span(d).first(2)));
  EXPECT_EQ(d[0], 0xBE);
  EXPECT_EQ(d[1], 0xEF);
}

TEST_F(ModbusPeerTest, IllegalAddressGivesCode4WithTheExceptionCode) {
  mb.SetEWrite(true);
  const std::uint8_t data[] = {0, 1, 0, 2};
  std::array<std::uint8_t, 4> d{};
  struct TCase {
    const char* Name;
    std::function<bool()> Run;
  };
  const TCase cases[] = {
      {"read", [&] { return mb.ReadRegisters(200, 1, d); }},
      {"write one", [&] { return mb.WriteRegister(250, 1); }},
      {"write several across the end", [&] { return mb.WriteRegisters(199, 2, data); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(c.Run());
    EXPECT_EQ(mb.LastError(), qvmErrBadFunction);
    EXPECT_EQ(mb.LastException(), 2);
  }
  EXPECT_EQ(ReadLine(100), "");  // nothing was written
}

TEST_F(ModbusPeerTest, RepliesTheMasterCannotUse) {
  mb.SetRepeatCount(1);
  mb.SetPacketTimeout(100);
  mb.SetByteTimeout(50);
  // The standard function-17 layout carries a byte count where the
  // instruments carry a text length: read as a reply that never completes.
  EXPECT_EQ(mb.GetDevID(), "");
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  // The line still works afterwards: once the reply owed for the
  // identification can no longer come, a read with the fixture's timeouts.
  mb.AwaitOwedReplies();
  EXPECT_FALSE(mb.OwesReplies());
  mb.SetPacketTimeout(kPacketTimeoutMs);
  mb.SetByteTimeout(kByteTimeoutMs);
  std::array<std::uint8_t, 2> d{};
  EXPECT_TRUE(mb.ReadRegisters(1, 1, d)) << mb.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0x10, 0x01}));
  // Another address: the server stays silent. (This libmodbus server then
  // takes the next frame on the line for that device's answer, so this case
  // comes last.)
  mb.SetPacketTimeout(100);
  mb.SetByteTimeout(50);
  mb.SetNetAddr(2);
  EXPECT_FALSE(mb.WriteRegister(1, 1));
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
}

}  // namespace

// The same libmodbus server as a Modbus TCP server, reached through the
// Modbus TCP line: reads, a write it sees, clients one after another.
TEST(ModbusTcpPeerTest, ReadsAndWritesOverModbusTcp) {
  TChildProcess server;
  ASSERT_TRUE(server.Start({QVM_MODBUS_PEER, "tcp", std::to_string(kSlave)}));
  const std::string ready = server.ReadLine(3000);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << server.StdErr;
  const std::string url = "modbus-tcp://127.0.0.1:" + ready.substr(6);
  for (int client = 0; client < 2; ++client) {
    SCOPED_TRACE(client);
    TqvmComPort port(CreateSystemComPortBackend(url));
    ASSERT_TRUE(port.Open()) << port.LastOsError();
    TqvmModBusProtocol mb;
    mb.SetComPort(&port);
    mb.SetNetAddr(kSlave);
    mb.SetPacketTimeout(500);
    mb.SetByteTimeout(100);
    std::vector<std::uint8_t> all(250);
    ASSERT_TRUE(mb.ReadRegisters(0, 125, all)) << mb.LastError();
    EXPECT_EQ(all[0], 0x10);
    EXPECT_EQ(all[249], 124);
    ASSERT_TRUE(mb.WriteRegister(7, static_cast<std::uint16_t>(0xA5A0 + client))) << mb.LastError();
    EXPECT_EQ(server.ReadLine(2000), "W 7 A5A" + std::to_string(client));
    port.Close();
  }
  server.Stop(SIGTERM, 2000);
}

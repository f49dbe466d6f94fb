// Network lines: the URLs, the MBAP and Telnet framing byte for byte, and
// the backend against a scripted TCP peer on the loopback interface:
// one send per frame, a dropped connection and the reconnect, the failures
// of connecting, a Modbus TCP reply with a stale transaction id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ComPortFactory.h"
#include "LoopbackServer.h"
#include "MbapCodec.h"
#include "NetworkLine.h"
#include "QvMComPort.h"
#include "QvmPortMap.h"
#include "QvmTcpSocket.h"
#include "QvmUtils.h"
#include "TelnetComPortCodec.h"
#include "TempPortMap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace QvmTelnet;

Bytes WithCrc(Bytes frame) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Bytes Drain(std::deque<std::uint8_t>& q) {
  Bytes out(q.begin(), q.end());
  q.clear();
  return out;
}

// CharBits counts a start bit, eight data bits, one parity bit unless parity is none, and the stop
// bits; unset parity and stop bits count as none and one. So 8N1 gives 1+8+0+1 = 10 bits, 8E1
// gives 11, 8O2 gives 12 and 8N2 gives 11.
TEST(LineSettings, CharacterBitsAndNames) {
  struct Case {
    std::optional<TComParity> Parity;
    std::optional<std::uint8_t> Stop;
    std::uint32_t Bits;
    const char* Text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 10, "8N1"}, {TComParity::Even, 1, 11, "8E1"}, {TComParity::Odd, 2, 12, "8O2"},
      {TComParity::None, 2, 11, "8N2"},
  };
  for (const Case& c : cases) {
    TComLineSettings line(9600);
    line.Parity = c.Parity;
    line.StopBits = c.Stop;
    EXPECT_EQ(line.CharBits(), c.Bits) << c.Text;
    // CharTimeUs rounds up: 10 bits at 9600 baud is 10,000,000 / 9600 ≈ 1041.7 µs, and adding 9599
    // before dividing gives 1042.
    EXPECT_EQ(line.CharTimeUs(), (c.Bits * 1'000'000 + 9599) / 9600) << c.Text;
    EXPECT_EQ(ComFramingText(line), c.Text);
    // The text must parse back to settings with the same character length, so ComFramingText and
    // ParseComFraming agree.
    const auto back = ParseComFraming(c.Text);
    ASSERT_TRUE(back) << c.Text;
    EXPECT_EQ(back->CharBits(), c.Bits);
  }
  // Each is refused: empty text, data bits other than 8, an unknown parity letter, three stop
  // bits, no stop bits, and two stop digits.
  for (const char* bad : {"", "7N1", "8X1", "8N3", "8N", "8N11"}) EXPECT_FALSE(ParseComFraming(bad)) << bad;
  // Parity is accepted as an upper-case word, a single lower-case letter or a lower-case word;
  // mark parity and empty text are refused.
  EXPECT_EQ(ParseComParity("EVEN"), TComParity::Even);
  EXPECT_EQ(ParseComParity("o"), TComParity::Odd);
  EXPECT_EQ(ParseComParity("none"), TComParity::None);
  EXPECT_FALSE(ParseComParity("mark"));
  EXPECT_FALSE(ParseComParity(""));
}

TEST(NetworkLineUrl, ParsesEachKindAndRefusesMalformed) {
  struct Case {
    const char* Text;
    bool Ok;
    TComLineKind Kind;
    const char* Host;
    std::uint16_t Port;
  };
  const Case cases[] = {
      {"tcp://10.0.0.5:4001", true, TComLineKind::RawTcp, "10.0.0.5", 4001},
      {"rfc2217://server.local:2217", true, TComLineKind::Rfc2217, "server.local", 2217},
      {"modbus-tcp://gw", true, TComLineKind::ModbusTcp, "gw", 502},
      {"modbus-tcp://[::1]:1502/", true, TComLineKind::ModbusTcp, "::1", 1502},
      {"modbus-tcp://[::1]", true, TComLineKind::ModbusTcp, "::1", 502},
      {"tcp://host", false, TComLineKind::RawTcp, "", 0},
      {"tcp://host:", false, TComLineKind::RawTcp, "", 0},
      {"tcp://host:0", false, TComLineKind::RawTcp, "", 0},
      {"tcp://host:65536", false, TComLineKind::RawTcp, "", 0},
      {"tcp://host:+12", false, TComLineKind::RawTcp, "", 0},
      {"tcp://:502", false, TComLineKind::RawTcp, "", 0},
      {"tcp://", false, TComLineKind::RawTcp, "", 0},
      {"rfc2217://[::1:2217", false, TComLineKind::RawTcp, "", 0},
      {"modbus-tcp://user@gw", false, TComLineKind::RawTcp, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // Even a malformed URL is recognised as a network line by its scheme, so it gets a parse error
    // instead of being taken as a device path.
    EXPECT_TRUE(IsNetworkLine(c.Text));
    std::string error;
    const auto line = ParseNetworkLine(c.Text, &error);
    ASSERT_EQ(line.has_value(), c.Ok) << error;
    if (!c.Ok) {
      // rfind at position 0 checks that the error text begins with the URL it refuses.
      EXPECT_EQ(error.rfind(c.Text, 0), 0u) << error;
      continue;
    }
    EXPECT_EQ(line->Kind, c.Kind);
    EXPECT_EQ(line->Host, c.Host);
    EXPECT_EQ(line->Port, c.Port);
  }
  // The scheme must match exactly, in lower case, and be followed by "://"; device paths and empty
  // text are not network lines.
  for (const char* device : {"/dev/ttyUSB0", "COM3", "tcp:/x:1", "TCP://x:1", ""}) EXPECT_FALSE(IsNetworkLine(device));
}

// The MBAP header holds a big-endian transaction id starting at 1, protocol id 0, and a length
// counting the unit id plus the PDU. The first frame has address 0x11 plus 5 PDU bytes, so its
// length is 6. The CRC is dropped, and the RTU address becomes the unit id.
TEST(Mbap, RequestsCarryIncreasingIdsAndTheAddressAsUnit) {
  TMbapCodec codec;
  const Bytes rtu = WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
  EXPECT_EQ(codec.Request(rtu.data(), rtu.size()),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
  const Bytes report = WithCrc({0x05, 0x11});
  EXPECT_EQ(codec.Request(report.data(), report.size()), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x05, 0x11}));
  EXPECT_EQ(codec.LastTransaction(), 2);
  // Not a request: too short, a bad CRC, longer than an MBAP frame holds.
  Bytes badCrc = rtu;
  // Flipping one bit of the CRC's high byte makes the check fail.
  badCrc.back() ^= 1;
  EXPECT_TRUE(codec.Request(badCrc.data(), badCrc.size()).empty());
  // Three bytes cannot hold an address, a function code and a CRC.
  EXPECT_TRUE(codec.Request(rtu.data(), 3).empty());
  // The frame has one address byte and 259 bytes of 0x10, then a valid CRC: 260 bytes of unit and
  // PDU, which the codec refuses.
  Bytes huge(1, 0x01);
  huge.resize(260, 0x10);
  huge = WithCrc(huge);
  EXPECT_TRUE(codec.Request(huge.data(), huge.size()).empty());
  // Refused frames use no transaction id, so the last id is still 2.
  EXPECT_EQ(codec.LastTransaction(), 2);
}

// Only the latest request's id, 2, is awaited. Feed returns true for a well-formed reply with
// another id but emits nothing, and counts it in Stale.
TEST(Mbap, ReplyBecomesTheRtuFrameAndAStaleOneIsDropped) {
  TMbapCodec codec;
  const Bytes rtu = WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x01});
  codec.Request(rtu.data(), rtu.size());
  codec.Request(rtu.data(), rtu.size());  // transaction 2 is the one awaited
  std::deque<std::uint8_t> out;
  const Bytes stale{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x02, 0xDE, 0xAD};
  const Bytes fresh{0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x02, 0x12, 0x34};
  ASSERT_TRUE(codec.Feed(stale.data(), stale.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(codec.Stale(), 1u);
  // The fresh reply in pieces, split inside the header and inside the PDU.
  ASSERT_TRUE(codec.Feed(fresh.data(), 3, out));
  ASSERT_TRUE(codec.Feed(fresh.data() + 3, 6, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(codec.Feed(fresh.data() + 9, fresh.size() - 9, out));
  // The reply comes out as unit id plus PDU, with a freshly computed CRC appended.
  EXPECT_EQ(Drain(out), WithCrc({0x11, 0x03, 0x02, 0x12, 0x34}));
  // The same reply again is no reply to anything.
  ASSERT_TRUE(codec.Feed(fresh.data(), fresh.size(), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(codec.Stale(), 2u);
}

// Each stream breaks the MBAP framing: a protocol id other than 0, a length of 1 with no function
// code, and a big-endian length of 256. Feed returns false and copies the bytes to the output
// unchanged.
TEST(Mbap, StreamThatIsNoMbapIsHandedOnAsGarbage) {
  struct Case {
    Bytes Data;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x01, 0x03, 0x00}},  // protocol 1
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}},              // length 1
      {{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01}},              // length 256
  };
  for (const Case& c : cases) {
    TMbapCodec codec;
    const Bytes rtu = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    codec.Request(rtu.data(), rtu.size());
    std::deque<std::uint8_t> out;
    EXPECT_FALSE(codec.Feed(c.Data.data(), c.Data.size(), out));
    EXPECT_EQ(Drain(out), c.Data);
  }
}

// The greeting offers the RFC 2217 COM-PORT option (44), and both offers and asks for binary (0)
// and suppress-go-ahead (3). The settings go out as baud rate (1, four big-endian bytes, 19200 =
// 0x4B00), data size (2), parity (3, even = 3), stop size (4) and a purge of both buffers (12,
// value 3).
TEST(Telnet, SettingsGoAsComPortSubnegotiationsWithIacEscaped) {
  TTelnetComPortCodec codec;
  EXPECT_EQ(codec.Greeting(), (Bytes{kIac, kWill, 44, kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3}));
  TComLineSettings line(19200);
  line.Parity = TComParity::Even;
  line.StopBits = 2;
  EXPECT_EQ(codec.LineSettings(line),
            (Bytes{kIac, kSb, 44, 1, 0x00, 0x00, 0x4B, 0x00, kIac, kSe,  // 19200
                   kIac, kSb, 44, 2, 8, kIac, kSe,                        // 8 data bits
                   kIac, kSb, 44, 3, 3, kIac, kSe,                        // even
                   kIac, kSb, 44, 4, 2, kIac, kSe,                        // 2 stop bits
                   kIac, kSb, 44, 12, 3, kIac, kSe}));                    // purge both
  // A rate with a 0xFF byte in it has that byte doubled.
  TComLineSettings odd(0x0000FF00);
  odd.Parity = TComParity::Odd;
  const Bytes s = codec.LineSettings(odd);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 11), (Bytes{kIac, kSb, 44, 1, 0x00, 0x00, 0xFF, 0xFF, 0x00, kIac, kSe}));
  EXPECT_EQ(Bytes(s.begin() + 18, s.begin() + 25), (Bytes{kIac, kSb, 44, 3, 2, kIac, kSe}));
  // Each 0xFF data byte is doubled: three of them turn 5 bytes into 8.
  const Bytes data{0x01, 0xFF, 0x03, 0xFF, 0xFF};
  EXPECT_EQ(TTelnetComPortCodec::EscapeData(data.data(), data.size()),
            (Bytes{0x01, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Data is separated from Telnet commands. Options never offered are refused with WONT or DONT, and
// requests matching what the greeting already arranged get no answer. DONT binary is answered
// once, subnegotiations from the server are dropped, and a NOP vanishes.
TEST(Telnet, ServerBytesAreUnescapedAndItsRequestsAnsweredOnce) {
  struct Case {
    const char* Name;
    Bytes In;
    Bytes Data;
    Bytes Reply;
  };
  const Case cases[] = {
      {"data with IAC IAC", {0x01, kIac, kIac, 0x02}, {0x01, 0xFF, 0x02}, {}},
      {"DO COM-PORT already offered", {kIac, kDo, 44, 0x05}, {0x05}, {}},
      {"DO terminal type refused", {kIac, kDo, 24}, {}, {kIac, kWont, 24}},
      {"WILL echo refused", {kIac, kWill, 1}, {}, {kIac, kDont, 1}},
      {"WILL binary already asked", {kIac, kWill, 0}, {}, {}},
      {"DONT binary withdrawn once", {kIac, kDont, 0, kIac, kDont, 0}, {}, {kIac, kWont, 0}},
      {"notification ignored", {0x07, kIac, kSb, 44, 107, 0x30, kIac, kSe, 0x08}, {0x07, 0x08}, {}},
      {"NOP ignored", {kIac, 0xF1, 0x09}, {0x09}, {}},
      {"IAC IAC inside a notification", {kIac, kSb, 44, 106, kIac, kIac, kIac, kSe, 0x0A}, {0x0A}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTelnetComPortCodec codec;
    // The greeting is sent first because the expected answers depend on the options it offered and
    // asked for.
    codec.Greeting();
    std::deque<std::uint8_t> out;
    Bytes reply;
    codec.Feed(c.In.data(), c.In.size(), out, reply);
    EXPECT_EQ(Drain(out), c.Data);
    EXPECT_EQ(reply, c.Reply);
  }
  // The server's answer to the rate is kept; an endless subnegotiation stays bounded.
  TTelnetComPortCodec codec;
  std::deque<std::uint8_t> out;
  Bytes reply;
  // Server code 101 answers the baud-rate setting; its value 0x00002580 is 9600, which the codec
  // keeps.
  const Bytes rate{kIac, kSb, 44, 101, 0x00, 0x00, 0x25, 0x80, kIac, kSe};
  codec.Feed(rate.data(), rate.size(), out, reply);
  EXPECT_EQ(codec.ServerBaudRate(), 9600u);
  // This subnegotiation runs 100000 bytes without IAC SE. Afterwards, the byte following the
  // closing IAC SE still comes out as data. The rate stays 9600, so the overlong block is not
  // taken as a new rate.
  Bytes endless{kIac, kSb, 44, 101};
  endless.resize(100000, 0x11);
  codec.Feed(endless.data(), endless.size(), out, reply);
  const Bytes end{kIac, kSe, 0x42};
  codec.Feed(end.data(), end.size(), out, reply);
  EXPECT_EQ(Drain(out), Bytes{0x42});
  EXPECT_EQ(codec.ServerBaudRate(), 9600u);
}

// The network backend through the port, against a scripted peer.
class NetworkPort : public ::testing::Test {
 protected:
  // Replacing Port destroys the previous port before the new one is used.
  void Use(const std::string& url) { Port = std::make_unique<TqvmComPort>(CreateSystemComPortBackend(url)); }
  // ReadByte is polled with 1 ms sleeps until count bytes arrive, the time runs out or the device
  // is lost. The result may therefore be shorter than count.
  Bytes ReadPort(std::size_t count, int ms = 2000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t b;
    while (out.size() < count && std::chrono::steady_clock::now() < end && !Port->DeviceLost()) {
      if (Port->ReadByte(b))
        out.push_back(b);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }
  // How many bytes wait in the port once Count have come (or the time is up).
  int WaitWaiting(int count, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = Port->Waiting();
    while (n < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      n = Port->Waiting();
    }
    return n;
  }
  // The port is read on each round because the loss shows up on a read; true means DeviceLost
  // turned true within the time.
  bool WaitLost(int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t b;
    while (std::chrono::steady_clock::now() < end) {
      Port->ReadByte(b);
      if (Port->DeviceLost()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  TLoopbackServer Peer;
  std::unique_ptr<TqvmComPort> Port;
};

// ReadOnce returns what the peer got in a single receive, so equality shows the whole frame went
// in one send.
TEST_F(NetworkPort, RawTunnelSendsEachFrameInOneGoAndReconnectsAfterADrop) {
  Use(Peer.Url("tcp"));
  EXPECT_EQ(Port->LineKind(), TComLineKind::RawTcp);
  EXPECT_EQ(Port->DeviceName(), Peer.Url("tcp"));
  ASSERT_TRUE(Port->Open()) << Port->LastOsError();
  ASSERT_TRUE(Peer.Accept());
  const Bytes frame = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D});
  ASSERT_TRUE(Port->WriteFrame(frame));
  EXPECT_EQ(Peer.ReadOnce(), frame);
  const Bytes reply{0x01, 0xFF, 0x00, 0x55};
  EXPECT_EQ(Port->Waiting(), 0);
  ASSERT_TRUE(Peer.Write(reply));
  // What has come is told without being taken.
  EXPECT_EQ(WaitWaiting(4), 4);
  EXPECT_EQ(ReadPort(reply.size()), reply);
  EXPECT_EQ(Port->Waiting(), 0);
  // The peer resets the connection: reads tell at once, the next frame connects again.
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Peer.Drop(reset);
    EXPECT_TRUE(WaitLost());
    ASSERT_TRUE(Port->WriteFrame(frame)) << Port->LastOsError();
    EXPECT_FALSE(Port->DeviceLost());
    ASSERT_TRUE(Peer.Accept());
    EXPECT_EQ(Peer.Read(frame.size()), frame);
  }
}

TEST_F(NetworkPort, ModbusTcpSkipsAStaleReplyAndGivesTheRtuReply) {
  Use("modbus-tcp://127.0.0.1:" + std::to_string(Peer.Port()));
  EXPECT_EQ(Port->LineKind(), TComLineKind::ModbusTcp);
  ASSERT_TRUE(Port->Open()) << Port->LastOsError();
  ASSERT_TRUE(Peer.Accept());
  const Bytes frame = WithCrc({0x07, 0x03, 0x00, 0x10, 0x00, 0x01});
  ASSERT_TRUE(Port->WriteFrame(frame));
  EXPECT_EQ(Peer.ReadOnce(), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x07, 0x03, 0x00, 0x10, 0x00, 0x01}));
  // Purge does not reset the transaction counter: the second request still carries id 2.
  Port->Purge();
  ASSERT_TRUE(Port->WriteFrame(frame));
  EXPECT_EQ(Peer.ReadOnce(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x07, 0x03, 0x00, 0x10, 0x00, 0x01}));
  // The first request's reply comes late, then the second's.
  ASSERT_TRUE(Peer.Write({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x07, 0x03, 0x02, 0xAA, 0xAA,
                          0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x07, 0x03, 0x02, 0x12, 0x34}));
  // Only the request's own reply waits, as the bytes of an RTU frame.
  EXPECT_EQ(WaitWaiting(7), 7);
  EXPECT_EQ(ReadPort(7), WithCrc({0x07, 0x03, 0x02, 0x12, 0x34}));
  EXPECT_EQ(Port->Waiting(), 0);
  // Nothing more comes within 50 ms, so the late reply to id 1 left no bytes behind.
  EXPECT_TRUE(ReadPort(1, 50).empty());
  // A frame that is no Modbus request is not sent.
  const Bytes noise{0x55, 0x01, 0xFE};
  // Three bytes are no valid RTU request, so the codec yields nothing and WriteFrame reports
  // failure.
  EXPECT_FALSE(Port->WriteFrame(noise));
}

// A Modbus TCP line tells when a whole reply has come, so that a reception
// need not sleep out its 10 ms pause; half an MBAP unit is no reply yet. A
// raw tunnel leaves its replies to the polling: they may come in pieces.
TEST_F(NetworkPort, ModbusTcpTellsWhenAWholeReplyHasCome) {
  // WaitWholeReply is false on a closed port and when nothing has come. It stays false after 7
  // bytes, a full header plus the unit id, while Waiting is still 0. After the last 4 bytes it is
  // true, and the 5 PDU bytes plus 2 CRC bytes make 7 waiting.
  Use("modbus-tcp://127.0.0.1:" + std::to_string(Peer.Port()));
  EXPECT_FALSE(Port->WaitWholeReply(0));  // not open
  ASSERT_TRUE(Port->Open()) << Port->LastOsError();
  ASSERT_TRUE(Peer.Accept());
  ASSERT_TRUE(Port->WriteFrame(WithCrc({0x07, 0x03, 0x00, 0x10, 0x00, 0x01})));
  ASSERT_EQ(Peer.ReadOnce().size(), 12u);
  EXPECT_FALSE(Port->WaitWholeReply(10));
  ASSERT_TRUE(Peer.Write({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x07}));
  EXPECT_FALSE(Port->WaitWholeReply(20));
  EXPECT_EQ(Port->Waiting(), 0);
  ASSERT_TRUE(Peer.Write({0x03, 0x02, 0x12, 0x34}));
  EXPECT_TRUE(Port->WaitWholeReply(5000));
  EXPECT_EQ(Port->Waiting(), 7);
  EXPECT_EQ(ReadPort(7), WithCrc({0x07, 0x03, 0x02, 0x12, 0x34}));
  // A connection the server ends ends the wait too; the read tells why.
  Peer.Drop();
  EXPECT_TRUE(Port->WaitWholeReply(5000));
  EXPECT_TRUE(WaitLost());

  // A raw tunnel has no framing, so WaitWholeReply is false even with 3 bytes waiting.
  TLoopbackServer tunnel;
  Use(tunnel.Url("tcp"));
  ASSERT_TRUE(Port->Open()) << Port->LastOsError();
  ASSERT_TRUE(tunnel.Accept());
  ASSERT_TRUE(tunnel.Write({0x01, 0x03, 0x02}));
  EXPECT_EQ(WaitWaiting(3), 3);
  EXPECT_FALSE(Port->WaitWholeReply(5000));
}

// The server is created and destroyed in a block, so its port number is left with no listener.
TEST_F(NetworkPort, FailuresToConnectAreReportedWithinTheLimit) {
  // A port nobody listens on: the peer's listening socket closed.
  std::uint16_t closedPort;
  {
    TLoopbackServer gone;
    closedPort = gone.Port();
  }
  struct Case {
    std::string Url;
    std::string Reason;
  };
  // The cases cover a refused connection, the reserved .invalid domain (which never resolves), and
  // a port above 65535 that Open reports as having no port number.
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(closedPort), "refused"},
      {"modbus-tcp://no-such-host.invalid", "host not found"},
      {"tcp://127.0.0.1:99999", "no port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    Use(c.Url);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Port->Open());
    // The whole second count is divided by integer division; the extra 5 s is slack over the
    // connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(kNetConnectTimeoutMs / 1000 + 5));
    EXPECT_NE(Port->LastOsError().find(c.Reason), std::string::npos) << Port->LastOsError();
  }
}

// Map entry 9 names an rfc2217 URL with even parity. The baud rate is set on the port, so the
// settings sent combine 19200 from the port with parity from the map.
TEST_F(NetworkPort, PortMapEntryMayNameANetworkLineWithItsSettings) {
  TTempPortMap map;
  std::string error;
  TComLineSettings line;
  line.Parity = TComParity::Even;
  ASSERT_TRUE(QvmPortMap::Map(9, Peer.Url("rfc2217"), &error, line)) << error;
  Port = std::make_unique<TqvmComPort>();
  Port->SetComPort(9);
  Port->SetBaudRate(19200);
  EXPECT_EQ(Port->DeviceName(), Peer.Url("rfc2217"));
  EXPECT_EQ(Port->LineKind(), TComLineKind::Rfc2217);
  ASSERT_TRUE(Port->Open()) << Port->LastOsError();
  ASSERT_TRUE(Peer.Accept());
  // A fresh codec builds the expected bytes: the greeting, then the settings.
  TTelnetComPortCodec expected;
  Bytes hello = expected.Greeting();
  TComLineSettings asked(19200);
  asked.Parity = TComParity::Even;
  const Bytes settings = expected.LineSettings(asked);
  hello.insert(hello.end(), settings.begin(), settings.end());
  EXPECT_EQ(Peer.Read(hello.size()), hello);
  // A frame with 0xFF in it passes unharmed both ways.
  const Bytes frame{0x01, 0xFF, 0x02};
  ASSERT_TRUE(Port->WriteFrame(frame));
  EXPECT_EQ(Peer.Read(4), (Bytes{0x01, 0xFF, 0xFF, 0x02}));
  // The peer sends 0xFF doubled, followed by DO terminal-type (24). Only the data reaches the
  // port, and the client answers WONT 24.
  ASSERT_TRUE(Peer.Write({0x03, 0xFF, 0xFF, 0x04, kIac, kDo, 24}));
  EXPECT_EQ(ReadPort(3), (Bytes{0x03, 0xFF, 0x04}));
  EXPECT_EQ(Peer.Read(3), (Bytes{kIac, kWont, 24}));
}

}  // namespace

#ifdef QVM_RFC2217_PEER
#include "ChildProcess.h"

namespace {

// pyserial's RFC 2217 server (PortManager) over its loop:// port: the line
// settings arrive, and a frame full of 0xFF bytes comes back unharmed.
TEST(Rfc2217Peer, SettingsArriveAndIacPassesBothWays) {
  // The Python script prints "ready <port>"; substr(6) takes the port after that prefix.
  TChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", QVM_RFC2217_PEER}));
  const std::string ready = server.ReadLine(10000);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << server.StdErr;
  TqvmComPort port(CreateSystemComPortBackend("rfc2217://127.0.0.1:" + ready.substr(6)));
  port.SetBaudRate(19200);
  port.SetParity(TComParity::Even);
  port.SetStopBits(2);
  ASSERT_TRUE(port.Open()) << port.LastOsError();
  const Bytes frame{0x01, 0xFF, 0xFF, 0x03, 0xFF};
  ASSERT_TRUE(port.WriteFrame(frame));
  Bytes back;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint8_t b;
  // The loop port sends the frame back, so the echo must equal what was written, with every 0xFF
  // intact.
  while (back.size() < frame.size() && std::chrono::steady_clock::now() < end) {
    if (port.ReadByte(b))
      back.push_back(b);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(back, frame);
  std::string last;
  // Server lines are scanned until the expected settings line appears; an empty line ends the
  // scan.
  for (std::string l; !(l = server.ReadLine(1000)).empty();) {
    last = l;
    if (l == "settings 19200 E 2") break;
  }
  EXPECT_EQ(last, "settings 19200 E 2");
  port.Close();
  server.Stop();
}

}  // namespace
#endif

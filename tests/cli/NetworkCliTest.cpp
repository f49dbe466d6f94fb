// modbus-test-cli on network lines, end to end: Modbus TCP against pymodbus's
// server and the simulator's, mbpoll -m tcp against the simulator's Modbus
// TCP server, the raw tunnel through socat to the simulator's pseudo-
// terminal, the meter protocol refused on Modbus TCP, and the failures
// (nobody listening, a server that never answers) with their codes in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CliTestSupport.h"
#include "LoopbackServer.h"
#include "SimLine.h"
#include "SimNetServer.h"
#include "TempPortMap.h"

namespace {

const char* const kCli = QVM_CLI_PATH;

TRunResult Cli(const std::string& port, std::vector<std::string> args) {
  std::vector<std::string> argv = {kCli, "--port", port, "--packet-timeout", "300", "--byte-timeout", "100",
                                   "--repeat", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv);
}

// Waits until something listens on 127.0.0.1:Port (a peer starting up).
bool WaitListening(std::uint16_t port, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A port on 127.0.0.1 that was free a moment ago, for a peer that cannot
// tell which one it got.
std::uint16_t FreePort() {
  TLoopbackServer probe;
  return probe.Port();
}

class NetworkCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(5, "zor360"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start()) << Sim.LastError();
    ASSERT_TRUE(Mbap.Start("127.0.0.1", 0)) << Mbap.LastError();
    Sim.Modbus(1)->SetWords(100, {0x1234, 0xBEEF, 0x0000, 0xFFFF});
  }
  void TearDown() override {
    Mbap.Stop();
    Sim.Stop();
  }
  std::string MbapUrl() const { return "modbus-tcp://127.0.0.1:" + std::to_string(Mbap.Port()); }

  TTempPortMap Ports;
  TSimLine Sim;
  TSimNetServer Mbap{Sim, TSimNetServer::TKind::ModbusTcp};
};

TEST_F(NetworkCli, ReadsOverModbusTcpAndThroughAPortMapEntry) {
  const TRunResult r = Cli(MbapUrl(), {"read", "100", "4"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("12 34 BE EF 00 00 FF FF"), std::string::npos) << r.Out;
  // COM7 stands for the server.
  const TRunResult map = RunChild({kCli, "ports", "map", "COM7", MbapUrl()});
  ASSERT_EQ(map.Exit, 0) << map.Err;
  const TRunResult viaCom = Cli("COM7", {"--json", "read", "100", "1"});
  EXPECT_EQ(viaCom.Exit, 0) << viaCom.Err;
  EXPECT_EQ(JsonFields(viaCom.Out, {"device", "data"}),
            (std::vector<std::string>{"\"" + MbapUrl() + "\"", "\"12 34 \""}));
  const TRunResult list = RunChild({kCli, "ports"});
  EXPECT_NE(list.Out.find("COM7   " + MbapUrl()), std::string::npos) << list.Out;
}

TEST_F(NetworkCli, MeterProtocolIsRefusedOnModbusTcp) {
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"meter", "id"}, {"identify"},
                                              {"scan", "1-2"}}) {
    SCOPED_TRACE(cmd[0]);
    const TRunResult r = Cli(MbapUrl(), cmd);
    EXPECT_EQ(r.Exit, 64) << r.Err;
    EXPECT_NE(r.Err.find("is a Modbus TCP line: the meter protocol cannot go over it"), std::string::npos) << r.Err;
  }
  EXPECT_EQ(Cli(MbapUrl(), {"scan", "1-2", "--protocol", "modbus"}).Exit, 0);
}

TEST_F(NetworkCli, MbpollReadsTheSimulatorsModbusTcpServer) {
  const TRunResult r = RunChild({"mbpoll", "-m", "tcp", "-a", "1", "-r", "101", "-c", "2", "-t", "4:hex", "-1",
                                 "-p", std::to_string(Mbap.Port()), "127.0.0.1"});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("[101]: \t0x1234"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[102]: \t0xBEEF"), std::string::npos) << r.Out;
}

// pymodbus's own Modbus TCP server, holding registers 1, 2, 3, ... from address 0.
const char* const kPymodbusServer = R"(
import sys
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartTcpServer
block = ModbusSequentialDataBlock(0, list(range(1, 101)))
context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block, zero_mode=True), single=True)
StartTcpServer(context=context, address=("127.0.0.1", int(sys.argv[1])))
)";

TEST_F(NetworkCli, ReadsAndWritesPymodbusTcpServer) {
  const std::uint16_t port = FreePort();
  TChildProcess server;
  ASSERT_TRUE(server.Start({kPython, "-c", kPymodbusServer, std::to_string(port)}));
  const std::string url = "modbus-tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitListening(port)) << server.StdErr;
  TRunResult r = Cli(url, {"read", "0", "3"});
  EXPECT_EQ(r.Exit, 0) << r.Err << server.StdErr;
  EXPECT_NE(r.Out.find("00 01 00 02 00 03"), std::string::npos) << r.Out;
  EXPECT_EQ(Cli(url, {"--write", "write-registers", "1", "AB", "CD"}).Exit, 0);
  r = Cli(url, {"read", "0", "3"});
  EXPECT_NE(r.Out.find("00 01 AB CD 00 03"), std::string::npos) << r.Out;
  server.Stop(SIGKILL, 0);
}

// socat as a device server's raw tunnel to the simulator's pseudo-terminal,
// for one connection (a forked relay that lingers after its client could
// take the next client's reply); ready once it says it listens.
bool StartSocat(TChildProcess& socat, std::uint16_t port, const std::string& line) {
  const std::string command = "exec socat -d -d TCP-LISTEN:" + std::to_string(port) +
                              ",bind=127.0.0.1,reuseaddr FILE:" + line + ",raw,echo=0 2>&1";
  if (!socat.Start({"/bin/sh", "-c", command})) return false;
  for (std::string l; !(l = socat.ReadLine(5000)).empty();)
    if (l.find("listening on") != std::string::npos) return true;
  return false;
}

TEST_F(NetworkCli, RawTunnelThroughSocatCarriesBothProtocols) {
  const std::uint16_t port = FreePort();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  TChildProcess modbusRelay;
  ASSERT_TRUE(StartSocat(modbusRelay, port, Sim.SlavePath()));
  TRunResult r = Cli(url, {"read", "100", "2"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("12 34 BE EF"), std::string::npos) << r.Out;
  modbusRelay.Stop(SIGTERM, 1000);
  TChildProcess meterRelay;
  ASSERT_TRUE(StartSocat(meterRelay, port, Sim.SlavePath()));
  r = Cli(url, {"--addr", "5", "meter", "id"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("ZOR-360"), std::string::npos) << r.Out;
  meterRelay.Stop(SIGTERM, 1000);
}

TEST_F(NetworkCli, FailuresHaveTheirCodesWithinTheirTime) {
  // Nobody listens: code 6 at once.
  const std::uint16_t closed = FreePort();
  TRunResult r = Cli("tcp://127.0.0.1:" + std::to_string(closed), {"read", "0", "1"});
  EXPECT_EQ(r.Exit, 6) << r.Err;
  EXPECT_NE(r.Err.find("refused"), std::string::npos) << r.Err;
  EXPECT_LT(r.Took, std::chrono::seconds(10));
  // A server that takes the connection and never answers: a timeout (code 2).
  TLoopbackServer mute;
  r = Cli("modbus-tcp://127.0.0.1:" + std::to_string(mute.Port()), {"read", "0", "1"});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_LT(r.Took, std::chrono::seconds(10));
  // A malformed line is bad usage.
  r = Cli("tcp://127.0.0.1", {"read", "0", "1"});
  EXPECT_EQ(r.Exit, 64) << r.Err;
  EXPECT_NE(r.Err.find("a port number 1..65535 is needed"), std::string::npos) << r.Err;
  EXPECT_EQ(Cli("COM1", {"--parity", "mark", "read", "0", "1"}).Exit, 64);
  EXPECT_EQ(Cli("COM1", {"-s", "3", "read", "0", "1"}).Exit, 64);
}

// A Modbus TCP peer that answers each request with the one register 0x1234,
// its transaction id echoed.
void AnswerMbap(TLoopbackServer& peer, const TLoopbackServer::TBytes& request) {
  if (request.size() < 12) return;
  peer.Write({request[0], request[1], 0, 0, 0, 5, request[6], 0x03, 0x02, 0x12, 0x34});
}

// poll across a connection reset in the middle of a read: the gap is a
// failed read in the lines and the CSV file, the line is connected again,
// the reads resume and the run says so; a server that is gone for good ends
// the run with code 6 once the wait is over.
TEST(NetworkPoll, SurvivesADroppedConnectionAndEndsWhenThePortIsLost) {
  TTempPortMap files;
  for (const bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack ? "comes back" : "gone for good");
    auto peer = std::make_unique<TLoopbackServer>();
    const std::string url = "modbus-tcp://127.0.0.1:" + std::to_string(peer->Port());
    std::thread script([&] {
      if (!peer->Accept()) return;
      AnswerMbap(*peer, peer->Read(12));
      peer->Read(12);  // the second read's request: the connection is reset instead of an answer
      // Gone for good: no longer listening by the time the reset arrives, so
      // that no reconnect can reach the listener before it closes.
      if (!comesBack) peer->StopListening();
      peer->Drop(true);
      if (!comesBack) {
        peer.reset();
        return;
      }
      if (!peer->Accept(5000)) return;
      AnswerMbap(*peer, peer->Read(12));
      AnswerMbap(*peer, peer->Read(12));
    });
    const std::string csv = files.File(comesBack ? "back.csv" : "lost.csv");
    const TRunResult r = Cli(url, {"poll", "0", "1", "--count", "4", "--interval", "50", "--csv", csv,
                                   "--reconnect-wait", "1"});
    script.join();
    const std::vector<std::string> lines = SplitLines(r.Out);
    ASSERT_GE(lines.size(), 2u) << r.Out << r.Err;
    EXPECT_NE(lines[0].find("hex: 1234"), std::string::npos) << r.Out;
    EXPECT_NE(lines[1].find("Failed: ErrCode=2"), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find("the port's device is gone; waiting for it to come back"), std::string::npos) << r.Err;
    std::ifstream in(csv);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> rows = SplitLines(text);
    if (comesBack) {
      EXPECT_EQ(r.Exit, 2) << r.Err;  // the last failed read's code
      EXPECT_NE(r.Err.find("polling resumes"), std::string::npos) << r.Err;
      ASSERT_GE(lines.size(), 4u) << r.Out;
      EXPECT_NE(lines[2].find("hex: 1234"), std::string::npos) << r.Out;
      EXPECT_NE(lines[3].find("hex: 1234"), std::string::npos) << r.Out;
      ASSERT_EQ(rows.size(), 5u) << text;
      EXPECT_NE(rows[2].find(",,2: "), std::string::npos) << text;
    } else {
      EXPECT_EQ(r.Exit, 6) << r.Err;
      EXPECT_NE(r.Err.find("port lost"), std::string::npos) << r.Err;
      EXPECT_EQ(rows.size(), 3u) << text;
    }
  }
}

}  // namespace

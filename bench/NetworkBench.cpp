// Network lines against the simulator: a 125-register read over the raw
// tunnel set against the same read over the pseudo-terminal; a Modbus TCP
// read by modbus-test-cli set against mbpoll -m tcp, each a whole process
// (start, connect, read, exit); and how long the line takes to connect
// again after the server reset it. Prints figures; asserts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "ComPortFactory.h"
#include "LoopbackServer.h"
#include "QvMComPort.h"
#include "SimLine.h"
#include "SimNetServer.h"
#include "TempPortMap.h"
#include "qvmModBusProtocol.h"

namespace {

constexpr int kRuns = 20;

double ReadMs(const std::string& url, int com) {
  TqvmComPort port(url.empty() ? nullptr : CreateSystemComPortBackend(url));
  port.SetComPort(static_cast<std::uint8_t>(com));
  port.SetBaudRate(115200);
  if (!port.Open()) {
    std::printf("cannot open %s: %s\n", url.c_str(), port.LastOsError().c_str());
    return 0;
  }
  TqvmModBusProtocol mb;
  mb.SetComPort(&port);
  mb.SetNetAddr(1);
  std::array<std::uint8_t, 250> regs{};
  mb.ReadRegisters(0, 125, regs);  // the first read also drains the line after the open
  const TFigures f = Measure(kRuns, [&] {
    if (!mb.ReadRegisters(0, 125, regs)) std::printf("read failed: %u\n", mb.LastError());
  });
  port.Close();
  return f.WallMs;
}

// Runs a program to its end with its output dropped; wall time in ms.
double RunMs(const std::vector<std::string>& argv) {
  // What waits in the buffers would be written again by the child's copy.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
      ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s failed (%d)\n", argv[0].c_str(), status);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double AverageMs(const std::vector<std::string>& argv) {
  double total = 0;
  for (int k = 0; k < kRuns; ++k) total += RunMs(argv);
  return total / kRuns;
}

}  // namespace

int main() {
  TTempPortMap ports;
  TSimLine sim;
  sim.AddDevice(1, "tdal2");
  sim.Freeze(true);
  sim.SetTurnaroundMs(1);
  sim.Start();
  sim.LinkAsCom(4);
  TSimNetServer raw(sim, TSimNetServer::TKind::Raw);
  TSimNetServer mbap(sim, TSimNetServer::TKind::ModbusTcp);
  raw.Start("127.0.0.1", 0);
  mbap.Start("127.0.0.1", 0);
  const std::string rawUrl = "tcp://127.0.0.1:" + std::to_string(raw.Port());
  const std::string mbapUrl = "modbus-tcp://127.0.0.1:" + std::to_string(mbap.Port());

  const double pty = ReadMs("", 4);
  const double tunnel = ReadMs(rawUrl, 0);
  const double modbusTcp = ReadMs(mbapUrl, 0);
  std::printf("125-register read at 115200 baud: pty %.1f ms, raw tunnel %.1f ms (ratio %.2f), "
              "Modbus TCP %.2f ms\n", pty, tunnel, pty > 0 ? tunnel / pty : 0.0, modbusTcp);

  const double cli = AverageMs({CLI_EXE, "--port", mbapUrl, "read", "0", "125"});
  const double mbpoll = AverageMs({"mbpoll", "-m", "tcp", "-a", "1", "-r", "1", "-c", "125", "-1", "-0", "-p",
                                   std::to_string(mbap.Port()), "127.0.0.1"});
  std::printf("Modbus TCP read of 125 registers, whole process: modbus-test-cli %.1f ms, mbpoll -m tcp %.1f ms "
              "(ratio %.2f, goal <= 0.8)\n", cli, mbpoll, mbpoll > 0 ? cli / mbpoll : 0.0);

  // Reconnect: the server resets the connection; the next frame connects again.
  TLoopbackServer peer;
  TqvmComPort port(CreateSystemComPortBackend(peer.Url("tcp")));
  port.Open();
  peer.Accept();
  const std::vector<std::uint8_t> frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  double total = 0;
  for (int k = 0; k < kRuns; ++k) {
    peer.Drop(true);
    std::uint8_t b;
    while (!port.DeviceLost()) port.ReadByte(b);
    const auto t0 = std::chrono::steady_clock::now();
    if (!port.WriteFrame(frame)) std::printf("reconnect failed: %s\n", port.LastOsError().c_str());
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    peer.Accept();
  }
  std::printf("reconnect after a reset, to the frame sent: %.2f ms\n", total / kRuns);
  port.Close();
  raw.Stop();
  mbap.Stop();
  sim.Stop();
  return 0;
}

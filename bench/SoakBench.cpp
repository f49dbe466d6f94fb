// Soak: many exchanges of both masters against modbus-test-sim (a child
// process) with random faults switched on through its control input. Prints
// the resident memory and the open descriptors of both sides after a warm-up
// and at the end, the operations that took far longer than the timing model
// allows (hangs: none should), reads that handed out data other than the
// register's (none should) and the outcome counts.
//
//   soak_bench [EXCHANGES]      default 10000
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "QvMComPort.h"
#include "qvmModBusProtocol.h"
#include "qvmZetProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
// The port the simulator is told to serve through --com and the one the master opens; both sides
// must agree on it.
constexpr int kCom = 44;
// Both masters get these timeouts; kHang is set far above the longest operation they allow.
constexpr std::uint32_t kPacketTimeoutMs = 30, kByteTimeoutMs = 20;
// Far beyond the longest operation the model allows (two attempts, the
// meter's pauses, the wait for owed replies).
constexpr auto kHang = std::chrono::seconds(5);

// -1 marks a figure that was never taken: if EXCHANGES is 100 or fewer, the start figures are
// never read and print as -1.
struct TUsage {
  long RssKb = -1;
  int Fds = -1;
};

// Reads /proc/<pid>/status a word at a time until the key VmRSS: and takes the number after it
// (kB). It then counts the entries of /proc/<pid>/fd. A process whose entries cannot be opened
// gives RssKb -1 and Fds 0.
TUsage Usage(pid_t pid) {
  TUsage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> u.RssKb;
      break;
    }
    // Drops the rest of a line whose key did not match, so the next word read is the next line's
    // key.
    std::getline(status, key);
  }
  std::error_code ec;
  u.Fds = 0;
  // The error_code form never throws: a directory that cannot be opened sets ec, and the loop ends
  // with the count it has.
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++u.Fds;
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi, and then no exchange runs.
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 10000;
  // The directory is named by pid, so runs side by side do not share it. Setting XDG_CONFIG_HOME
  // before the simulator starts lets the child inherit it; the directory is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("soak-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  TChildProcess sim;
  // Unit 1 and unit 5 here must match the net addresses given to the two masters below. The port
  // is opened only after the simulator has printed its ready line.
  if (!sim.Start({SIM_EXE, "--freeze", "--device", "1:tdal2", "--device", "5:zor360", "--turnaround", "1", "--com",
                  std::to_string(kCom)}) ||
      !sim.WaitFor("ready", 10000)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", sim.StdErr.c_str());
    return 1;
  }
  TqvmComPort port;
  port.SetComPort(kCom);
  port.SetBaudRate(57600);
  if (!port.Open()) {
    std::fprintf(stderr, "COM%d does not open\n", kCom);
    return 1;
  }
  TqvmModBusProtocol modbus;
  TqvmZetProtocol meter;
  modbus.SetNetAddr(1);
  meter.SetNetAddr(5);
  // Both masters share one port, so every exchange in the loop runs one after another on the same
  // line.
  for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&modbus), static_cast<TqvmCustomProtocol*>(&meter)}) {
    m->SetComPort(&port);
    m->SetPacketTimeout(kPacketTimeoutMs);
    m->SetByteTimeout(kByteTimeoutMs);
    m->SetRepeatCount(2);
    m->SetEWrite(true);
  }

  // Known contents to check every successful read against.
  sim.Type("clear all");
  sim.ReadLine(200);
  std::array<std::uint8_t, 4> expectModbus{}, expectMeter{};
  modbus.ReadRegisters(100, 2, expectModbus);
  meter.ReadCfg(0x100, expectMeter, 4);

  const char* const modbusFaults[] = {"silent", "badcrc", "stray", "gap=60@3", "truncate", "exception", "slow=20",
                                      "slow=80"};
  const char* const meterFaults[] = {"silent", "badcrc", "stray", "gap=60@3", "truncate", "badcompl", "slow=20",
                                     "slow=80"};
  // A fixed seed repeats the same sequence of devices, faults and operations on every run with the
  // same EXCHANGES.
  std::mt19937 rng(20261217);
  std::map<std::string, int> outcomes;
  int hangs = 0, wrong = 0, faultsOn = 0;
  double longestMs = 0;
  TUsage masterStart, simStart;
  const auto t0 = Clock::now();
  for (int k = 0; k < exchanges; ++k) {
    // The start figures are taken after 100 exchanges, so allocations made on the first exchanges
    // do not show up as growth.
    if (k == 100) {
      masterStart = Usage(::getpid());
      simStart = Usage(sim.Pid);
    }
    // One exchange in four goes to the meter (unit 5), the rest to the Modbus device (unit 1).
    const bool onMeter = rng() % 4 == 0;
    // About one exchange in ten first switches on a fault, picked from the list of the device
    // about to be addressed. An example command is "fault 5 badcrc 1".
    if (rng() % 10 == 0) {
      const std::string fault = onMeter ? meterFaults[rng() % std::size(meterFaults)]
                                        : modbusFaults[rng() % std::size(modbusFaults)];
      sim.Type(std::string("fault ") + (onMeter ? "5 " : "1 ") + fault + " 1");
      ++faultsOn;
      sim.ReadLine(200);  // the simulator's answer: it took the fault
    }
    // For the meter, op 0 and 1 both read, so meter reads run twice as often as meter
    // identifications.
    const unsigned op = rng() % 3;
    std::string name;
    bool ok = false;
    const auto s = Clock::now();
    std::array<std::uint8_t, 4> d{};
    if (!onMeter) {
      switch (op) {
        case 0:
          name = "modbus read";
          ok = modbus.ReadRegisters(100, 2, d);
          // Only successful reads are compared; a failed read counts under its error code instead.
          if (ok && d != expectModbus) ++wrong;
          break;
        case 1:
          name = "modbus write";
          // Writes k truncated to 16 bits to a register outside the two that the reads check.
          ok = modbus.WriteRegister(2201, static_cast<std::uint16_t>(k));
          break;
        default:
          name = "modbus id";
          ok = !modbus.GetDevID().empty();
      }
    } else {
      switch (op) {
        case 0:
        case 1:
          name = "meter read";
          ok = meter.ReadCfg(0x100, d, 4);
          if (ok && d != expectMeter) ++wrong;
          break;
        default:
          name = "meter id";
          ok = !meter.GetDevID().empty();
      }
    }
    // The time covers the whole call, repeats and pauses included, which is what kHang bounds.
    const auto took = Clock::now() - s;
    longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(took).count());
    if (took > kHang) ++hangs;
    // The key carries the error code only on failure, e.g. "meter id ok" or "modbus read code N".
    // std::map prints the keys sorted.
    const std::uint32_t code = onMeter ? meter.LastError() : modbus.LastError();
    ++outcomes[name + (ok ? " ok" : " code " + std::to_string(code))];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The end figures are taken while the simulator still runs and the port is still open, matching
  // the state at the start figures.
  const TUsage masterEnd = Usage(::getpid()), simEnd = Usage(sim.Pid);
  port.Close();
  sim.Stop();
  std::filesystem::remove_all(dir);

  std::printf("%d exchanges (%d with a fault switched on) in %.0f s; longest operation %.0f ms\n", exchanges,
              faultsOn, seconds, longestMs);
  std::printf("master     RSS %6ld kB -> %6ld kB   descriptors %3d -> %3d\n", masterStart.RssKb, masterEnd.RssKb,
              masterStart.Fds, masterEnd.Fds);
  std::printf("simulator  RSS %6ld kB -> %6ld kB   descriptors %3d -> %3d\n", simStart.RssKb, simEnd.RssKb,
              simStart.Fds, simEnd.Fds);
  std::printf("hangs (over %lld s): %d   reads with another register's data: %d\n",
              static_cast<long long>(kHang.count()), hangs, wrong);
  for (const auto& [what, n] : outcomes) std::printf("  %-28s %6d\n", what.c_str(), n);
  return 0;
}

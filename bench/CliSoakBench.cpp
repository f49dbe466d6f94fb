// Soak of back-to-back runs: modbus-test-cli run again and again at once, as
// a script runs it, against modbus-test-sim (a child process) whose
// instruments are switched at random to answer late (within four
// PacketTimeouts of each request) or not at all. Every read names its own registers, holding
// data no other read holds, so that a run that shows another request's reply
// as its answer shows. Prints the runs, their outcomes and the wrong-OK
// count: runs that exited 0 with output other than the same command's on a
// quiet line. Exits 1 when there was any (the short form in the test suite).
//
//   cli_soak_bench [RUNS]      default 1000
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCom = 45;
constexpr std::uint32_t kPacketTimeoutMs = 100;

struct TCommand {
  bool Meter;
  std::vector<std::string> Args;
  std::string Quiet;  // what it prints on a quiet line
};

std::vector<std::string> Argv(const TCommand& c, int repeat) {
  std::vector<std::string> argv = {CLI_EXE, "--port", "COM" + std::to_string(kCom), "--baud", "57600",
                                   "--packet-timeout", std::to_string(kPacketTimeoutMs), "--byte-timeout", "50",
                                   "--repeat", std::to_string(repeat), "--addr", c.Meter ? "5" : "1"};
  argv.insert(argv.end(), c.Args.begin(), c.Args.end());
  return argv;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto dir = std::filesystem::temp_directory_path() / ("cli-soak-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);

  TChildProcess sim;
  if (!sim.Start({SIM_EXE, "--freeze", "--device", "1:tdal2", "--device", "5:zor360", "--turnaround", "1",
                  "--baud", "57600", "--com", std::to_string(kCom)}) ||
      !sim.WaitFor("ready", 10000)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", sim.StdErr.c_str());
    return 2;
  }
  // Reads of one length each, every one of its own data.
  std::vector<TCommand> commands;
  for (int k = 0; k < 4; ++k) {
    const int reg = 100 + 2 * k;
    char words[64];
    std::snprintf(words, sizeof words, "set 1 %d 0x%02X%02X 0x%02X%02X", reg, 0x10 + k, 0x20 + k, 0x30 + k, 0x40 + k);
    sim.Type(words);
    sim.ReadLine(2000);
    commands.push_back({false, {"read", std::to_string(reg), "2"}, ""});
    const int addr = 0x100 + 4 * k;
    char bytes[80];
    std::snprintf(bytes, sizeof bytes, "poke 5 cfg %d %02X %02X %02X %02X", addr, 0x50 + k, 0x60 + k, 0x70 + k,
                  0x80 + k);
    sim.Type(bytes);
    sim.ReadLine(2000);
    commands.push_back({true, {"meter", "read", "cfg", std::to_string(addr), "4"}, ""});
  }
  for (TCommand& c : commands) {
    const TRunResult r = RunProgram(Argv(c, 1));
    if (r.Exit != 0) {
      std::fprintf(stderr, "no answer on a quiet line: %s\n", r.Err.c_str());
      return 2;
    }
    c.Quiet = r.Out;
  }

  std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 20261217u);
  std::map<std::string, int> outcomes;
  int wrongOk = 0, faults = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < runs; ++k) {
    const TCommand& c = commands[rng() % commands.size()];
    const int repeat = 1 + static_cast<int>(rng() % 3);
    if (rng() % 3 == 0) {
      // Late within the bound, or silent, for the next one to `repeat`
      // replies. An instrument answers one request after the other: with R
      // attempts the last reply comes R x SLOW after the first request,
      // (R - 1) attempt periods (over a timeout each) after its own. SLOW up
      // to (3 + R) / R timeouts keeps every reply within four timeouts of
      // its request; half a timeout less leaves room for a busy machine.
      const bool silent = rng() % 4 == 0;
      const std::uint32_t most = (3 + repeat) * kPacketTimeoutMs / repeat - kPacketTimeoutMs / 2;
      const std::uint32_t slow = kPacketTimeoutMs / 2 + rng() % (most - kPacketTimeoutMs / 2);
      sim.Type(std::string("fault ") + (c.Meter ? "5 " : "1 ") +
               (silent ? std::string("silent") : "slow=" + std::to_string(slow)) + " " +
               std::to_string(1 + rng() % repeat));
      sim.ReadLine(2000);
      ++faults;
    }
    const TRunResult r = RunProgram(Argv(c, repeat));
    const bool wrong = r.Exit == 0 && r.Out != c.Quiet;
    if (wrong) {
      ++wrongOk;
      std::fprintf(stderr, "run %d showed another request's reply:\n%s", k, r.Out.c_str());
    }
    ++outcomes[std::string(c.Meter ? "meter" : "modbus") + (wrong ? " wrong OK" : " exit " + std::to_string(r.Exit))];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sim.Stop();
  std::filesystem::remove_all(dir);

  std::printf("%d back-to-back runs (%d with a fault switched on) in %.0f s\n", runs, faults, seconds);
  for (const auto& [what, n] : outcomes) std::printf("  %-24s %6d\n", what.c_str(), n);
  std::printf("wrong OK: %d\n", wrongOk);
  return wrongOk == 0 ? 0 : 1;
}

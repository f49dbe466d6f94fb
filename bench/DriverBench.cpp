// Timing of the calibration writes of both drivers against the simulated
// instruments on a pseudo-terminal, at 57600 and at 9600 baud: one ClbWriteK
// of the DAL (one function-16 exchange), one ClbWriteK of the meter (a
// 146-byte read and twelve writes) and a whole meter ResetK (36 such cycles,
// 468 transactions). Each is set against its model: the line time of every
// byte that went over the line (10 bits a character) plus the protocol's
// fixed pause of 10 ms that opens every reception, plus the simulator's
// turnaround (1 ms) per exchange, all one after the other. The ratio
// measured/model is below 1 where the reply arrives during the 10 ms pause
// (the pause and the line time overlap) and where the pseudo-terminal hands
// the request over at once (only the simulator's replies are paced at the
// line's speed); above 1 where the 10 ms polling adds waiting. Prints
// figures; asserts nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchTiming.h"
#include "QvMComPort.h"
#include "SimLine.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

constexpr std::uint8_t kDalAddr = 1, kZorAddr = 5;
constexpr std::uint32_t kTurnaroundMs = 1;
constexpr double kReceptionPauseMs = 10.0;  // every reception opens with it

// Bytes and exchanges seen by a master's frame observer.
struct TTraffic {
  std::uint64_t Bytes = 0;
  std::uint64_t Requests = 0;
  void Reset() { Bytes = Requests = 0; }
};

void Watch(TqvmCustomProtocol& master, TTraffic& traffic) {
  master.SetFrameObserver([&traffic](bool sent, std::span<const std::uint8_t> bytes) {
    traffic.Bytes += bytes.size();
    if (sent) ++traffic.Requests;
  });
}

// Line time of the bytes plus the fixed pauses of the exchanges, per run.
double ModelMs(const TTraffic& t, std::uint32_t baud, int runs) {
  const double lineMs = static_cast<double>(t.Bytes) * 10.0 * 1000.0 / baud;
  const double pausesMs = static_cast<double>(t.Requests) * (kReceptionPauseMs + kTurnaroundMs);
  return (lineMs + pausesMs) / runs;
}

void ReportRatio(const char* name, std::uint32_t baud, const TFigures& f, const TTraffic& t, int runs,
                 int unexpected) {
  const double model = ModelMs(t, baud, runs);
  char label[96];
  std::snprintf(label, sizeof label, "%s @%u", name, baud);
  Report(label, f, model);
  const double lineMs = static_cast<double>(t.Bytes) * 10.0 * 1000.0 / baud / runs;
  std::printf("%-36s %llu exchanges, %llu bytes a run: line %.1f ms + pauses %.1f ms; ratio measured/model %.2f%s\n",
              "", static_cast<unsigned long long>(t.Requests / static_cast<std::uint64_t>(runs)),
              static_cast<unsigned long long>(t.Bytes / static_cast<std::uint64_t>(runs)), lineMs, model - lineMs,
              f.WallMs / model, unexpected ? "  (some runs failed)" : "");
}

}  // namespace

int main() {
  // The port map lives in a folder of its own for the run.
  const auto dir = std::filesystem::temp_directory_path() / ("driver-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  TSimLine sim;
  sim.AddDevice(kDalAddr, "dal1538");
  sim.AddDevice(kZorAddr, "zor360");
  sim.Freeze(true);
  sim.SetTurnaroundMs(kTurnaroundMs);
  if (!sim.Start() || !sim.LinkAsCom(9)) {
    std::fprintf(stderr, "simulator: %s\n", sim.LastError().c_str());
    return 1;
  }
  sim.Meter(kZorAddr)->SetUnlockSeconds(1e9);

  TqvmComPort port;
  port.SetComPort(9);
  TqvmDal1538 dal;
  TqvmZor360 zor;
  TTraffic dalTraffic, zorTraffic;
  for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&dal), static_cast<TqvmCustomProtocol*>(&zor)}) {
    m->SetComPort(&port);
    m->SetPacketTimeout(500);
    m->SetByteTimeout(200);
    m->SetEWrite(true);
  }
  dal.SetNetAddr(kDalAddr);
  dal.SetRepeatCount(3);
  zor.SetNetAddr(kZorAddr);
  zor.SetRepeatCount(7);
  Watch(dal, dalTraffic);
  Watch(zor, zorTraffic);

  for (const std::uint32_t baud : {57600u, 9600u}) {
    port.Close();
    port.SetBaudRate(baud);
    if (!port.Open()) {
      std::fprintf(stderr, "cannot open the simulator's line at %u baud\n", baud);
      return 1;
    }
    zor.UnlockWrite();

    int unexpected = 0;
    const int dalRuns = 20;
    dalTraffic.Reset();
    const TFigures dalWrite = Measure(dalRuns, [&] { unexpected += dal.ClbWriteK(1, 3, 0.0025f) ? 0 : 1; });
    ReportRatio("DAL ClbWriteK", baud, dalWrite, dalTraffic, dalRuns, unexpected);

    unexpected = 0;
    const int zorRuns = 5;
    zorTraffic.Reset();
    const TFigures zorWrite = Measure(zorRuns, [&] { unexpected += zor.ClbWriteK(1, 3, 0.0025f) ? 0 : 1; });
    ReportRatio("meter ClbWriteK", baud, zorWrite, zorTraffic, zorRuns, unexpected);

    unexpected = 0;
    zorTraffic.Reset();
    const TFigures reset = Measure(1, [&] { unexpected += zor.ResetK() && zor.ResetFailures() == 0 ? 0 : 1; });
    ReportRatio("meter ResetK", baud, reset, zorTraffic, 1, unexpected);
  }
  port.Close();
  sim.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}

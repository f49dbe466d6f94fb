// Gaps inside a request on a loaded machine, at 9600 baud: a request written
// byte by byte (one write and one drain per byte, as requests once left)
// against one frame written at once (TqvmComPort::WriteFrame, as SendFrame
// does now), with busy threads on every core.
//
// Two views of the same question:
//  - the gaps themselves: a reader on the other side of a pseudo-terminal
//    stamps every chunk of bytes as it arrives; a request's inner gap is the
//    longest pause between two of its bytes. At 9600 baud 1.5 characters are
//    1.56 ms (the longest pause Modbus RTU allows inside a frame) and 3.5
//    characters 3.65 ms (a pause that ends the frame);
//  - the simulator's log: the simulated instrument at 9600 baud with strict
//    framing drops a request cut by a pause of 3.5 characters as noise.
// The reader and the simulator share the loaded machine: a pause they see
// is a pause on the line, but a pause may also hide in their own late
// reading (the simulator then takes a request that a real instrument would
// drop). Prints figures; asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvMComPort.h"
#include "SimLine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 300;
constexpr double kCharMs = 10000.0 / 9600;  // 10 bits a character
const std::vector<std::uint8_t> kRequest = {0x01, 0x03, 0x00, 0x64, 0x00, 0x01, 0xC5, 0xD5};

const unsigned kBusyThreads = 2 * std::max(1u, std::thread::hardware_concurrency());

// Spinning threads, two a core, for as long as they live.
class TLoad {
 public:
  TLoad() {
    for (unsigned k = 0; k < kBusyThreads; ++k)
      FThreads.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!FStop) x = x + 1;
      });
  }
  ~TLoad() {
    FStop = true;
    for (auto& t : FThreads) t.join();
  }

 private:
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

void Send(TqvmComPort& port, bool frame) {
  if (frame) {
    port.WriteFrame(kRequest);
  } else {
    for (std::uint8_t b : kRequest) port.WriteByte(b);
  }
}

struct TGapFigures {
  int Requests = 0;
  int Above15 = 0;  // inner gap above 1.5 characters
  int Above35 = 0;  // above 3.5 characters
  double MaxMs = 0;
  double P99Ms = 0;
};

// The gaps as a reader on the pseudo-terminal's other side sees them.
TGapFigures MeasureGaps(bool frame, int com) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const std::string slave = ::ptsname(master);
  const auto link = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "modbus-test" / "ports" /
                    ("COM" + std::to_string(com));
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(slave, link);
  TqvmComPort port;
  port.SetComPort(com);
  port.SetBaudRate(9600);
  if (!port.Open()) {
    std::fprintf(stderr, "port %s does not open\n", slave.c_str());
    ::close(master);
    return {};
  }
  std::vector<std::vector<double>> stamps;  // per request: each byte's arrival, ms
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<double> cur;
    const auto t0 = Clock::now();
    std::uint8_t buf[64];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      for (ssize_t k = 0; k < n; ++k) {
        cur.push_back(t);
        if (cur.size() == kRequest.size()) {
          stamps.push_back(cur);
          cur.clear();
        }
      }
    }
  });
  {
    TLoad load;
    for (int k = 0; k < kRequests; ++k) {
      Send(port, frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  reader.join();
  port.Close();
  ::close(master);
  std::filesystem::remove(link);

  TGapFigures f;
  std::vector<double> gaps;
  for (const auto& s : stamps) {
    double g = 0;
    for (std::size_t k = 1; k < s.size(); ++k) g = std::max(g, s[k] - s[k - 1]);
    gaps.push_back(g);
    f.Above15 += g > 1.5 * kCharMs;
    f.Above35 += g > 3.5 * kCharMs;
    f.MaxMs = std::max(f.MaxMs, g);
  }
  f.Requests = static_cast<int>(gaps.size());
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    f.P99Ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  }
  return f;
}

struct TSimFigures {
  int Requests = 0;  // taken as requests
  int Noise = 0;     // pieces dropped as noise
};

// The simulator's verdict: strict framing at 9600 baud.
TSimFigures MeasureWithSimulator(bool frame, int com) {
  TSimLine sim;
  sim.AddDevice(1, "tdal2");
  sim.Freeze(true);
  sim.SetBaud(9600);
  sim.SetPartialGraceMs(0);
  sim.SetTurnaroundMs(1);
  std::mutex m;
  TSimFigures f;
  sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string& note) {
    if (!incoming) return;
    std::lock_guard l(m);
    if (note.find("noise") != std::string::npos)
      ++f.Noise;
    else
      ++f.Requests;
  });
  if (!sim.Start() || !sim.LinkAsCom(com)) {
    std::fprintf(stderr, "simulator: %s\n", sim.LastError().c_str());
    return {};
  }
  TqvmComPort port;
  port.SetComPort(com);
  port.SetBaudRate(9600);
  if (!port.Open()) return {};
  {
    TLoad load;
    for (int k = 0; k < kRequests; ++k) {
      Send(port, frame);
      // The reply (7 bytes, about 7 ms at 9600) and the turnaround pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      port.Purge();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  port.Close();
  sim.SetFrameObserver(nullptr);
  sim.Stop();
  std::lock_guard l(m);
  return f;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("frame-gap-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::printf("%d requests of 8 bytes a run, 9600 baud, %u busy threads; 1.5 characters = "
              "%.2f ms, 3.5 = %.2f ms\n",
              kRequests, kBusyThreads, 1.5 * kCharMs, 3.5 * kCharMs);
  for (const bool frame : {false, true}) {
    const char* name = frame ? "one frame write" : "byte by byte   ";
    const TGapFigures g = MeasureGaps(frame, 41);
    std::printf("%s  inner gaps: %3d requests, %3d above 1.5 ch, %3d above 3.5 ch, p99 %.3f ms, max %.3f ms\n", name,
                g.Requests, g.Above15, g.Above35, g.P99Ms, g.MaxMs);
    const TSimFigures s = MeasureWithSimulator(frame, 42);
    std::printf("%s  simulator (strict framing): %3d of %d taken as requests, %3d pieces dropped as noise\n", name,
                s.Requests, kRequests, s.Noise);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

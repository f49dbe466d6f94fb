// What the benchmarks measure and how they print it: wall time and CPU time
// of an operation, averaged over runs, set against a model figure.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

struct TFigures {
  double WallMs = 0;
  double CpuMs = 0;
};

// CPU time of the whole process so far (user and system), in seconds.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs op `runs` times; wall and CPU time per run.
template <typename F>
TFigures Measure(int runs, F&& op) {
  using Clock = std::chrono::steady_clock;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int k = 0; k < runs; ++k) op();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double cpu = (CpuSeconds() - cpu0) * 1000.0;
  return {wall / runs, cpu / runs};
}

inline void Report(const char* name, const TFigures& f, double modelMs) {
  std::printf("%-36s %9.2f ms  model %7.1f ms  off by %+6.2f %%  CPU %6.3f ms (%6.3f %% of wall)\n", name,
              f.WallMs, modelMs, (f.WallMs - modelMs) / modelMs * 100.0, f.CpuMs, f.CpuMs / f.WallMs * 100.0);
}

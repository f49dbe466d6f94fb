// Two things the window waits for the first time it is built and painted,
// done on a thread of its own while the main thread builds the window:
// - the session bus connection, which the toolkit's accessibility bridge
//   opens at the first control it is told of (where no session bus runs, the
//   attempt to start one is a process spawned and waited for);
// - the image decoders, which are loaded on the first image read (the
//   style's frame pictures, the window icon).
// Made after the application object; gone (the thread joined) before it.
#pragma once

#include <thread>

class TToolkitWarmup {
 public:
  TToolkitWarmup();
  ~TToolkitWarmup();

  TToolkitWarmup(const TToolkitWarmup&) = delete;
  TToolkitWarmup& operator=(const TToolkitWarmup&) = delete;

 private:
  std::thread FThread;
};

// Helpers for the serial port tests: an owner-thread event queue the test
// pumps (standing in for the window's event loop) and a recorder of the
// port's events.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "QvMComPort.h"

using TClock = std::chrono::steady_clock;

inline long long MsSince(TClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t0).count();
}

// Tasks posted from any thread, run on the thread that pumps.
class TOwnerQueue {
 public:
  TComPortDispatcher Dispatcher() {
    return [this](std::function<void()> task) { Post(std::move(task)); };
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard l(FMutex);
      FTasks.push_back(std::move(task));
    }
    FCond.notify_all();
  }
  // Runs tasks until Done() holds or TimeoutMs pass; returns Done().
  bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
      if (TClock::now() >= deadline) return false;
      std::unique_lock l(FMutex);
      // Short slices, so a condition met on another thread is seen promptly.
      const auto slice = std::min(deadline, TClock::now() + std::chrono::milliseconds(2));
      if (!FCond.wait_until(l, slice, [&] { return !FTasks.empty(); })) continue;
      auto task = std::move(FTasks.front());
      FTasks.pop_front();
      l.unlock();
      task();
    }
    return true;
  }
  void PumpFor(int Ms) { PumpUntil([] { return false; }, Ms); }
  // Tasks posted and not yet run.
  std::size_t Pending() {
    std::lock_guard l(FMutex);
    return FTasks.size();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FTasks;
};

struct TPortEvent {
  bool IsByte;
  std::uint8_t Byte;
  std::uint32_t Tick;
  TClock::time_point At;
  std::thread::id Thread;
  TqvmCustomComPort* Sender;
};

// Records the port's events; safe to use from the receive thread too.
class TEventLog {
 public:
  TOnReceiveByteEvent ByteHandler() {
    return [this](TqvmCustomComPort* s, std::uint8_t b, std::uint32_t tick) { Add({true, b, tick, s}); };
  }
  TOnReceiveTimeout TimeoutHandler() {
    return [this](TqvmCustomComPort* s, std::uint32_t tick) { Add({false, 0, tick, s}); };
  }
  void Attach(TqvmCustomComPort& Port) {
    Port.OnReceiveByte = ByteHandler();
    Port.OnReceiveTimeout = TimeoutHandler();
  }
  std::vector<TPortEvent> Events() const {
    std::lock_guard l(FMutex);
    return FEvents;
  }
  std::size_t Count(bool Bytes) const {
    std::lock_guard l(FMutex);
    std::size_t n = 0;
    for (const auto& e : FEvents) n += e.IsByte == Bytes;
    return n;
  }
  std::size_t Size() const {
    std::lock_guard l(FMutex);
    return FEvents.size();
  }

 private:
  struct TRaw {
    bool IsByte;
    std::uint8_t Byte;
    std::uint32_t Tick;
    TqvmCustomComPort* Sender;
  };
  void Add(const TRaw& r) {
    std::lock_guard l(FMutex);
    FEvents.push_back({r.IsByte, r.Byte, r.Tick, TClock::now(), std::this_thread::get_id(), r.Sender});
  }
  mutable std::mutex FMutex;
  std::vector<TPortEvent> FEvents;
};

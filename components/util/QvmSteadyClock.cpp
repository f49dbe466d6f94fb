/*
 * Answers now() and the waits from the source a harness set, else from the system steady clock in
 * nanoseconds. SetSource's release store pairs with the acquire loads in both calls.
 */
#include "QvmSteadyClock.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<QvmSteadyClock::TSource*> gSource{nullptr};

}  // namespace

QvmSteadyClock::time_point QvmSteadyClock::now() noexcept {
  if (TSource* s = gSource.load(std::memory_order_acquire)) return s->Now();
  return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

void QvmSteadyClock::SleepUntil(time_point moment) {
  if (TSource* s = gSource.load(std::memory_order_acquire)) {
    s->SleepUntil(moment);
    return;
  }
  // The moment is converted back to the system clock's own duration, because sleep_until takes
  // that clock's time point.
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(moment.time_since_epoch())));
}

void QvmSteadyClock::SetSource(TSource* source) { gSource.store(source, std::memory_order_release); }

// The monotonic clock that the masters time their waits by, through one seam:
// the system's steady clock, or a virtual one that a harness steps itself so
// that an exchange with timeouts costs microseconds instead of seconds.
#pragma once

#include <chrono>
#include <cstdint>

// A C++ clock (usable wherever std::chrono::steady_clock is).
struct QvmSteadyClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<QvmSteadyClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Waits until now() has reached the moment (at once when it has).
  static void SleepUntil(time_point moment);
  static void SleepFor(duration span) { SleepUntil(now() + span); }

  // A clock of one's own: Now never goes back; SleepUntil returns once Now
  // has reached the moment (a virtual clock simply moves there).
  class TSource {
   public:
    virtual ~TSource() = default;
    virtual time_point Now() = 0;
    virtual void SleepUntil(time_point moment) = 0;
  };
  // Replaces the clock for the whole process (nullptr restores the system's).
  // For harnesses that run single-threaded; the source must outlive its use.
  static void SetSource(TSource* source);
};

// A virtual clock: time moves only when someone sleeps.
class TQvmVirtualClock : public QvmSteadyClock::TSource {
 public:
  QvmSteadyClock::time_point Now() override { return FNow; }
  void SleepUntil(QvmSteadyClock::time_point moment) override {
    if (moment > FNow) FNow = moment;
  }

 private:
  QvmSteadyClock::time_point FNow{std::chrono::seconds(1)};
};

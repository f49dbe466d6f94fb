// An open port on a scripted line, for tests that check exact request and
// reply bytes with either master: the scripted backend's state, the port, the
// replies queued for the next requests and the requests actually written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QvMComPort.h"
#include "QvmSteadyClock.h"
#include "ScriptedComPortBackend.h"

// Fixtures derive from a line with its master (next to ::testing::Test) and
// open it in SetUp; tests reach the backend through st and the port directly.
struct TScriptedLine {
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::uint32_t kPacketTimeoutMs = 50;
  static constexpr std::uint32_t kByteTimeoutMs = 20;

  ~TScriptedLine() { UseSystemClock(); }

  // Puts the masters' waits and the replies' timing on a virtual clock until
  // the line goes: time moves only when the master waits, so delays, gaps and
  // timeouts play out exactly as scripted however busy the machine is, and
  // cost no real time. Call it before anything is queued; only for tests that
  // run the master on their own thread.
  void UseVirtualClock() {
    clock = std::make_unique<TQvmVirtualClock>();
    QvmSteadyClock::SetSource(clock.get());
  }
  // Back on the system's clock (before anything is queued), for a test whose
  // master runs on another thread.
  void UseSystemClock() {
    if (!clock) return;
    QvmSteadyClock::SetSource(nullptr);
    clock.reset();
  }
  // The clock the master and the line go by.
  static QvmSteadyClock::time_point Now() { return QvmSteadyClock::now(); }

  // Opens the port on a fresh scripted backend. False when it did not open.
  bool OpenPort() {
    auto backend = std::make_unique<TScriptedComPortBackend>();
    st = backend->State();
    line = backend.get();
    port = std::make_unique<TqvmComPort>(std::move(backend));
    return port->Open();
  }

  // The reply to the next request not yet answered; empty leaves the line silent.
  void Queue(const Bytes& reply, int firstDelayMs = 0, int gapMs = 0) {
    std::lock_guard l(st->Mutex);
    st->Queue.push_back({reply, firstDelayMs, gapMs});
  }
  // Bytes that arrive on the line FirstDelayMs from now, without a request.
  void Inject(const Bytes& bytes, int firstDelayMs = 0, int gapMs = 0) { line->Inject(bytes, firstDelayMs, gapMs); }
  // Requests actually written (purges with nothing written after them left out).
  std::vector<Bytes> Sent() {
    std::lock_guard l(st->Mutex);
    std::vector<Bytes> out;
    for (const auto& r : st->Requests)
      if (!r.empty()) out.push_back(r);
    return out;
  }
  int Purges() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Purge;
  }
  int Reads() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Read;
  }
  // Forgets the requests and call counts so far.
  void ClearSent() {
    std::lock_guard l(st->Mutex);
    st->Requests.clear();
    st->Calls = {};
  }

  std::shared_ptr<TScriptedComPortBackend::TState> st;
  TScriptedComPortBackend* line = nullptr;  // owned by the port
  std::unique_ptr<TqvmComPort> port;
  std::unique_ptr<TQvmVirtualClock> clock;  // while the line runs on a virtual clock
};

// A serial line for tests: records every byte written and every call made,
// and plays back replies with timing. Shared by the component tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ComPortBackend.h"
#include "QvmSteadyClock.h"

class TScriptedComPortBackend : public TComPortBackend {
 public:
  // The masters' clock: a virtual one set in its seam times the replies too.
  using Clock = QvmSteadyClock;
  using Bytes = std::vector<std::uint8_t>;

  // One reply: bytes that arrive FirstDelayMs after the request, then one
  // every GapMs (0: all at once), with PauseMs more before byte PauseAt
  // (0: no such pause).
  struct TReply {
    Bytes Data;
    int FirstDelayMs = 0;
    int GapMs = 0;
    std::size_t PauseAt = 0;
    int PauseMs = 0;
  };
  // Called with the bytes written since the last purge, when the master first
  // reads after writing them. No value: the line stays silent.
  using TResponder = std::function<std::optional<TReply>(const Bytes& request)>;

  struct TCalls {
    int Open = 0, Close = 0, Purge = 0, Write = 0, Read = 0;
    int Frames = 0;  // WriteFrame calls (each also counts its bytes in Write)
    int Total() const { return Open + Close + Purge + Write + Read; }
  };

  // Shared state, so a test keeps access after the port took the backend.
  struct TState {
    std::mutex Mutex;
    TCalls Calls;
    Bytes Written;                 // every byte written, in order
    std::vector<Bytes> Requests;   // bytes written between purges, one entry per purge
    std::deque<TReply> Queue;      // replies for the next requests, in order
    TResponder Responder;          // used when the queue is empty
    std::deque<std::pair<Clock::time_point, std::uint8_t>> Incoming;
    bool Armed = false;            // a reply was produced for the current request
    bool OpenFails = false;
    std::string OsError = "scripted failure";  // the reason a failed open gives
    bool Lost = false;             // reads report a vanished device, writes fail
    bool WriteFails = false;
    TComLineKind LineKind = TComLineKind::Serial;  // what every port number stands for
    std::uint8_t LastComPort = 0;
    std::uint32_t LastBaud = 0;
    TComLineSettings LastLine;
  };

  TScriptedComPortBackend() : S(std::make_shared<TState>()) {}
  std::shared_ptr<TState> State() const { return S; }

  std::string DeviceName(std::uint8_t comPort) const override {
    return "scripted:COM" + std::to_string(comPort);
  }
  TComLineKind LineKind(std::uint8_t) const override {
    std::lock_guard l(S->Mutex);
    return S->LineKind;
  }
  TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) override {
    std::lock_guard l(S->Mutex);
    ++S->Calls.Open;
    S->LastComPort = comPort;
    S->LastBaud = line.BaudRate;
    S->LastLine = line;
    if (S->OpenFails || comPort == 0) return kInvalidComHandle;
    return 42;
  }
  void Close(TComHandle) override {
    std::lock_guard l(S->Mutex);
    ++S->Calls.Close;
  }
  // Drops what has arrived; bytes still on their way (a late reply) arrive
  // after the purge, as on a real line.
  void Purge(TComHandle) override {
    std::lock_guard l(S->Mutex);
    ++S->Calls.Purge;
    const auto now = Clock::now();
    while (!S->Incoming.empty() && S->Incoming.front().first <= now) S->Incoming.pop_front();
    S->Requests.emplace_back();
    S->Armed = false;
  }
  int Waiting(TComHandle) override {
    std::lock_guard l(S->Mutex);
    const auto now = Clock::now();
    int n = 0;
    for (const auto& b : S->Incoming) n += b.first <= now ? 1 : 0;
    return n;
  }
  bool WriteByte(TComHandle, std::uint8_t v) override {
    std::lock_guard l(S->Mutex);
    ++S->Calls.Write;
    if (S->Lost || S->WriteFails) return false;
    S->Written.push_back(v);
    if (S->Requests.empty()) S->Requests.emplace_back();
    S->Requests.back().push_back(v);
    S->Armed = false;
    return true;
  }
  bool WriteFrame(TComHandle h, const std::uint8_t* data, std::size_t count, std::size_t& accepted) override {
    {
      std::lock_guard l(S->Mutex);
      ++S->Calls.Frames;
    }
    return TComPortBackend::WriteFrame(h, data, count, accepted);
  }
  TComReadResult ReadByte(TComHandle, std::uint8_t& v) override {
    std::lock_guard l(S->Mutex);
    ++S->Calls.Read;
    if (S->Lost) return TComReadResult::Lost;
    const auto now = Clock::now();
    if (!S->Armed && !S->Requests.empty() && !S->Requests.back().empty()) {
      S->Armed = true;
      std::optional<TReply> reply;
      if (!S->Queue.empty()) {
        reply = S->Queue.front();
        S->Queue.pop_front();
      } else if (S->Responder) {
        reply = S->Responder(S->Requests.back());
      }
      if (reply) Feed(*reply, now);
    }
    if (S->Incoming.empty() || S->Incoming.front().first > now) return TComReadResult::Empty;
    v = S->Incoming.front().second;
    S->Incoming.pop_front();
    return TComReadResult::Byte;
  }
  bool IsLost(TComHandle) override {
    std::lock_guard l(S->Mutex);
    return S->Lost;
  }
  std::string LastOsError() const override {
    std::lock_guard l(S->Mutex);
    return S->OsError;
  }

  // Bytes that arrive on the line without a request (for the receive thread).
  void Inject(const Bytes& data, int firstDelayMs = 0, int gapMs = 0) {
    std::lock_guard l(S->Mutex);
    Feed({data, firstDelayMs, gapMs, 0, 0}, Clock::now());
  }

 private:
  void Feed(const TReply& r, Clock::time_point now) {
    auto t = now + std::chrono::milliseconds(r.FirstDelayMs);
    for (std::size_t i = 0; i < r.Data.size(); ++i) {
      if (i == r.PauseAt && i > 0) t += std::chrono::milliseconds(r.PauseMs);
      S->Incoming.emplace_back(t, r.Data[i]);
      t += std::chrono::milliseconds(r.GapMs);
    }
  }
  std::shared_ptr<TState> S;
};

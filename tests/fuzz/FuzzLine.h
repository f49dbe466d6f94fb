// The scripted line of the master harnesses: an open port on the scripted
// backend, on the virtual clock; each request the master writes gets the next
// reply that the harness draws from the fuzz input, with its timing. A reply
// counts as clean when all of it is in before its attempt ends, so that none
// of it can spill into a later attempt; only then does a harness know
// exactly which bytes each attempt read.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "QvMComPort.h"
#include "ScriptedComPortBackend.h"
#include "qvmProtocolErrors.h"

// The timing of one reply, within the master's timeouts or not.
struct TFuzzTiming {
  int FirstDelayMs = 0;
  int GapMs = 0;
  std::size_t PauseAt = 0;
  int PauseMs = 0;
  // All bytes arrive at once within PacketTimeout (0), one by one within
  // ByteTimeout (1), or anything at all (2).
  int Kind = 0;
};

inline TFuzzTiming FuzzDrawTiming(FuzzedDataProvider& in, std::uint32_t packetMs, std::uint32_t byteMs) {
  TFuzzTiming t;
  const std::uint8_t k = in.ConsumeIntegral<std::uint8_t>() % 4;
  // A byte due by then is caught by the polling: one step of 10 ms to spare.
  const int firstLimit = static_cast<int>(packetMs) - 10;
  // Between bytes: within ByteTimeout, and within PacketTimeout too, which
  // is what a meter master allows each byte while it hunts the start byte.
  const int gapLimit = static_cast<int>(std::min(packetMs, byteMs)) - 10;
  if (k <= 1) {
    t.Kind = 0;
    t.FirstDelayMs = in.ConsumeIntegralInRange<int>(0, firstLimit);
  } else if (k == 2) {
    t.Kind = 1;
    t.FirstDelayMs = in.ConsumeIntegralInRange<int>(0, firstLimit);
    t.GapMs = in.ConsumeIntegralInRange<int>(0, gapLimit / 2);
  } else {
    t.Kind = 2;
    t.FirstDelayMs = in.ConsumeIntegralInRange<int>(0, 3 * static_cast<int>(packetMs));
    t.GapMs = in.ConsumeIntegralInRange<int>(0, static_cast<int>(byteMs));
    t.PauseAt = in.ConsumeIntegralInRange<std::size_t>(0, 140);
    t.PauseMs = in.ConsumeIntegralInRange<int>(0, 3 * static_cast<int>(byteMs));
  }
  return t;
}

// One reply as drawn, and what the harness made of it.
struct TFuzzPlan {
  TFuzzBytes Bytes;
  TFuzzTiming Timing;
};

// An open port on the scripted backend whose replies come from Draw.
struct TFuzzLine {
  using TDraw = std::function<TFuzzPlan(const TFuzzBytes& request)>;

  explicit TFuzzLine(TDraw draw) : Draw(std::move(draw)) {
    FuzzUseVirtualClock();
    auto backend = std::make_unique<TScriptedComPortBackend>();
    St = backend->State();
    Port = std::make_unique<TqvmComPort>(std::move(backend));
    St->Responder = [this](const TFuzzBytes& request) {
      Plans.push_back(Draw(request));
      const TFuzzPlan& p = Plans.back();
      return std::optional<TScriptedComPortBackend::TReply>(TScriptedComPortBackend::TReply{
          p.Bytes, p.Timing.FirstDelayMs, p.Timing.GapMs, p.Timing.PauseAt, p.Timing.PauseMs});
    };
    Port->Open();
  }

  TDraw Draw;
  std::shared_ptr<TScriptedComPortBackend::TState> St;
  std::unique_ptr<TqvmComPort> Port;
  std::vector<TFuzzPlan> Plans;  // every reply drawn, in order
};

// While every reply drawn for an operation was clean: one reply was drawn
// for each request, each attempt read exactly what Model (the harness's own
// reading of a reply: its Code and how many bytes it Taken) says of its
// reply, and the first reply taken ended the operation. Gives Model's
// verdict on the last attempt.
template <class TModel>
auto FuzzCheckAttempts(const TFuzzLine& line, std::size_t plansBefore, const std::vector<TFuzzBytes>& received,
                       std::size_t requests, TModel model) {
  FUZZ_CHECK(line.Plans.size() - plansBefore == requests, "%zu replies drawn for %zu requests",
             line.Plans.size() - plansBefore, requests);
  decltype(model(TFuzzBytes{})) last{};
  std::size_t attempts = 0;
  for (std::size_t p = plansBefore; p < line.Plans.size(); ++p) {
    ++attempts;
    last = model(line.Plans[p].Bytes);
    const TFuzzBytes taken(line.Plans[p].Bytes.begin(), line.Plans[p].Bytes.begin() + last.Taken);
    FUZZ_CHECK(received[attempts - 1] == taken, "attempt %zu read %s, expected %s", attempts,
               FuzzHex(received[attempts - 1]).c_str(), FuzzHex(taken).c_str());
    if (last.Code == qvmErrOk) break;
  }
  FUZZ_CHECK(attempts == requests, "%zu attempts, expected %zu", requests, attempts);
  return last;
}

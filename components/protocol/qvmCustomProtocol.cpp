#include "qvmCustomProtocol.h"

#include <algorithm>
#include <chrono>

#include "QvMComPort.h"
#include "QvmClock.h"
#include "QvmSteadyClock.h"
#include "QvmText.h"

namespace {

using Clock = QvmSteadyClock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::int64_t kStepNs = std::int64_t{kQvmPollStepMs} * 1000000;

}  // namespace

TqvmCustomProtocol::TqvmCustomProtocol() = default;
TqvmCustomProtocol::~TqvmCustomProtocol() = default;

// --- properties ------------------------------------------------------------

void TqvmCustomProtocol::SetComPort(TqvmComPort* Value) {
  if (Value != nullptr) FComPort = Value;
}

void TqvmCustomProtocol::SetNetAddr(std::uint8_t Value) {
  if (Value <= kQvmMaxNetAddr) FNetAddr = Value;
}

void TqvmCustomProtocol::SetPacketTimeout(std::uint32_t Value) {
  const std::uint32_t v = Value / 10 * 10;
  if (v >= kQvmMinTimeout && v <= kQvmMaxPacketTimeout) FPacketTimeout = v;
}

void TqvmCustomProtocol::SetByteTimeout(std::uint32_t Value) {
  const std::uint32_t v = Value / 10 * 10;
  if (v >= kQvmMinTimeout && v <= kQvmMaxByteTimeout) FByteTimeout = v;
}

void TqvmCustomProtocol::SetRepeatCount(std::uint8_t Value) {
  if (Value >= kQvmMinRepeatCount && Value <= kQvmMaxRepeatCount) FRepeatCount = Value;
}

void TqvmCustomProtocol::SetDeviceType(std::uint32_t Value) {
  FDeviceType = Value > kQvmMaxDeviceType ? 0 : Value;
}

// --- the line --------------------------------------------------------------

bool TqvmCustomProtocol::HasPort() {
  if (FComPort != nullptr) return true;
  FLastError = qvmErrNoPort;
  return false;
}

bool TqvmCustomProtocol::CheckOpen() {
  if (!HasPort()) return false;
  if (FComPort->Opened()) return true;
  FLastError = qvmErrPortClosed;
  return false;
}

bool TqvmCustomProtocol::EnsureOpen() {
  if (!HasPort()) return false;
  if (!FComPort->Opened() && FAutoOpenPort) FComPort->Open();
  return CheckOpen();
}

bool TqvmCustomProtocol::SendFrame(const std::uint8_t* Data, std::uint8_t Count) {
  if (FComPort == nullptr || (Data == nullptr && Count > 0)) {
    FLastError = qvmErrNoPort;
    return false;
  }
  FComPort->Purge();
  // The whole request in one write: a line that frames by silence must not
  // see gaps inside it. The reply's timeout starts once it has left.
  const std::span<const std::uint8_t> frame(Data, Count);
  std::size_t written = 0;
  const bool ok = FComPort->WriteFrame(frame, &written);
  if (!ok) FLastError = qvmErrNoPort;
  // The text runs up to the byte that failed, that byte included.
  FLastSent = QvmText::HexText(frame.first(ok ? Count : std::min<std::size_t>(written + 1, Count)));
  if (FObserver) FObserver(true, frame.first(ok ? Count : written));
  if (FTrafficObserver) {
    TqvmTrafficEvent e = AttemptEvent(true, frame.first(ok ? Count : written));
    if (!ok) {
      e.Outcome = TqvmAttemptOutcome::NotWritten;
      e.Length = static_cast<std::uint16_t>(written);
      e.Expected = Count;
    }
    FTrafficObserver(e);
  }
  return ok;
}

TqvmCustomProtocol::TPollClock::TPollClock() : FNextNs(NowNs()) {}

// The k-th pause ends k x 10 ms after the reception began. A thread held up
// for long (a loaded machine) starts a new grid rather than polling in a burst.
void TqvmCustomProtocol::TPollClock::Pause() {
  FNextNs += kStepNs;
  const std::int64_t now = NowNs();
  if (FNextNs + 5 * kStepNs < now) {
    FNextNs = now;
    return;
  }
  Clock::SleepUntil(Clock::time_point(std::chrono::nanoseconds(FNextNs)));
}

bool TqvmCustomProtocol::WaitByte(TPollClock& Poll, std::uint32_t AllowanceMs, std::uint8_t& Byte) {
  const std::uint32_t limit = AllowanceMs / kQvmPollStepMs;
  std::uint32_t misses = 0;
  for (;;) {
    if (FCancelled) return false;
    if (FComPort->ReadByte(Byte)) return true;
    ++misses;
    // A vanished device will not answer: no point in waiting out the timeout.
    if (FComPort->DeviceLost()) return false;
    Poll.Pause();
    if (misses > limit) return false;
  }
}

void TqvmCustomProtocol::NotifyReceived(std::span<const std::uint8_t> Bytes, TqvmAttemptOutcome Verdict,
                                        std::uint8_t Code) {
  if (FObserver) FObserver(false, Bytes);
  if (!FTrafficObserver) return;
  ReportPendingReply();  // an earlier reception's, never settled
  using O = TqvmAttemptOutcome;
  const bool timedOut = Verdict == O::FirstByteTimeout || Verdict == O::LaterByteTimeout || Verdict == O::Noise;
  if (timedOut && FCancelled) {
    Verdict = O::Cancelled;
  } else if (timedOut && FComPort != nullptr && FComPort->DeviceLost()) {
    Verdict = O::DeviceLost;
  }
  // The bytes are kept: the operation may judge the reply only after the
  // attempts have ended.
  FPendingBytes.assign(Bytes.begin(), Bytes.end());
  FPendingEvent = AttemptEvent(false, {});
  FPendingEvent.Outcome = Verdict;
  FPendingEvent.Code = Code;
  if (Verdict == O::FirstByteTimeout) FPendingEvent.TimeoutMs = FPacketTimeout;
  if (Verdict == O::LaterByteTimeout) FPendingEvent.TimeoutMs = FByteTimeout;
  FReplyPending = true;
  // A failed reception decides its attempt at once.
  if (Verdict != O::Ok) ReportPendingReply();
}

void TqvmCustomProtocol::SettleReply(TqvmAttemptOutcome Outcome, std::uint8_t Code, std::uint16_t Length,
                                     std::uint16_t Expected) {
  if (!FReplyPending) return;
  FPendingEvent.Outcome = Outcome;
  FPendingEvent.Code = Code;
  FPendingEvent.Length = Length;
  FPendingEvent.Expected = Expected;
  ReportPendingReply();
}

TqvmTrafficEvent TqvmCustomProtocol::AttemptEvent(bool Sent, std::span<const std::uint8_t> Bytes) const {
  TqvmTrafficEvent e;
  e.Sent = Sent;
  e.Attempt = FAttempt;
  e.Attempts = FRepeatCount;
  e.Bytes = Bytes;
  e.Time = QvmClock::Now();
  return e;
}

void TqvmCustomProtocol::ReportPendingReply() {
  if (!FReplyPending) return;
  FReplyPending = false;
  FPendingEvent.Bytes = FPendingBytes;
  if (FTrafficObserver) FTrafficObserver(FPendingEvent);
}

void TqvmCustomProtocol::CancellablePause(std::uint32_t Ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(Ms);
  while (!FCancelled) {
    const auto now = Clock::now();
    if (now >= end) return;
    Clock::SleepFor(std::min<Clock::duration>(end - now, std::chrono::milliseconds(kQvmPollStepMs)));
  }
}

bool TqvmCustomProtocol::DiscardUntilQuiet(std::int64_t EarliestNs, std::uint32_t QuietMs, std::int64_t LimitNs) {
  const std::int64_t quiet = std::int64_t{QuietMs} * 1000000;
  // A tenth of the quiet span per pause, so that the wait ends close to it.
  const std::int64_t step = std::int64_t{std::clamp<std::uint32_t>(QuietMs / 10, 1, kQvmPollStepMs)} * 1000000;
  std::int64_t lastByte = NowNs();
  bool done = false;
  while (!FCancelled && !FComPort->DeviceLost()) {
    std::uint8_t b = 0;
    while (FComPort->ReadByte(b)) lastByte = NowNs();
    const std::int64_t now = NowNs();
    if ((now >= EarliestNs && now - lastByte >= quiet) || now >= LimitNs) {
      done = true;
      break;
    }
    Clock::SleepFor(std::chrono::nanoseconds(std::min(step, LimitNs - now)));
  }
  FComPort->Purge();
  return done;
}

void TqvmCustomProtocol::MarkLineUnsettled() { FOwedSinceNs[FNetAddr] = FLastSendNs; }

bool TqvmCustomProtocol::OwesReplies() const {
  return std::any_of(FOwedSinceNs.begin(), FOwedSinceNs.end(), [](std::int64_t t) { return t != 0; });
}

void TqvmCustomProtocol::AwaitOwedReply(std::uint8_t Address) {
  // A reply that starts by the end of the window is in the port one poll
  // step later; one under way is read to its end.
  const std::int64_t window = std::int64_t{kOwedReplyFactor} * FPacketTimeout * 1000000;
  const std::int64_t end = FOwedSinceNs[Address] + window + kStepNs;
  if (DiscardUntilQuiet(end, FByteTimeout, end + std::int64_t{FPacketTimeout} * 1000000)) FOwedSinceNs[Address] = 0;
}

void TqvmCustomProtocol::AwaitOwedReplies() {
  if (FComPort == nullptr || !FComPort->Opened()) return;
  // The latest window covers the others: one wait for all of them.
  const auto latest = std::max_element(FOwedSinceNs.begin(), FOwedSinceNs.end());
  if (*latest == 0) return;
  const std::int64_t since = *latest;
  AwaitOwedReply(static_cast<std::uint8_t>(latest - FOwedSinceNs.begin()));
  if (FOwedSinceNs[latest - FOwedSinceNs.begin()] == 0)
    for (std::int64_t& t : FOwedSinceNs)
      if (t <= since) t = 0;
}

void TqvmCustomProtocol::DrainAfterOpen() {
  const std::int64_t now = NowNs();
  DiscardUntilQuiet(now, kQvmOpenQuietMs, now + std::int64_t{kQvmOpenDrainLimitMs} * 1000000);
}

void TqvmCustomProtocol::RunAttempts(std::span<const std::uint8_t> Request,
                                     const std::function<void()>& Receive,
                                     std::uint32_t PauseAfterFailureMs) {
  ReportPendingReply();  // the last operation's, if it left its reply unjudged
  if (FComPort->Opened()) {
    if (FOwedSinceNs[FNetAddr] != 0)
      AwaitOwedReply(FNetAddr);
    else if (FComPort != FSettledPort || FComPort->OpenCount() != FSettledOpen)
      DrainAfterOpen();
    FSettledPort = FComPort;
    FSettledOpen = FComPort->OpenCount();
  }
  bool sent = false, failed = false;
  for (std::uint8_t attempt = 0; attempt < FRepeatCount; ++attempt) {
    if (FCancelled) {
      FLastError = qvmErrTimeout;
      break;
    }
    FAttempt = static_cast<std::uint8_t>(attempt + 1);
    SendFrame(Request.data(), static_cast<std::uint8_t>(Request.size()));
    FLastSendNs = NowNs();
    sent = true;
    Receive();
    if (FLastError == qvmErrOk) break;
    failed = true;
    if (PauseAfterFailureMs > 0) CancellablePause(PauseAfterFailureMs);
  }
  if (FCancelled) FLastError = qvmErrTimeout;
  // A failed attempt's reply may still come; so may the last request's, when
  // its answer was the late reply to an earlier attempt (a slow instrument
  // answers each request in turn).
  if (sent && (failed || FCancelled)) MarkLineUnsettled();
}

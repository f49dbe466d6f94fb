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

void TqvmCustomProtocol::NotifyReceived(std::span<const std::uint8_t> Bytes, TqvmAttemptOutcome Verdict) {
  if (!Bytes.empty()) FAttemptHeard = true;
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

void TqvmCustomProtocol::DiscardUntilQuiet(std::uint32_t QuietMs, std::uint32_t LimitMs, std::uint32_t Replies) {
  using std::chrono::milliseconds;
  const auto start = Clock::now();
  const auto quiet = milliseconds(QuietMs);
  const auto limit = start + milliseconds(LimitMs);
  // A pause longer than ByteTimeout between two bytes parts two replies.
  const auto apart = milliseconds(FByteTimeout);
  // A tenth of the quiet span per pause, so that the wait ends close to it.
  const auto step = milliseconds(std::clamp<std::uint32_t>(QuietMs / 10, 1, kQvmPollStepMs));
  auto lastByte = start;
  bool heard = false;
  std::uint32_t replies = 0;
  while (!FCancelled && !FComPort->DeviceLost()) {
    std::uint8_t b = 0;
    while (FComPort->ReadByte(b)) {
      const auto now = Clock::now();
      if (!heard || now - lastByte > apart) ++replies;
      heard = true;
      lastByte = now;
    }
    const auto now = Clock::now();
    if ((now - lastByte >= quiet && replies >= Replies) || now >= limit) break;
    Clock::SleepFor(std::min<Clock::duration>(step, limit - now));
  }
  FComPort->Purge();
}

void TqvmCustomProtocol::AwaitSilence() {
  // An owed reply comes at most some attempt periods late.
  DiscardUntilQuiet(FPacketTimeout, (FPacketTimeout + FPauseAfterFailure) * kSilenceWaitFactor, FRepliesOwed);
}

void TqvmCustomProtocol::DrainAfterOpen() { DiscardUntilQuiet(kQvmOpenQuietMs, kQvmOpenDrainLimitMs, 0); }

void TqvmCustomProtocol::RunAttempts(std::span<const std::uint8_t> Request,
                                     const std::function<void()>& Receive,
                                     std::uint32_t PauseAfterFailureMs) {
  ReportPendingReply();  // the last operation's, if it left its reply unjudged
  if (FComPort->Opened()) {
    if (FLineUnsettled)
      AwaitSilence();
    else if (FComPort != FSettledPort || FComPort->OpenCount() != FSettledOpen)
      DrainAfterOpen();
    FSettledPort = FComPort;
    FSettledOpen = FComPort->OpenCount();
  }
  FLineUnsettled = false;
  FRepliesOwed = 0;
  FPauseAfterFailure = PauseAfterFailureMs;
  std::uint32_t unheard = 0;
  for (std::uint8_t attempt = 0; attempt < FRepeatCount; ++attempt) {
    if (FCancelled) {
      FLastError = qvmErrTimeout;
      FLineUnsettled = true;
      return;
    }
    FAttempt = static_cast<std::uint8_t>(attempt + 1);
    SendFrame(Request.data(), static_cast<std::uint8_t>(Request.size()));
    FAttemptHeard = false;
    Receive();
    // An answer after attempts that heard nothing shows an instrument slower
    // than PacketTimeout that answers every request in turn: as many replies
    // as those attempts are still to come (the answer may be the first
    // one's). Where nothing was heard at all the device counts as silent.
    if (FAttemptHeard)
      FRepliesOwed = unheard;
    else
      ++unheard;
    if (FLastError == qvmErrOk) return;
    FLineUnsettled = true;
    if (PauseAfterFailureMs > 0) CancellablePause(PauseAfterFailureMs);
  }
  if (FCancelled) FLastError = qvmErrTimeout;
}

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
  // What the purge drops was heard all the same: no reception took it.
  if (FComPort->Waiting() != 0) ++FStrayBytes;
  FComPort->Purge();
  // The whole request in one write: a line that frames by silence must not
  // see gaps inside it. The reply's timeout starts once it has left.
  const std::span<const std::uint8_t> frame(Data, Count);
  std::size_t written = 0;
  FLastWriteNs = NowNs();
  const bool ok = FComPort->WriteFrame(frame, &written);
  FLastSendNs = NowNs();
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

TqvmCustomProtocol::TPollClock::TPollClock(TqvmComPort* Line) : FNextNs(NowNs()), FLine(Line) {}

// The k-th pause ends k x 10 ms after the reception began. A thread held up
// for long (a loaded machine) starts a new grid rather than polling in a burst.
void TqvmCustomProtocol::TPollClock::Pause() {
  FNextNs += kStepNs;
  const std::int64_t now = NowNs();
  if (FNextNs + 5 * kStepNs < now) {
    FNextNs = now;
    return;
  }
  if (FLine != nullptr && FNextNs > now) {
    const auto leftMs = static_cast<std::uint32_t>((FNextNs - now + 999'999) / 1'000'000);
    if (FLine->WaitWholeReply(leftMs)) return;
  }
  Clock::SleepUntil(Clock::time_point(std::chrono::nanoseconds(FNextNs)));
}

bool TqvmCustomProtocol::WaitByte(TPollClock& Poll, std::uint32_t AllowanceMs, std::uint8_t& Byte) {
  const std::uint32_t limit = AllowanceMs / kQvmPollStepMs;
  std::uint32_t misses = 0;
  for (;;) {
    if (FCancelled) return false;
    if (FComPort->ReadByte(Byte)) {
      ++FBytesHeard;
      FLastByteNs = NowNs();
      if (FFirstByteNs == 0) FFirstByteNs = FLastByteNs;
      return true;
    }
    ++misses;
    // A vanished device will not answer: no point in waiting out the timeout.
    if (FComPort->DeviceLost()) return false;
    Poll.Pause();
    if (misses > limit) return false;
  }
}

void TqvmCustomProtocol::NotifyReceived(std::span<const std::uint8_t> Bytes, TqvmAttemptOutcome Verdict,
                                        std::uint8_t Code) {
  if (Verdict == TqvmAttemptOutcome::OtherAddress) FStrayBytes += Bytes.size();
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

void TqvmCustomProtocol::SettleReply(const TReplyVerdict& Verdict) {
  if (Verdict.OtherRequest) MarkLineUnsettled();
  if (Verdict.Error != qvmErrOk) FLastError = Verdict.Error;
  if (!FReplyPending) return;
  FPendingEvent.Outcome = Verdict.Outcome;
  FPendingEvent.Code = Verdict.Code;
  FPendingEvent.Length = Verdict.Length;
  FPendingEvent.Expected = Verdict.Expected;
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
  // A port found empty has been quiet since before the call: with nothing
  // arriving, the wait ends at EarliestNs, not QuietMs after the call.
  std::int64_t lastByte = std::min(NowNs(), EarliestNs - quiet);
  bool done = false;
  while (!FCancelled && !FComPort->DeviceLost()) {
    std::uint8_t b = 0;
    while (FComPort->ReadByte(b)) {
      lastByte = NowNs();
      ++FBytesHeard;
      ++FStrayBytes;
    }
    const std::int64_t now = NowNs();
    if ((now >= EarliestNs && now - lastByte >= quiet) || now >= LimitNs) {
      done = true;
      break;
    }
    // The last pause ends when the wait could: not up to a step later.
    const std::int64_t quietFrom = std::max(EarliestNs, lastByte + quiet);
    Clock::SleepFor(std::chrono::nanoseconds(std::min({step, LimitNs - now, std::max<std::int64_t>(quietFrom - now, 1)})));
  }
  FComPort->Purge();
  return done;
}

void TqvmCustomProtocol::MarkLineUnsettled() {
  // The reply was another request's: stray, and the request's own is owed.
  ++FStrayBytes;
  FOwedSinceNs[FNetAddr] = FLastSendNs;
  FOwedSoonerNs[FNetAddr] = 0;
  FOwedBaud[FNetAddr] = FComPort != nullptr ? FComPort->BaudRate() : 0;
}

bool TqvmCustomProtocol::OwesReplies() const {
  return std::any_of(FOwedSinceNs.begin(), FOwedSinceNs.end(), [](std::int64_t t) { return t != 0; });
}

void TqvmCustomProtocol::TakeStray() {
  if (FComPort == nullptr) return;
  const int waiting = FComPort->Waiting();
  if (waiting == 0) return;
  if (waiting < 0) ++FStrayBytes;  // the system cannot tell: counted as heard
  std::uint8_t b = 0;
  while (FComPort->ReadByte(b)) {
    ++FBytesHeard;
    ++FStrayBytes;
  }
}

std::int64_t TqvmCustomProtocol::OwedEndNs(std::uint8_t Address) const {
  if (FOwedSinceNs[Address] == 0) return 0;
  // A reply that starts by the end of the window is in the port one poll
  // step later.
  const std::int64_t whole =
      FOwedSinceNs[Address] + std::int64_t{kOwedReplyFactor} * FPacketTimeout * 1000000 + kStepNs;
  if (FOwedSoonerNs[Address] != 0 && FOwedStray[Address] == FStrayBytes)
    return std::min(whole, FOwedSoonerNs[Address]);
  return whole;
}

void TqvmCustomProtocol::SettleOwed(const std::vector<TSend>& Sends, bool Succeeded, std::int64_t AnswerNs,
                                    std::int64_t AnswerEndNs) {
  const std::uint8_t a = FNetAddr;
  const std::int64_t last = Sends.back().SentNs;
  FOwedSinceNs[a] = last;
  FOwedSoonerNs[a] = 0;
  FOwedStray[a] = FStrayBytes;
  FOwedBaud[a] = FComPort->BaudRate();
  const std::size_t unheard = Succeeded ? Sends.size() - 1 : Sends.size();
  for (std::size_t k = 0; k < unheard; ++k)
    if (Sends[k].Heard) return;  // the whole window
  const std::int64_t bound = std::int64_t{kOwedReplyFactor} * FPacketTimeout * 1000000;
  if (!Succeeded) {
    FOwedSoonerNs[a] = Sends.front().SentNs + bound + kStepNs;
    return;
  }
  // A byte is seen up to a poll step after it came (more on a busy machine):
  // a reading fits the bound with that much to spare. Under the reading that
  // the answer is request k's reply, the replies still owed come an answer
  // time after their requests, or, from an instrument that takes the next
  // request only once it has answered the one before, an answer time after
  // each other: the later of the two is waited for.
  // The request left within [WriteNs, SentNs]: a reading fits the bound
  // when its shortest answer time does, and the window is worked out from
  // its longest. An instrument answering in turn takes the next request
  // once its reply has left: each reply owed in turn starts an answer time
  // after the one before it ended, and a reply lasts as long as the answer
  // heard took.
  const std::int64_t length = AnswerEndNs > AnswerNs ? AnswerEndNs - AnswerNs : 0;
  std::int64_t latest = -1;
  for (std::size_t k = 0; k < unheard; ++k) {
    if (AnswerNs - Sends[k].SentNs - 2 * kStepNs > bound) continue;
    const std::int64_t answer = AnswerNs - Sends[k].WriteNs;
    const auto inTurnCount = static_cast<std::int64_t>(Sends.size() - k - 1);  // replies owed after the answer
    const std::int64_t inTurn = AnswerNs + inTurnCount * (answer + length);
    latest = std::max({latest, last + answer, inTurn});
  }
  if (latest < 0) {
    FOwedSinceNs[a] = 0;  // the answer is the last request's own
    return;
  }
  FOwedSoonerNs[a] = latest + kStepNs;  // seen a poll step after it starts
}

void TqvmCustomProtocol::AwaitOwedReply(std::uint8_t Address) {
  // Stray bytes heard meanwhile may move the end later: waited for again.
  for (;;) {
    const std::int64_t end = OwedEndNs(Address);
    if (end == 0) return;
    if (!DiscardUntilQuiet(end, FByteTimeout, end + std::int64_t{FPacketTimeout} * 1000000)) return;
    if (OwedEndNs(Address) <= end) break;
  }
  FOwedSinceNs[Address] = 0;
  FOwedSoonerNs[Address] = 0;
}

void TqvmCustomProtocol::AwaitOwedReplies() {
  if (FComPort == nullptr || !FComPort->Opened()) return;
  TakeStray();
  // The latest window covers the others: one wait for all of them (again
  // when stray bytes heard meanwhile moved an end later).
  for (;;) {
    std::uint8_t latest = 0;
    for (std::uint8_t k = 1; k <= kQvmMaxNetAddr; ++k)
      if (OwedEndNs(k) > OwedEndNs(latest)) latest = k;
    const std::int64_t end = OwedEndNs(latest);
    if (end == 0) return;
    AwaitOwedReply(latest);
    if (FOwedSinceNs[latest] != 0) return;  // cancelled, or the device vanished
    for (std::uint8_t k = 0; k <= kQvmMaxNetAddr; ++k)
      if (OwedEndNs(k) <= end) FOwedSinceNs[k] = 0;
  }
}

void TqvmCustomProtocol::DrainAfterOpen() {
  // The bytes just found are a reply arriving: the quiet span counts from now.
  const std::int64_t now = NowNs();
  DiscardUntilQuiet(now + std::int64_t{kQvmOpenQuietMs} * 1000000, kQvmOpenQuietMs,
                    now + std::int64_t{kQvmOpenDrainLimitMs} * 1000000);
}

void TqvmCustomProtocol::RunAttempts(std::span<const std::uint8_t> Request,
                                     const std::function<void()>& Receive, const TReplyJudge& Judge,
                                     std::uint32_t PauseAfterFailureMs) {
  ReportPendingReply();  // the last operation's, if it left its reply unjudged
  if (FComPort->Opened()) {
    const bool reopened = FComPort != FSettledPort || FComPort->OpenCount() != FSettledOpen;
    const std::uint64_t heard = FBytesHeard;
    TakeStray();
    // A reply owed at another speed reads as noise at this one.
    if (FOwedSinceNs[FNetAddr] != 0 && FOwedBaud[FNetAddr] == FComPort->BaudRate())
      AwaitOwedReply(FNetAddr);
    else if (reopened && FBytesHeard != heard)
      DrainAfterOpen();  // a reply already arriving: read while it lasts
    FSettledPort = FComPort;
    FSettledOpen = FComPort->OpenCount();
  }
  std::vector<TSend> sends;
  const std::uint64_t stray = FStrayBytes;
  bool failed = false;
  for (std::uint8_t attempt = 0; attempt < FRepeatCount; ++attempt) {
    if (FCancelled) {
      FLastError = qvmErrTimeout;
      break;
    }
    FAttempt = static_cast<std::uint8_t>(attempt + 1);
    SendFrame(Request.data(), static_cast<std::uint8_t>(Request.size()));
    FFirstByteNs = 0;
    FLastByteNs = 0;
    const std::uint64_t before = FBytesHeard;
    Receive();
    sends.push_back({FLastWriteNs, FLastSendNs, FBytesHeard != before});
    if (FLastError == qvmErrOk) break;
    FStrayBytes += FBytesHeard - before;  // what a failed attempt heard was no reply taken
    failed = true;
    if (PauseAfterFailureMs > 0) CancellablePause(PauseAfterFailureMs);
  }
  if (FCancelled) FLastError = qvmErrTimeout;
  // A failed attempt's reply may still come; so may the last request's, when
  // its answer was the late reply to an earlier attempt (a slow instrument
  // answers each request in turn). How long depends on what was heard; a
  // stray byte during the attempts leaves the whole window.
  if (!sends.empty() && (failed || FCancelled)) {
    if (FCancelled || FStrayBytes != stray)
      SettleOwed({sends.back()}, false, 0, 0);  // one request heard: the whole window from the last
    else
      SettleOwed(sends, FLastError == qvmErrOk, FFirstByteNs, FLastByteNs);
  }
  if (FLastError == qvmErrOk) SettleReply(Judge());
}

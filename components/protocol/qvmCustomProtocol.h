// What both protocol masters share: the property set with its write rules,
// the request write with its hexadecimal text, the reply polling in 10 ms
// steps on fixed deadlines, the attempt loop, cancelling from another thread,
// and the observers of the line (bytes; attempts with their outcomes). The
// masters add only their frames and operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qvmProtocolErrors.h"
#include "qvmTrafficEvent.h"

class TqvmComPort;

// Property limits, the same for both masters.
inline constexpr std::uint8_t kQvmMaxNetAddr = 127;
inline constexpr std::uint32_t kQvmMinTimeout = 10;          // ms, after rounding down to 10
inline constexpr std::uint32_t kQvmMaxPacketTimeout = 9990;  // ms
inline constexpr std::uint32_t kQvmMaxByteTimeout = 2990;    // ms
inline constexpr std::uint8_t kQvmMinRepeatCount = 1;
inline constexpr std::uint8_t kQvmMaxRepeatCount = 24;
inline constexpr std::uint32_t kQvmMaxDeviceType = 11;       // a larger value stores 0
// Step of the reply polling.
inline constexpr std::uint32_t kQvmPollStepMs = 10;
// Before the first request on a port opened anew: the quiet span that tells
// no reply is arriving any more, and the most the wait for it takes.
inline constexpr std::uint32_t kQvmOpenQuietMs = 20;
inline constexpr std::uint32_t kQvmOpenDrainLimitMs = 300;

class TqvmCustomProtocol {
 public:
  virtual ~TqvmCustomProtocol();
  TqvmCustomProtocol(const TqvmCustomProtocol&) = delete;
  TqvmCustomProtocol& operator=(const TqvmCustomProtocol&) = delete;

  // Properties (values after construction: no port, address 0, 300 ms, 40 ms,
  // 3 attempts, EWrite False, AutoOpenPort False, DeviceType 0).
  TqvmComPort* ComPort() const { return FComPort; }
  void SetComPort(TqvmComPort* Value);            // none is ignored
  std::uint8_t NetAddr() const { return FNetAddr; }
  void SetNetAddr(std::uint8_t Value);            // 128..255 ignored
  std::uint32_t PacketTimeout() const { return FPacketTimeout; }
  void SetPacketTimeout(std::uint32_t Value);     // rounded down to 10; kept if 10..9990
  std::uint32_t ByteTimeout() const { return FByteTimeout; }
  void SetByteTimeout(std::uint32_t Value);       // rounded down to 10; kept if 10..2990
  std::uint8_t RepeatCount() const { return FRepeatCount; }
  void SetRepeatCount(std::uint8_t Value);        // 1..24
  std::uint32_t DeviceType() const { return FDeviceType; }
  void SetDeviceType(std::uint32_t Value);        // above 11 stored as 0
  bool AutoOpenPort() const { return FAutoOpenPort; }
  void SetAutoOpenPort(bool Value) { FAutoOpenPort = Value; }
  bool EWrite() const { return FEWrite; }
  void SetEWrite(bool Value) { FEWrite = Value; }
  std::uint32_t LastError() const { return FLastError; }
  // The last request as hexadecimal text, each byte two digits and a blank.
  const std::string& LastSent() const { return FLastSent; }

  // Watching the line (trace, traffic monitor): called with every request
  // sent and every reply received (also a partial one), as raw bytes.
  using TFrameObserver = std::function<void(bool Sent, std::span<const std::uint8_t> Bytes)>;
  void SetFrameObserver(TFrameObserver Observer) { FObserver = std::move(Observer); }

  // Watching the attempts (trace, traffic monitor): each request as it
  // leaves, and each reply, whole or partial, once the outcome of its attempt
  // is known (see qvmTrafficEvent.h). Called on the thread that runs the
  // exchange; the event's bytes live only during the call.
  using TTrafficObserver = std::function<void(const TqvmTrafficEvent& Event)>;
  void SetTrafficObserver(TTrafficObserver Observer) { FTrafficObserver = std::move(Observer); }

  // Abandons the exchange under way from another thread (the window closing):
  // the polling and the pauses between attempts stop at their next step with
  // code 2 and no further attempt is made, until Cancel(false).
  void Cancel(bool Value = true) { FCancelled = Value; }
  bool Cancelled() const { return FCancelled; }

 protected:
  TqvmCustomProtocol();

  // For operations and derived drivers that decide a code themselves.
  void SetLastError(std::uint32_t Code) { FLastError = Code; }

  // Purges the port and writes Count bytes, keeping their text in LastSent.
  // False (code 1) when no port is assigned or a byte could not be written.
  bool SendFrame(const std::uint8_t* Data, std::uint8_t Count);

  // The 10 ms pauses of one reception, kept on a fixed grid from its start so
  // that the small oversleep of each pause does not add up over a timeout.
  class TPollClock {
   public:
    TPollClock();
    void Pause();

   private:
    std::int64_t FNextNs;
  };

  // Waits for the next reply byte: polls the port at once and after each
  // 10 ms pause while the misses do not exceed AllowanceMs / 10. False when
  // none came in time, the exchange was cancelled or the device vanished.
  bool WaitByte(TPollClock& Poll, std::uint32_t AllowanceMs, std::uint8_t& Byte);

  // Hands received bytes (a whole or a partial reply) to the observers, with
  // what the reception made of them: Ok for a whole frame with a valid
  // checksum, whose content the operation then judges (SettleReply), or why
  // the attempt failed (a timeout is reported as cancelled or as a lost
  // device when that is what ended it).
  void NotifyReceived(std::span<const std::uint8_t> Bytes,
                      TqvmAttemptOutcome Verdict = TqvmAttemptOutcome::Ok);
  // The operation's verdict on the reply that ended the attempts whole and
  // valid (it answers the request, or is an exception, another function's
  // reply, of another length): reports that reply to the traffic observer.
  // Nothing when no such reply waits. A reply never settled is reported as
  // Ok when the next exchange begins.
  void SettleReply(TqvmAttemptOutcome Outcome, std::uint8_t Code = 0, std::uint16_t Length = 0,
                   std::uint16_t Expected = 0);

  // Runs up to RepeatCount attempts: SendFrame(Request) and then Receive(),
  // which leaves the attempt's code in LastError. Stops after the first
  // attempt that leaves code 0. PauseAfterFailureMs follows every failed
  // attempt, the last one included (cancellable). Cancelled: code 2.
  // After an operation in which an attempt went without a valid reply, a
  // late reply may still be on its way; the next operation first waits for
  // the line to fall silent (see AwaitSilence) so that the late reply cannot
  // answer a different request. Retries of one request need no such wait: a
  // late reply to an identical request carries the right data.
  // The first operation on a port opened anew first drains what is already
  // arriving (see DrainAfterOpen): the reply to a request of whoever used
  // the port before.
  void RunAttempts(std::span<const std::uint8_t> Request, const std::function<void()>& Receive,
                   std::uint32_t PauseAfterFailureMs = 0);

  // The reply just received belongs to another request (a reply that does
  // not match its request): the next operation waits for silence first.
  void MarkLineUnsettled() { FLineUnsettled = true; }

  // True when a port is assigned; else code 1.
  bool HasPort();
  // True when the port is open, without opening it; else code 6 (code 1 when
  // no port is assigned).
  bool CheckOpen();
  // Opens the port under AutoOpenPort; true when it is open, else code 6
  // (code 1 when no port is assigned).
  bool EnsureOpen();

 private:
  // A pause of Ms milliseconds that ends early when the exchange is cancelled.
  void CancellablePause(std::uint32_t Ms);
  // Reads and discards until the line has been silent for PacketTimeout
  // and the replies still owed have come: when an attempt of the last
  // operation was answered after attempts that heard nothing, one for each
  // of those (a slow instrument answers each request in turn, the last one
  // long after its attempt gave up); at most kSilenceWaitFactor
  // attempt periods (PacketTimeout and the pause after a failure) in all,
  // for a line that never falls silent or a reply that never comes. Then
  // purges.
  void AwaitSilence();
  static constexpr std::uint32_t kSilenceWaitFactor = 4;
  // The traffic event of the attempt under way, stamped now.
  TqvmTrafficEvent AttemptEvent(bool Sent, std::span<const std::uint8_t> Bytes) const;
  // Reports the reply that waits for its outcome.
  void ReportPendingReply();
  // The same with kQvmOpenQuietMs of silence, at most kQvmOpenDrainLimitMs:
  // the quiet span outlasts the pauses inside a reply that is already
  // arriving (USB adapters deliver every 16 ms); it is what the first
  // operation after an open costs on a quiet line.
  void DrainAfterOpen();
  // Reads and discards until nothing has arrived for QuietMs after at least
  // Replies replies (bursts of bytes apart by more than ByteTimeout), or
  // LimitMs have passed, or the exchange is cancelled or the device
  // vanished; then purges.
  void DiscardUntilQuiet(std::uint32_t QuietMs, std::uint32_t LimitMs, std::uint32_t Replies);

  TqvmComPort* FComPort = nullptr;
  bool FAutoOpenPort = false;
  bool FEWrite = false;
  std::uint8_t FRepeatCount = 3;
  std::uint32_t FPacketTimeout = 300;
  std::uint32_t FByteTimeout = 40;
  std::uint8_t FNetAddr = 0;
  std::uint32_t FLastError = qvmErrOk;
  std::uint32_t FDeviceType = 0;
  std::string FLastSent;
  TFrameObserver FObserver;
  TTrafficObserver FTrafficObserver;
  // The attempt under way (1-based; 0 outside the attempts) and the reply
  // whose outcome the operation has yet to decide.
  std::uint8_t FAttempt = 0;
  bool FReplyPending = false;
  std::vector<std::uint8_t> FPendingBytes;
  TqvmTrafficEvent FPendingEvent;
  std::atomic<bool> FCancelled{false};
  bool FLineUnsettled = false;  // an earlier attempt went without a valid reply
  bool FAttemptHeard = false;   // the attempt under way received a byte
  std::uint32_t FRepliesOwed = 0;  // replies of the last operation still to come
  std::uint32_t FPauseAfterFailure = 0;  // the last operation's pause after a failed attempt
  // The port, and its open count, that the last operation ran on: a
  // different one means the port was opened anew since.
  const TqvmComPort* FSettledPort = nullptr;
  std::uint64_t FSettledOpen = 0;
};

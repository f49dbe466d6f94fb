// What both protocol masters share: the property set with its write rules,
// the request write with its hexadecimal text, the reply polling in 10 ms
// steps on fixed deadlines, the attempt loop, cancelling from another thread,
// and the observers of the line (bytes; attempts with their outcomes). The
// masters add only their frames and operations.
#pragma once

#include <array>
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
// Before the first request on a port opened anew that holds bytes already:
// the quiet span that tells no reply is arriving any more, and the most the
// wait for it takes.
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

  // Watching the raw bytes: called with every request sent and every reply
  // received (also a partial one). The program's own watchers (trace,
  // traffic monitor) use the traffic observer below, which also tells each
  // attempt's outcome; this one serves tests, fuzz harnesses and benchmarks
  // that count or compare bytes.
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

  // Replies owed: a request (at any address) that went without its own valid
  // reply may still be answered, until kOwedReplyFactor x PacketTimeout after
  // it left.
  bool OwesReplies() const;
  // Waits until no owed reply can come any more, discarding what arrives,
  // then purges. A program calls it before it lets the port go, so that a
  // program run next on the line does not meet those replies. Ends early
  // when the exchange is cancelled or the device vanished (the replies then
  // stay owed).
  void AwaitOwedReplies();
  // How long after its request an instrument's reply may still come, in
  // PacketTimeouts: the bound up to which no late reply is taken for another
  // request's.
  static constexpr std::uint32_t kOwedReplyFactor = 4;

 protected:
  TqvmCustomProtocol();

  // For operations and derived drivers that decide a code themselves.
  void SetLastError(std::uint32_t Code) { FLastError = Code; }

  // Purges the port and writes Count bytes, keeping their text in LastSent.
  // False (code 1) when no port is assigned or a byte could not be written.
  bool SendFrame(const std::uint8_t* Data, std::uint8_t Count);

  // The 10 ms pauses of one reception, kept on a fixed grid from its start so
  // that the small oversleep of each pause does not add up over a timeout.
  // On a line whose replies arrive whole (Modbus TCP) a pause ends as soon as
  // the reply has come: it cannot arrive in pieces whose gaps the polling
  // must measure, and the misses are counted as before.
  class TPollClock {
   public:
    // Line: the port of the reception.
    explicit TPollClock(TqvmComPort* Line);
    void Pause();

   private:
    std::int64_t FNextNs;
    TqvmComPort* FLine;
  };

  // Waits for the next reply byte: polls the port at once and after each
  // 10 ms pause while the misses do not exceed AllowanceMs / 10. False when
  // none came in time, the exchange was cancelled or the device vanished.
  bool WaitByte(TPollClock& Poll, std::uint32_t AllowanceMs, std::uint8_t& Byte);

  // Hands received bytes (a whole or a partial reply) to the observers, with
  // what the reception made of them: Ok for a whole frame with a valid
  // checksum, whose content the operation's judge then decides, or why
  // the attempt failed (a timeout is reported as cancelled or as a lost
  // device when that is what ended it).
  // Code goes with the verdict (OtherAddress: the reply's address).
  void NotifyReceived(std::span<const std::uint8_t> Bytes,
                      TqvmAttemptOutcome Verdict = TqvmAttemptOutcome::Ok, std::uint8_t Code = 0);
  // The operation's verdict on the reply that ended the attempts whole and
  // valid: whether it answers the request, or is an exception, another
  // function's reply, a reply of another length.
  struct TReplyVerdict {
    TqvmAttemptOutcome Outcome = TqvmAttemptOutcome::Ok;
    std::uint32_t Error = qvmErrOk;  // the operation's code when the reply does not do
    std::uint8_t Code = 0;           // Exception: its code; WrongFunction: the function
    std::uint16_t Length = 0;        // WrongLength: what came and what was expected
    std::uint16_t Expected = 0;
    bool OtherRequest = false;       // another request's reply: this one's is still owed
  };
  // Every operation hands RunAttempts its judge: the base asks it once the
  // attempts have ended with a whole, valid reply, so that no reply goes
  // unjudged.
  using TReplyJudge = std::function<TReplyVerdict()>;

  // Runs up to RepeatCount attempts: SendFrame(Request) and then Receive(),
  // which leaves the attempt's code in LastError. Stops after the first
  // attempt that leaves code 0; then Judge decides what the reply is worth:
  // its verdict goes to the traffic observer, its code (if any) to
  // LastError, and a reply to another request leaves this one's owed (see
  // below). PauseAfterFailureMs follows every failed
  // attempt, the last one included (cancellable). Cancelled: code 2.
  // A request that went without its own valid reply may still be answered,
  // up to kOwedReplyFactor x PacketTimeout after it left: until then a reply
  // is owed by its address. The next operation at that address first waits
  // the window out, discarding what arrives (see AwaitOwedReplies), so that
  // the late reply cannot answer a different request; other addresses go on
  // at once, their replies told apart by the address. Retries of one request
  // need no such wait: a late reply to an identical request carries the
  // right data. An operation that failed, or succeeded only after attempts
  // that failed, leaves its last request's reply owed.
  // The first operation on a port opened anew first drains what is already
  // arriving (see DrainAfterOpen): the reply to a request of whoever used
  // the port before.
  void RunAttempts(std::span<const std::uint8_t> Request, const std::function<void()>& Receive,
                   const TReplyJudge& Judge, std::uint32_t PauseAfterFailureMs = 0);

  // True when a port is assigned; else code 1.
  bool HasPort();
  // True when the port is open, without opening it; else code 6 (code 1 when
  // no port is assigned).
  bool CheckOpen();
  // Opens the port under AutoOpenPort; true when it is open, else code 6
  // (code 1 when no port is assigned).
  bool EnsureOpen();

 private:
  // Reports the reply that ended the attempts with the judge's verdict.
  void SettleReply(const TReplyVerdict& Verdict);
  // The reply just received answers another request (another function, a
  // write echo that does not match, another length): the request's own
  // reply is still owed.
  void MarkLineUnsettled();
  // A pause of Ms milliseconds that ends early when the exchange is cancelled.
  void CancellablePause(std::uint32_t Ms);
  // Reads and discards until the reply window of Address has passed and
  // nothing has arrived for ByteTimeout (a reply already under way is read
  // to its end), at most PacketTimeout beyond the window for a line that
  // never falls silent; then purges and forgets the window. Stops early
  // (the window kept) when cancelled or the device vanished.
  void AwaitOwedReply(std::uint8_t Address);
  // When the reply window of Address ends (0: nothing owed there). The whole
  // window runs kOwedReplyFactor x PacketTimeout from the last request whose
  // reply is owed. What the last operation heard, and did not hear, may end
  // it sooner (see SettleOwed), as long as nothing stray has been heard since
  // on the line; a window owed at another speed is none (a reply sent at one
  // speed reads as noise at another).
  std::int64_t OwedEndNs(std::uint8_t Address) const;
  // After the attempts of an operation at NetAddr: the reply window its
  // requests leave. Sends lists when each attempt's request left (between
  // WriteNs, just before its write, and SentNs, just after it: a thread held
  // up there widens the span) and whether its reception heard anything;
  // Succeeded tells whether the last attempt's reply was taken, its first
  // byte at AnswerNs and its last at AnswerEndNs. Every reading takes the
  // span's end that makes the window longer.
  //   An answer after attempts that heard nothing may be the late reply to
  //   one of them (an instrument slower than PacketTimeout answering each
  //   request in turn: its answer time is then the answer's time from that
  //   request, and it takes the next request once its reply has left); the
  //   window runs to the last request's reply under the
  //   slowest such reading within the bound, and none is owed when no reading
  //   fits the bound (the request that went unheard was lost on the line).
  //   Attempts that all heard nothing, the operation failing: an instrument
  //   answering within the bound would answer the first request first; the
  //   window runs to the first request's bound, and to the last request's
  //   as soon as anything stray is heard.
  //   Anything else heard: the whole window from the last request.
  struct TSend {
    std::int64_t WriteNs;
    std::int64_t SentNs;
    bool Heard;
  };
  void SettleOwed(const std::vector<TSend>& Sends, bool Succeeded, std::int64_t AnswerNs, std::int64_t AnswerEndNs);
  // Reads what waits in the port before a purge or a wait decides: bytes that
  // no reception took are stray.
  void TakeStray();
  // The traffic event of the attempt under way, stamped now.
  TqvmTrafficEvent AttemptEvent(bool Sent, std::span<const std::uint8_t> Bytes) const;
  // Reports the reply that waits for its outcome.
  void ReportPendingReply();
  // On a port opened anew that held bytes: discards what keeps arriving,
  // until kQvmOpenQuietMs of silence (at most kQvmOpenDrainLimitMs): the
  // quiet span outlasts the pauses inside a reply that is already arriving
  // (USB adapters deliver every 16 ms). A port with nothing in it costs the
  // first operation nothing.
  void DrainAfterOpen();
  // Reads and discards until, at EarliestNs or later, nothing has arrived
  // for QuietMs, or until LimitNs, or until the exchange is cancelled or the
  // device vanished; then purges. True when it ran its course.
  bool DiscardUntilQuiet(std::int64_t EarliestNs, std::uint32_t QuietMs, std::int64_t LimitNs);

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
  // By address: when the last request whose reply is still owed left
  // (the epoch: none owed). The reply's window ends kOwedReplyFactor x
  // PacketTimeout after it.
  std::array<std::int64_t, kQvmMaxNetAddr + 1> FOwedSinceNs{};
  // By address: the sooner end worked out by SettleOwed (0: none), valid
  // while FStrayBytes stays at the count it was set at; and the speed of
  // the line the replies are owed at.
  std::array<std::int64_t, kQvmMaxNetAddr + 1> FOwedSoonerNs{};
  std::array<std::uint64_t, kQvmMaxNetAddr + 1> FOwedStray{};
  std::array<std::uint32_t, kQvmMaxNetAddr + 1> FOwedBaud{};
  // Bytes heard that were no reply taken by a reception: another address's
  // reply, bytes read before a purge or while waiting, a reply that did not
  // fit its request, what a failed attempt heard.
  std::uint64_t FStrayBytes = 0;
  std::uint64_t FBytesHeard = 0;  // every byte read from the port
  std::int64_t FFirstByteNs = 0;  // the attempt under way: its first byte (0: none yet)
  std::int64_t FLastByteNs = 0;   // and its last byte so far
  // When the request of the attempt under way left: its write began at
  // FLastWriteNs and had returned at FLastSendNs.
  std::int64_t FLastWriteNs = 0;
  std::int64_t FLastSendNs = 0;
  // The port, and its open count, that the last operation ran on: a
  // different one means the port was opened anew since.
  const TqvmComPort* FSettledPort = nullptr;
  std::uint64_t FSettledOpen = 0;
};

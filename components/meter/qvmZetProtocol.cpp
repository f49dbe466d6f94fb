// Meter protocol master: reply reception, the transaction and the operations.
#include "qvmZetProtocol.h"

#include <algorithm>
#include <cstring>

#include "QvMComPort.h"
#include "QvmClock.h"
#include "QvmUtils.h"
#include "QvmWire.h"
#include "qvmZetLine.h"
#include "qvmZetMemory.h"

using namespace QvmZet;

namespace {

using QvmWire::HighByte;
using QvmWire::LowByte;
std::uint8_t Complement(std::uint8_t v) { return static_cast<std::uint8_t>(~v); }

}  // namespace

TqvmZetProtocol::TqvmZetProtocol() = default;
TqvmZetProtocol::~TqvmZetProtocol() = default;

// --- reception -------------------------------------------------------------

std::uint16_t TqvmZetProtocol::ReceiveFrame(std::span<std::uint8_t, kBufferSize> Reply) {
  // Without a port nothing is received; a return of 0 means no frame, as on every failure.
  if (ComPort() == nullptr) {
    SetLastError(qvmErrNoPort);
    return 0;
  }
  // Everything that arrived, stray bytes included, for the observer.
  std::uint8_t seen[kMaxDroppedBytes + kBufferSize];
  std::size_t seenCount = 0;
  std::size_t dropped = 0;

  TPollClock poll(ComPort());
  poll.Pause();  // the meter's head start
  std::size_t p = 0;                  // offset of the next byte
  // Starts as the overhead of an empty frame; once the length byte arrives it becomes N + 7, e.g.
  // 11 for four data bytes.
  std::size_t length = kFrameOverhead;  // known once the length byte is in
  std::uint32_t code = qvmErrOk;
  using O = TqvmAttemptOutcome;
  O verdict = O::Ok;
  for (;;) {
    while (p < length) {
      std::uint8_t& byte = Reply[p];
      // The first byte waits PacketTimeout and the rest ByteTimeout; a timeout while still at
      // offset 0 is a first-byte timeout, even after stray bytes were dropped.
      if (!WaitByte(poll, p == 0 ? PacketTimeout() : ByteTimeout(), byte)) {
        code = qvmErrTimeout;
        verdict = p == 0 ? O::FirstByteTimeout : O::LaterByteTimeout;
        break;
      }
      // Recorded before any test, so rejected and stray bytes reach the observer as well.
      seen[seenCount++] = byte;
      if (p == 0) {
        // Hunting the start byte: anything else is dropped and the next byte
        // gets the full PacketTimeout again, but noise does not go on for ever.
        if (byte != kReplyStart) {
          // dropped counts stray bytes and foreign frames together, so both draw on one allowance
          // of kMaxDroppedBytes.
          if (++dropped >= kMaxDroppedBytes) {
            code = qvmErrTimeout;
            verdict = O::Noise;
            break;
          }
          continue;
        }
      } else if (p == kComplementPos) {
        // The rest of a reply with a bad address pair stays for the next purge.
        if (byte != Complement(Reply[kAddrPos])) {
          code = qvmErrBadComplement;
          verdict = O::BadComplement;
          ++p;
          break;
        }
      } else if (p == kLengthPos) {
        // A frame is at most 255 bytes: a longer claim is no frame of ours.
        if (byte > kMaxData) {
          code = qvmErrCrc;
          verdict = O::BadLengthByte;
          ++p;
          break;
        }
        length = FrameLength(byte);
      }
      ++p;
    }
    // Only a frame that passed the header tests and reached its full length is checked; its
    // checksum byte is the last of those length bytes.
    if (code == qvmErrOk && !ChecksumOk(Reply.first(length))) {
      code = qvmErrCrc;
      verdict = O::BadChecksum;
    }
    // A whole, valid reply from another address (a late one to an earlier
    // request) is not ours: it counts as dropped bytes, and the hunt for
    // ours goes on.
    if (code == qvmErrOk && Reply[kAddrPos] != NetAddr()) {
      NotifyReceived(std::span<const std::uint8_t>(seen, seenCount), O::OtherAddress, Reply[kAddrPos]);
      // A foreign frame's whole length counts against the allowance, and the state is reset so the
      // next byte is hunted as a start byte again.
      dropped += length;
      seenCount = 0;
      p = 0;
      length = kFrameOverhead;
      if (dropped >= kMaxDroppedBytes) {
        code = qvmErrTimeout;
        verdict = O::Noise;
        break;
      }
      continue;
    }
    break;
  }
  // One final report with the verdict, besides any reports for foreign frames; the length is
  // returned only while code is still qvmErrOk, otherwise 0.
  NotifyReceived(std::span<const std::uint8_t>(seen, seenCount), verdict);
  SetLastError(code);
  return code == qvmErrOk ? static_cast<std::uint16_t>(length) : 0;
}

// --- the transaction -------------------------------------------------------

std::uint8_t* TqvmZetProtocol::PrepareRequest(std::uint16_t Command, std::uint8_t DataLength) {
  // Fills only the command and length and returns where the data goes; Transact adds the start,
  // address, complement and checksum, so a request is prepared first and then transacted.
  FRequest[kCommandPos] = HighByte(Command);
  FRequest[kCommandPos + 1] = LowByte(Command);
  FRequest[kLengthPos] = DataLength;
  return FRequest + kDataPos;
}

std::span<const std::uint8_t> TqvmZetProtocol::ReplyData() const {
  // Bounded by kMaxData whatever FReply's length byte holds, so the span stays within the data
  // area.
  return std::span<const std::uint8_t>(FReply + kDataPos, std::min<std::size_t>(FReply[kLengthPos], kMaxData));
}

bool TqvmZetProtocol::Transact(const TReplyJudge& Judge) {
  if (!HasPort()) return false;
  // A line that cannot carry the frame takes none: no attempt, no pause.
  if (!QvmZetLineCarries(ComPort()->LineKind())) {
    SetLastError(qvmErrNoPort);
    return false;
  }
  // The length byte set by PrepareRequest decides the frame; a count above kMaxData fails here
  // with qvmErrBadCount.
  const std::uint8_t n = FRequest[kLengthPos];
  if (n > kMaxData) {
    SetLastError(qvmErrBadCount);
    return false;
  }
  FRequest[0] = kRequestStart;
  FRequest[kAddrPos] = NetAddr();
  FRequest[kComplementPos] = Complement(NetAddr());
  // The checksum closes the frame at offset N + 6: a three-byte read head gives a 10-byte request
  // whose last byte covers bytes 0 to 8.
  const std::size_t length = FrameLength(n);
  FRequest[length - 1] = Checksum(std::span<const std::uint8_t>(FRequest, length - 1));
  // The failure pause is kPauseAfterFailureMs when FPauseAfterSingleAttempt is set or RepeatCount
  // exceeds 1, else 0.
  const bool pause = FPauseAfterSingleAttempt || RepeatCount() > 1;
  RunAttempts(std::span<const std::uint8_t>(FRequest, length),
              [this] { ReceiveFrame(std::span<std::uint8_t, kBufferSize>(FReply)); }, Judge,
              pause ? kPauseAfterFailureMs : 0);
  return LastError() == qvmErrOk;
}

TqvmCustomProtocol::TReplyJudge TqvmZetProtocol::ExpectData(std::uint8_t Count) {
  return [this, Count]() -> TReplyVerdict {
    const std::size_t n = ReplyData().size();
    // Only an exact data count passes; a read of 4 bytes answered with 6 is a length error.
    if (n == Count) return {};
    // Likely another request's reply: the next operation waits for it to pass.
    return {.Outcome = TqvmAttemptOutcome::WrongLength, .Error = qvmErrDataLength,
            .Length = static_cast<std::uint16_t>(n), .Expected = Count, .OtherRequest = true};
  };
}

TqvmCustomProtocol::TReplyJudge TqvmZetProtocol::AcceptAnyData() {
  return [] { return TReplyVerdict{}; };
}

// --- shared steps of the operations ----------------------------------------

bool TqvmZetProtocol::CountOk(const void* Data, std::size_t Room, std::uint8_t Count, std::uint8_t Max) {
  // Count must be 1 to Max and fit the caller's Room; a zero count or a null buffer fails with
  // qvmErrBadCount before any exchange.
  if (Data != nullptr && Count >= 1 && Count <= Max && Count <= Room) return true;
  SetLastError(qvmErrBadCount);
  return false;
}

bool TqvmZetProtocol::TakeData(std::uint8_t* Dest) {
  // Copies the whole reply data into Dest; after ExpectData that is exactly the requested count.
  // An error left by the exchange stops the copy.
  if (LastError() != qvmErrOk) return false;
  const auto data = ReplyData();
  std::copy(data.begin(), data.end(), Dest);
  return true;
}

bool TqvmZetProtocol::ReadArea(std::uint16_t Command, std::span<const std::uint8_t> Head, std::uint8_t* Dest,
                               std::size_t Room, std::uint8_t Count) {
  if (!HasPort() || !CountOk(Dest, Room, Count, kMaxReadCount) || !EnsureOpen()) return false;
  std::uint8_t* data = PrepareRequest(Command, static_cast<std::uint8_t>(Head.size()));
  std::copy(Head.begin(), Head.end(), data);
  // The result is not needed here: TakeData checks LastError, so a failed exchange still returns
  // false with its code.
  Transact(ExpectData(Count));
  return TakeData(Dest);
}

bool TqvmZetProtocol::WriteArea(std::uint16_t Command, std::span<const std::uint8_t> Head,
                                const std::uint8_t* Src, std::size_t Room, std::uint8_t Count,
                                std::uint8_t Max, std::uint8_t* CopyBack) {
  if (!HasPort() || !CountOk(Src, Room, Count, Max) || !EnsureOpen()) return false;
  // With EWrite off the write reports success with LastError 0 and sends nothing.
  if (!EWrite()) {
    SetLastError(qvmErrOk);
    return true;
  }
  // The data length is head plus payload: a 58-byte piece after a two-byte address makes 60.
  std::uint8_t* data = PrepareRequest(Command, static_cast<std::uint8_t>(Head.size() + Count));
  std::copy(Head.begin(), Head.end(), data);
  std::copy_n(Src, Count, data + Head.size());
  // Without a copy back the reply's data is not looked at.
  if (!Transact(CopyBack != nullptr ? ExpectData(Count) : AcceptAnyData())) return false;
  // With a copy back, the echoed Count bytes are written to CopyBack, which may be the source
  // buffer itself.
  return CopyBack == nullptr || TakeData(CopyBack);
}

std::string TqvmZetProtocol::ReadText(std::uint16_t Command, bool AutoOpen) {
  // AutoOpen chooses EnsureOpen over CheckOpen; GetDevID passes true and GetSoftVer false.
  if (!(AutoOpen ? EnsureOpen() : CheckOpen())) return {};
  PrepareRequest(Command, 0);
  if (!Transact(AcceptAnyData())) return {};
  const auto data = ReplyData();
  // The reply data becomes text byte for byte; any failure before this gives an empty string.
  return std::string(data.begin(), data.end());
}

// --- texts -----------------------------------------------------------------

std::string TqvmZetProtocol::GetDevID() { return ReadText(kCmdGetDevID, true); }

std::string TqvmZetProtocol::GetSoftVer() { return ReadText(kCmdGetSoftVer, false); }

// --- reads -----------------------------------------------------------------

bool TqvmZetProtocol::ReadRAM(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  const std::uint8_t head[] = {HighByte(Address), LowByte(Address), Count};
  // Read heads carry the address high byte first, then the count.
  return ReadArea(kCmdReadRam, head, Data.data(), Data.size(), Count);
}

bool TqvmZetProtocol::ReadCfg(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  return ReadRtc2k(Address, Data, Count);
}

bool TqvmZetProtocol::ReadRtc2k(std::uint16_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  const std::uint8_t head[] = {HighByte(Address), LowByte(Address), Count};
  return ReadArea(kCmdReadCfg, head, Data.data(), Data.size(), Count);
}

bool TqvmZetProtocol::ReadRtc2kP(std::uint16_t Address, std::uint8_t* Data, std::uint8_t Count) {
  const std::uint8_t head[] = {HighByte(Address), LowByte(Address), Count};
  // Room is taken to be Count, so Data must point at Count bytes.
  return ReadArea(kCmdReadCfg, head, Data, Count, Count);
}

bool TqvmZetProtocol::ReadRtc128(std::uint8_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  const std::uint8_t head[] = {Address, Count};
  // The clock memory has an 8-bit address, so its head is two bytes.
  return ReadArea(kCmdReadClock, head, Data.data(), Data.size(), Count);
}

bool TqvmZetProtocol::ReadDataFlash(std::uint32_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  // Unlike the other reads, the count comes first and the 32-bit address fills bytes 1 to 4.
  std::uint8_t head[5] = {Count};
  QvmWire::PutU32(std::span(head).subspan<1, 4>(), Address);
  return ReadArea(kCmdReadFlash, head, Data.data(), Data.size(), Count);
}

bool TqvmZetProtocol::GetSfrTek(TSfrTek& Record) {
  // No port test of its own: a closed port ends in a timeout.
  PrepareRequest(kCmdGetSfrTek, 0);
  if (!Transact(ExpectData(kSfrTekBytes))) return false;
  std::uint8_t bytes[kSfrTekBytes];
  if (!TakeData(bytes)) return false;
  for (std::size_t w = 0; w < Record.size(); ++w)
    Record[w] = QvmWire::GetU32(std::span<const std::uint8_t, 4>(bytes + 4 * w, 4));
  return true;
}

// --- writes ----------------------------------------------------------------

bool TqvmZetProtocol::WriteCfg(std::uint16_t Address, std::span<const std::uint8_t> Data, std::uint8_t Count) {
  // The same request as WriteRtc2k: both go through CustomWriteRtc2k with kCmdWriteCfg.
  return CustomWriteRtc2k(kCmdWriteCfg, Address, Data, Count);
}

bool TqvmZetProtocol::WriteRtc2k(std::uint16_t Address, std::span<const std::uint8_t> Data, std::uint8_t Count) {
  return CustomWriteRtc2k(kCmdWriteCfg, Address, Data, Count);
}

bool TqvmZetProtocol::WriteRtc2kP(std::uint16_t Address, const std::uint8_t* Data, std::uint8_t Count) {
  const std::uint8_t head[] = {HighByte(Address), LowByte(Address)};
  // Room is taken as Count, so Data must hold Count bytes; the reply data is not examined.
  return WriteArea(kCmdWriteCfg, head, Data, Count, Count, kMaxWriteCount, nullptr);
}

bool TqvmZetProtocol::CustomWriteRtc2k(std::uint16_t Command, std::uint16_t Address,
                                       std::span<const std::uint8_t> Data, std::uint8_t Count) {
  const std::uint8_t head[] = {HighByte(Address), LowByte(Address)};
  return WriteArea(Command, head, Data.data(), Data.size(), Count, kMaxWriteCount, nullptr);
}

bool TqvmZetProtocol::WriteRtc128(std::uint8_t Address, std::span<std::uint8_t> Data, std::uint8_t Count) {
  const std::uint8_t head[] = {Address};
  // The clock write has its own count limit and expects the meter to echo the data, which lands
  // back in Data.
  return WriteArea(kCmdWriteClock, head, Data.data(), Data.size(), Count, kMaxClockWriteCount, Data.data());
}

bool TqvmZetProtocol::SetDateTime() {
  using namespace QvmZetMemory;
  if (!EnsureOpen()) return false;
  // With EWrite off the clock stays untouched and success is reported, as with the other writes.
  if (!EWrite()) {
    SetLastError(qvmErrOk);
    return true;
  }
  const QvmClock::TLocalTime now = QvmClock::Now();
  auto bcd = [](int v) { return QvmUtils::ByteToBcd(static_cast<std::uint8_t>(v)); };
  std::uint8_t* r = FScratch;
  std::memset(r, 0, kClockRecordSize);  // the alarm registers are written 0
  r[kClockSecondsPos] = bcd(now.Second);
  r[kClockMinutesPos] = bcd(now.Minute);
  r[kClockHoursPos] = bcd(now.Hour);
  // The day of the week is stored plain, not BCD, raised by one into the register's range of 1 to
  // 7.
  r[kClockDayOfWeekPos] = static_cast<std::uint8_t>(now.DayOfWeek + 1);
  r[kClockDayPos] = bcd(now.Day);
  r[kClockMonthPos] = bcd(now.Month);
  // BCD keeps one decimal digit per nibble: hour 23 is stored as 0x23, and the year by its last
  // two digits.
  r[kClockYearPos] = bcd(now.Year % 100);
  return WriteRtc128(kClockRegistersAddr, std::span<std::uint8_t>(FScratch, kClockRecordSize), kClockRecordSize);
}

// --- commands --------------------------------------------------------------

std::string TqvmZetProtocol::UnlockWrite() {
  if (!EnsureOpen()) return {};
  PrepareRequest(kCmdUnlockWrite, 0);
  // Its answer is a byte; a reply without one gives no text.
  const auto judge = [this]() -> TReplyVerdict {
    if (!ReplyData().empty()) return {};
    return {.Outcome = TqvmAttemptOutcome::WrongLength, .Length = 0, .Expected = 1};
  };
  if (!Transact(judge)) return {};
  const auto data = ReplyData();
  if (data.empty()) return {};
  // The first data byte as decimal text; a byte of 1 gives "1".
  return std::to_string(data[0]);
}

std::uint8_t TqvmZetProtocol::SendCmd(std::uint16_t Command) {
  constexpr std::uint8_t kNoAnswer = 255;
  // Needs an open port and opens none; 255 stands for no answer in every failure.
  if (!CheckOpen()) return kNoAnswer;
  PrepareRequest(Command, 0);
  // Not the one-byte answer: perhaps another request's reply. The code stays
  // 0; the answer is kNoAnswer.
  const auto judge = [this]() -> TReplyVerdict {
    const std::size_t n = ReplyData().size();
    if (n == 1) return {};
    return {.Outcome = TqvmAttemptOutcome::WrongLength, .Length = static_cast<std::uint16_t>(n), .Expected = 1,
            .OtherRequest = true};
  };
  if (!Transact(judge)) return kNoAnswer;
  const auto data = ReplyData();
  return data.size() == 1 ? data[0] : kNoAnswer;
}

std::uint32_t TqvmZetProtocol::DetectDevice() {
  using namespace QvmZetMemory;
  // Reset first, so a failed identification read leaves the type unknown.
  SetDeviceType(kDeviceTypeUnknown);
  const std::string id = GetDevID();
  if (LastError() != qvmErrOk) return DeviceType();
  // Substring tests in this order; a text matching none of them, ZOR-360 and PIK-340 among them,
  // keeps the unknown type.
  if (id.find(kModelZor340) != std::string::npos) {
    SetDeviceType(kDeviceTypeZor340);
  } else if (id.find(kModelDal350) != std::string::npos) {
    SetDeviceType(kDeviceTypeDal350);
  } else if (id.find(kModelDal370) != std::string::npos) {
    SetDeviceType(kDeviceTypeDal370);
  }
  return DeviceType();
}

// Modbus RTU master: request building, reply reception and the five operations.
#include "qvmModBusProtocol.h"

#include <algorithm>
#include <chrono>

#include "QvMComPort.h"
#include "QvmSteadyClock.h"
#include "QvmWire.h"
#include "qvmModbusFrame.h"

using namespace QvmModbus;

// Modbus RTU master whose operations share one request buffer and one reply buffer. Each operation
// first calls Begin to clear the previous operation's exception code and data count. It then
// builds its request in FRequest with PutHead and AppendCrc, and hands it to Exchange. Exchange
// runs RunAttempts, which calls ReceiveFrame once per attempt to fill FReply and Judge to classify
// what arrived. Only after Exchange reports LastError 0 does an operation read FReply and set
// FLastDataCount.
TqvmModBusProtocol::TqvmModBusProtocol() = default;
TqvmModBusProtocol::~TqvmModBusProtocol() = default;

// --- reception -------------------------------------------------------------

std::uint16_t TqvmModBusProtocol::ReceiveFrame(std::span<std::uint8_t, kBufferSize> Reply) {
  if (ComPort() == nullptr) {
    SetLastError(qvmErrNoPort);
    return 0;
  }
  using O = TqvmAttemptOutcome;
  TPollClock poll(ComPort());
  poll.Pause();
  const auto start = QvmSteadyClock::now();
  // The first byte may take the whole PacketTimeout and each later byte ByteTimeout. After a
  // foreign reply this allowance shrinks to whatever time is left.
  std::uint32_t firstAllowance = PacketTimeout();
  for (;;) {
    // Reception starts by expecting the short exception length. Once the byte count has arrived, n
    // is recomputed from it, so a longer reply keeps the loop reading.
    std::uint16_t n = kExceptionReplyLength;
    std::uint16_t i = 0;
    bool timedOut = false;
    while (i < n) {
      if (!WaitByte(poll, i == 0 ? firstAllowance : ByteTimeout(), Reply[i])) {
        timedOut = true;
        break;
      }
      ++i;
      // The length is decided once the byte count has arrived (function 17:
      // its text length).
      if (i > kByteCountPos && i <= kLengthKnownAfter) n = ReplyLength(Reply.data(), i);
    }
    // The CRC is checked only when all n bytes came in, so a partial buffer holding bytes of an
    // earlier frame is never judged.
    const bool crcOk = !timedOut && CrcOk(Reply.first(n));
    if (crcOk && Reply[kAddrPos] != NetAddr()) {
      // Another instrument's reply (a late one to an earlier request): not
      // ours, and the wait for ours goes on for the rest of PacketTimeout.
      NotifyReceived(Reply.first(n), O::OtherAddress, Reply[kAddrPos]);
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(QvmSteadyClock::now() - start);
      // For example, with PacketTimeout 300 and 120 ms spent, the next reply gets 180 ms. Past 300
      // ms it gets 0, because the unsigned subtraction is not allowed to wrap.
      firstAllowance = spent.count() < PacketTimeout() ? PacketTimeout() - static_cast<std::uint32_t>(spent.count()) : 0;
      continue;
    }
    // Only the i bytes actually received are reported. A timeout with nothing received counts as a
    // first-byte timeout.
    NotifyReceived(Reply.first(i),
                   timedOut ? (i == 0 ? O::FirstByteTimeout : O::LaterByteTimeout) : crcOk ? O::Ok : O::BadCrc);
    if (timedOut) {
      SetLastError(qvmErrTimeout);
      return 0;
    }
    if (!crcOk) {
      SetLastError(qvmErrCrc);
      return 0;
    }
    SetLastError(qvmErrOk);
    return n;
  }
}

// --- the exchange ----------------------------------------------------------

bool TqvmModBusProtocol::Exchange(std::uint16_t RequestLength, std::uint8_t Function, int DataBytes) {
  RunAttempts(std::span<const std::uint8_t>(FRequest, RequestLength), [this] { ReceiveFrame(FReply); },
              [this, Function, DataBytes] { return Judge(Function, DataBytes); });
  return LastError() == qvmErrOk;
}

TqvmCustomProtocol::TReplyVerdict TqvmModBusProtocol::Judge(std::uint8_t Function, int DataBytes) {
  using O = TqvmAttemptOutcome;
  const std::uint8_t f = FReply[kFunctionPos];
  // This count check applies only to callers that pass DataBytes. For example, ReadRegisters with
  // Count 4 expects 8, so a function-3 reply whose count byte says 6 gets code 8.
  if (f == Function && DataBytes >= 0 && FReply[kByteCountPos] != DataBytes)
    // Another number of registers than asked: likely another request's reply.
    return {.Outcome = O::WrongLength, .Error = qvmErrDataLength, .Length = FReply[kByteCountPos],
            .Expected = static_cast<std::uint16_t>(DataBytes), .OtherRequest = true};
  if (f == Function) {
    // Writes echo what they were asked (register and value; start and count):
    // a reply that does not is another request's.
    const bool isWrite = Function == kFnWriteRegister || Function == kFnWriteRegisters;
    // A reply to a read or to function 17 passes on its function alone. A reply to a write must
    // repeat the kEchoLength request bytes from kEchoPos.
    if (!isWrite || std::equal(FReply + kEchoPos, FReply + kEchoPos + kEchoLength, FRequest + kEchoPos)) return {};
    return {.Outcome = O::NotMatching, .Error = qvmErrBadFunction, .OtherRequest = true};
  }
  // An exception reply is this request's own answer, so it is not marked as another request's. It
  // still sets code 4 and records its code for LastException.
  if (f == (Function | kExceptionBit)) {
    FLastException = FReply[kExceptionCodePos];
    return {.Outcome = O::Exception, .Error = qvmErrBadFunction, .Code = FLastException};
  }
  return {.Outcome = O::WrongFunction, .Error = qvmErrBadFunction, .Code = f, .OtherRequest = true};
}

// Clearing these first means a failed operation never leaves the previous operation's exception
// code or data count behind.
bool TqvmModBusProtocol::Begin() {
  FLastException = 0;
  FLastDataCount = 0;
  return HasPort();
}

// Address, function and two 16-bit fields: the head of every request but function 17.
void TqvmModBusProtocol::PutHead(std::uint8_t Function, std::uint16_t A, std::uint16_t B) {
  FRequest[kAddrPos] = NetAddr();
  FRequest[kFunctionPos] = Function;
  QvmWire::PutU16(std::span<std::uint8_t, 2>(FRequest + kFirstFieldPos, 2), A);
  QvmWire::PutU16(std::span<std::uint8_t, 2>(FRequest + kSecondFieldPos, 2), B);
}

// --- operations ------------------------------------------------------------

bool TqvmModBusProtocol::ReadRegisters(std::uint16_t Start, std::uint16_t Count,
                                       std::span<std::uint8_t> Data) {
  if (!Begin()) return false;
  PutHead(kFnReadRegisters, Start, Count);
  // The reply carries two bytes for each register asked.
  if (!Exchange(AppendCrc(FRequest, kHeadLength), kFnReadRegisters, 2 * Count)) return false;
  const std::size_t carried = FReply[kByteCountPos];
  // After Judge, carried equals 2 x Count. The copy is still cut to Data's size, so a small buffer
  // gets only its first bytes.
  std::copy_n(FReply + kReplyDataPos, std::min(carried, Data.size()), Data.begin());
  FLastDataCount = static_cast<std::uint16_t>(carried);
  return true;
}

bool TqvmModBusProtocol::ReadArchive(std::uint16_t Block, std::uint16_t Quantity,
                                     std::span<std::uint8_t> Data) {
  if (!Begin()) return false;
  PutHead(kFnReadArchive, Block, Quantity);
  if (!Exchange(AppendCrc(FRequest, kHeadLength), kFnReadArchive)) return false;
  // The reply always carries one whole block, whatever its byte count claims.
  std::copy_n(FReply + kReplyDataPos, std::min(kArchiveBlockSize, Data.size()), Data.begin());
  FLastDataCount = static_cast<std::uint16_t>(kArchiveBlockSize);
  return true;
}

bool TqvmModBusProtocol::WriteRegister(std::uint16_t Register, std::uint16_t Value) {
  if (!Begin()) return false;
  PutHead(kFnWriteRegister, Register, Value);
  // No EWrite test is made here. The reply must echo the register and the value, or Judge rejects
  // it.
  return Exchange(AppendCrc(FRequest, kHeadLength), kFnWriteRegister);
}

bool TqvmModBusProtocol::WriteRegisters(std::uint16_t Start, std::uint16_t Count,
                                        std::span<const std::uint8_t> Data) {
  if (!Begin()) return false;
  // For example, Count 3 needs at least 6 data bytes. These checks come before the EWrite test, so
  // a bad count fails even while writes are off.
  if (Count == 0 || Count > kMaxWriteCount || Data.size() < std::size_t{Count} * 2) {
    SetLastError(qvmErrBadCount);
    return false;
  }
  // With writes disabled the operation reports success without sending anything.
  if (!EWrite()) {
    SetLastError(qvmErrOk);
    return true;
  }
  PutHead(kFnWriteRegisters, Start, Count);
  const std::uint16_t bytes = static_cast<std::uint16_t>(Count * 2);
  FRequest[kWriteByteCountPos] = static_cast<std::uint8_t>(bytes);
  std::copy_n(Data.begin(), bytes, FRequest + kWriteDataPos);
  // The CRC goes right after the data, at kWriteDataPos plus twice Count.
  return Exchange(AppendCrc(FRequest, static_cast<std::uint16_t>(kWriteDataPos + bytes)), kFnWriteRegisters);
}

std::string TqvmModBusProtocol::GetDevID() {
  if (!Begin()) return {};
  // This is the only operation that also requires EnsureOpen to succeed before sending.
  if (!EnsureOpen()) return {};
  FRequest[kAddrPos] = NetAddr();
  FRequest[kFunctionPos] = kFnReportId;
  // Function 17 has no fields: the CRC follows the address and the function byte directly.
  if (!Exchange(AppendCrc(FRequest, kFirstFieldPos), kFnReportId)) return {};
  const std::uint8_t len = FReply[kIdTextLengthPos];
  std::string text;
  text.reserve(len);
  for (std::uint16_t k = 0; k < len; ++k) {
    const std::uint8_t b = FReply[kIdTextPos + k];
    // Bytes of value 20 or less are skipped, so the text can be shorter than the length the reply
    // states.
    if (b > 20) text.push_back(static_cast<char>(b));
  }
  return text;
}

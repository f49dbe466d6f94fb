// Modbus RTU master: request building, the exchange with its attempts, reply
// reception by polling in 10 ms steps, and the five operations.
#include "qvmModBusProtocol.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "QvMComPort.h"
#include "QvmUtils.h"

namespace {

constexpr std::uint8_t kFnReadRegisters = 3;
constexpr std::uint8_t kFnWriteRegister = 6;
constexpr std::uint8_t kFnWriteRegisters = 16;
constexpr std::uint8_t kFnReportId = 17;
constexpr std::uint8_t kFnReadArchive = 65;
constexpr std::uint8_t kExceptionBit = 0x80;

// Data bytes of one archive block.
constexpr std::size_t kArchiveBlockSize = 128;
// Most registers one function-16 request carries.
constexpr std::uint16_t kMaxWriteCount = 123;
// Poll step of the reply reception.
constexpr std::int32_t kPollStepMs = 10;

// The 10 ms pauses of one reception, kept on a fixed grid from its start so
// that the small oversleep of each pause does not add up over a timeout: the
// k-th pause ends k x 10 ms after the reception began. A thread held up for
// long (a loaded machine) starts a new grid rather than polling in a burst.
class TPollClock {
 public:
  using Clock = std::chrono::steady_clock;
  TPollClock() : FNext(Clock::now()) {}
  void Pause() {
    FNext += std::chrono::milliseconds(kPollStepMs);
    const auto now = Clock::now();
    if (FNext + std::chrono::milliseconds(5 * kPollStepMs) < now) {
      FNext = now;
      return;
    }
    std::this_thread::sleep_until(FNext);
  }

 private:
  Clock::time_point FNext;
};

// Length of a reply by its function byte, worked out from the first Received
// bytes (at least 3). Function 17 is known in full only once position 3, its
// text length, has arrived; until then it counts as 6.
std::uint16_t ReplyLength(const std::uint8_t* reply, std::uint16_t received) {
  switch (reply[1]) {
    case kFnReadRegisters:  // address, 3, byte count N, N data bytes, CRC
      return static_cast<std::uint16_t>(reply[2] + 5);
    case kFnWriteRegister:   // address, 6, register, value, CRC
    case kFnWriteRegisters:  // address, 16, start, count, CRC
      return 8;
    case kFnReportId:  // address, 17, one byte, text length L, L bytes, CRC
      return static_cast<std::uint16_t>(received > 3 ? reply[3] + 6 : 6);
    case kFnReadArchive:  // address, 65, byte count, 128 data bytes, CRC
      return static_cast<std::uint16_t>(kArchiveBlockSize + 5);
    default:  // exception replies and anything unknown: address, function, code, CRC
      return 5;
  }
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Appends the CRC (low byte first) after Count bytes; returns the new length.
std::uint16_t AppendCrc(std::uint8_t* frame, std::uint16_t count) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame, count);
  frame[count] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[count + 1] = static_cast<std::uint8_t>(crc >> 8);
  return static_cast<std::uint16_t>(count + 2);
}

}  // namespace

TqvmModBusProtocol::TqvmModBusProtocol() = default;
TqvmModBusProtocol::~TqvmModBusProtocol() = default;

// --- properties ------------------------------------------------------------

void TqvmModBusProtocol::SetComPort(TqvmComPort* Value) {
  if (Value != nullptr) FComPort = Value;
}

void TqvmModBusProtocol::SetNetAddr(std::uint8_t Value) {
  if (Value <= 127) FNetAddr = Value;
}

void TqvmModBusProtocol::SetPacketTimeout(std::uint32_t Value) {
  const std::uint32_t v = Value / 10 * 10;
  if (v > 0 && v < 10000) FPacketTimeout = v;
}

void TqvmModBusProtocol::SetByteTimeout(std::uint32_t Value) {
  const std::uint32_t v = Value / 10 * 10;
  if (v > 0 && v < 3000) FByteTimeout = v;
}

void TqvmModBusProtocol::SetRepeatCount(std::uint8_t Value) {
  if (Value >= 1 && Value <= 24) FRepeatCount = Value;
}

void TqvmModBusProtocol::SetDeviceType(std::uint32_t Value) {
  FDeviceType = Value > 11 ? 0 : Value;
}

// --- frames ----------------------------------------------------------------

bool TqvmModBusProtocol::SendFrame(const std::uint8_t* Data, std::uint8_t Count) {
  static const char kHex[] = "0123456789ABCDEF";
  if (FComPort == nullptr || (Data == nullptr && Count > 0)) {
    FLastError = qvmErrNoPort;
    return false;
  }
  FComPort->Purge();
  FLastSent.clear();
  FLastSent.reserve(std::size_t{Count} * 3);
  std::uint8_t written = 0;
  bool ok = true;
  for (; written < Count; ++written) {
    const std::uint8_t b = Data[written];
    FLastSent.push_back(kHex[b >> 4]);
    FLastSent.push_back(kHex[b & 0x0F]);
    FLastSent.push_back(' ');
    if (!FComPort->WriteByte(b)) {
      FLastError = qvmErrNoPort;
      ok = false;
      break;
    }
  }
  if (FObserver) FObserver(true, std::span<const std::uint8_t>(Data, ok ? Count : written));
  return ok;
}

std::uint16_t TqvmModBusProtocol::ReceiveFrame(std::uint8_t* Reply) {
  FReplyComplete = false;
  if (FComPort == nullptr || Reply == nullptr) {
    FLastError = qvmErrNoPort;
    return 0;
  }
  TPollClock poll;
  poll.Pause();
  std::uint16_t n = 5;
  std::uint16_t i = 0;
  bool timedOut = false;
  while (i < n) {
    const std::uint32_t limit = (i == 0 ? FPacketTimeout : FByteTimeout) / kPollStepMs;
    std::uint32_t misses = 0;
    bool got = false;
    for (;;) {
      if (FCancelled) break;
      if (FComPort->ReadByte(Reply[i])) {
        got = true;
        break;
      }
      ++misses;
      // A vanished device will not answer: no point in waiting out the timeout.
      if (FComPort->DeviceLost()) break;
      poll.Pause();
      if (misses > limit) break;
    }
    if (!got) {
      timedOut = true;
      break;
    }
    ++i;
    // The length is decided once position 2 has arrived (function 17: 3).
    if (i == 3 || i == 4) n = ReplyLength(Reply, i);
  }
  if (FObserver) FObserver(false, std::span<const std::uint8_t>(Reply, i));
  if (timedOut) {
    FLastError = qvmErrTimeout;
    return 0;
  }
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, Reply, n - 2);
  const std::uint16_t got = static_cast<std::uint16_t>(Reply[n - 2] | (Reply[n - 1] << 8));
  if (crc != got) {
    FLastError = qvmErrCrc;
    return 0;
  }
  FLastError = qvmErrOk;
  FReplyComplete = true;
  FReplyLength = n;
  return n;
}

// --- the exchange ----------------------------------------------------------

void TqvmModBusProtocol::Exchange(std::uint16_t RequestLength) {
  FReplyComplete = false;
  FReplyLength = 0;
  for (std::uint8_t attempt = 0; attempt < FRepeatCount; ++attempt) {
    if (FCancelled) {
      FLastError = qvmErrTimeout;
      return;
    }
    SendFrame(FRequest, static_cast<std::uint8_t>(RequestLength));
    ReceiveFrame(FReply);
    if (FLastError == qvmErrOk) return;
  }
}

bool TqvmModBusProtocol::CheckFunction(std::uint8_t Function) {
  if (FLastError != qvmErrOk || !FReplyComplete) return false;
  const std::uint8_t f = FReply[1];
  if (f == Function) return true;
  if (f == (Function | kExceptionBit)) FLastException = FReply[2];
  FLastError = qvmErrBadFunction;
  return false;
}

bool TqvmModBusProtocol::Begin() {
  FLastException = 0;
  if (FComPort == nullptr) {
    FLastError = qvmErrNoPort;
    return false;
  }
  return true;
}

// Address, function and two 16-bit fields: the head of every request but function 17.
void TqvmModBusProtocol::PutHead(std::uint8_t Function, std::uint16_t A, std::uint16_t B) {
  FRequest[0] = FNetAddr;
  FRequest[1] = Function;
  PutU16(FRequest + 2, A);
  PutU16(FRequest + 4, B);
}

// --- operations ------------------------------------------------------------

bool TqvmModBusProtocol::ReadRegisters(std::uint16_t Start, std::uint16_t Count,
                                       std::span<std::uint8_t> Data) {
  if (!Begin()) return false;
  PutHead(kFnReadRegisters, Start, Count);
  Exchange(AppendCrc(FRequest, 6));
  if (!CheckFunction(kFnReadRegisters)) return false;
  // A complete function-3 reply carries exactly Reply[2] data bytes.
  const std::size_t carried = FReply[2];
  std::copy_n(FReply + 3, std::min(carried, Data.size()), Data.begin());
  return true;
}

bool TqvmModBusProtocol::ReadArchive(std::uint16_t Block, std::uint16_t Quantity,
                                     std::span<std::uint8_t> Data) {
  if (!Begin()) return false;
  PutHead(kFnReadArchive, Block, Quantity);
  Exchange(AppendCrc(FRequest, 6));
  if (!CheckFunction(kFnReadArchive)) return false;
  // The reply always carries one block; its byte count may claim more or less.
  const std::size_t carried = std::min<std::size_t>(FReply[2], kArchiveBlockSize);
  std::copy_n(FReply + 3, std::min(carried, Data.size()), Data.begin());
  return true;
}

bool TqvmModBusProtocol::WriteRegister(std::uint16_t Register, std::uint16_t Value) {
  if (!Begin()) return false;
  PutHead(kFnWriteRegister, Register, Value);
  Exchange(AppendCrc(FRequest, 6));
  return CheckFunction(kFnWriteRegister);
}

bool TqvmModBusProtocol::WriteRegisters(std::uint16_t Start, std::uint16_t Count,
                                        std::span<const std::uint8_t> Data) {
  if (!Begin()) return false;
  if (Count == 0 || Count > kMaxWriteCount || Data.size() < std::size_t{Count} * 2) {
    FLastError = qvmErrBadCount;
    return false;
  }
  if (!FEWrite) {
    FLastError = qvmErrOk;
    return true;
  }
  PutHead(kFnWriteRegisters, Start, Count);
  const std::uint16_t bytes = static_cast<std::uint16_t>(Count * 2);
  FRequest[6] = static_cast<std::uint8_t>(bytes);
  std::copy_n(Data.begin(), bytes, FRequest + 7);
  Exchange(AppendCrc(FRequest, static_cast<std::uint16_t>(7 + bytes)));
  return CheckFunction(kFnWriteRegisters);
}

std::string TqvmModBusProtocol::GetDevID() {
  if (!Begin()) return {};
  if (!FComPort->Opened() && FAutoOpenPort) FComPort->Open();
  if (!FComPort->Opened()) {
    FLastError = qvmErrPortClosed;
    return {};
  }
  FRequest[0] = FNetAddr;
  FRequest[1] = kFnReportId;
  Exchange(AppendCrc(FRequest, 2));
  if (!CheckFunction(kFnReportId)) return {};
  const std::uint8_t len = FReply[3];
  std::string text;
  text.reserve(len);
  for (std::uint16_t k = 0; k < len; ++k) {
    const std::uint8_t b = FReply[4 + k];
    if (b > 20) text.push_back(static_cast<char>(b));
  }
  return text;
}

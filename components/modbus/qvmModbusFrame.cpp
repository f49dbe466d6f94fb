#include "qvmModbusFrame.h"

#include "QvmUtils.h"

namespace QvmModbus {

std::uint16_t ReplyLength(const std::uint8_t* reply, std::size_t received) {
  switch (reply[kFunctionPos]) {
    case kFnReadRegisters:  // address, 3, byte count N, N data bytes, CRC
      return static_cast<std::uint16_t>(kReplyDataPos + reply[kByteCountPos] + kCrcLength);
    case kFnWriteRegister:   // address, 6, register, value, CRC
    case kFnWriteRegisters:  // address, 16, start, count, CRC
      return static_cast<std::uint16_t>(kHeadLength + kCrcLength);
    case kFnReportId:  // address, 17, one byte, text length L, L bytes, CRC
      return static_cast<std::uint16_t>(kIdTextPos + (received > kIdTextLengthPos ? reply[kIdTextLengthPos] : 0) +
                                        kCrcLength);
    case kFnReadArchive:  // address, 65, byte count, 128 data bytes, CRC
      return static_cast<std::uint16_t>(kReplyDataPos + kArchiveBlockSize + kCrcLength);
    default:
      return kExceptionReplyLength;
  }
}

std::uint16_t AppendCrc(std::uint8_t* frame, std::uint16_t count) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame, count);
  frame[count] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[count + 1] = static_cast<std::uint8_t>(crc >> 8);
  return static_cast<std::uint16_t>(count + 2);
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool CrcOk(std::span<const std::uint8_t> frame) {
  if (frame.size() < 3) return false;
  const std::size_t n = frame.size() - 2;
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame.first(n));
  return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

}  // namespace QvmModbus

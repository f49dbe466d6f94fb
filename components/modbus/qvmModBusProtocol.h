// Modbus RTU master on one serial port component: functions 3, 6, 16, 17 and
// the device-specific 65 (one 128-byte archive block). Builds each request with
// its CRC, writes it, polls for the reply in 10 ms steps, works out the reply's
// length from its function byte, checks its CRC and its address (a valid
// reply from another address is discarded and the wait goes on) and repeats
// the exchange up to RepeatCount times. Outcomes are LastError codes;
// nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qvmCustomProtocol.h"

class TqvmModBusProtocol : public TqvmCustomProtocol {
 public:
  TqvmModBusProtocol();
  ~TqvmModBusProtocol() override;

  // Exception code of the last reply when it was a Modbus exception reply
  // (function with bit 7 set), else 0.
  std::uint8_t LastException() const { return FLastException; }
  // Data bytes the last successful read carried: 2 x the registers asked
  // (a function-3 reply's byte count), or the 128 of an archive block; 0
  // after any other operation or a failure.
  std::uint16_t LastDataCount() const { return FLastDataCount; }

  // Function 3. The reply must carry 2 x Count data bytes (else code 8 and
  // nothing copied); copies them (never more than Data holds) to the start
  // of Data.
  bool ReadRegisters(std::uint16_t Start, std::uint16_t Count, std::span<std::uint8_t> Data);
  // Function 65. Copies the data bytes the reply carried (at most 128).
  bool ReadArchive(std::uint16_t Block, std::uint16_t Quantity, std::span<std::uint8_t> Data);
  // Function 6; always sent.
  bool WriteRegister(std::uint16_t Register, std::uint16_t Value);
  // Function 16; Data holds 2 x Count bytes. With EWrite False nothing is sent.
  bool WriteRegisters(std::uint16_t Start, std::uint16_t Count, std::span<const std::uint8_t> Data);
  // Function 17: the identification text (bytes above 20 kept), empty on failure.
  std::string GetDevID();

 protected:
  static constexpr std::size_t kBufferSize = 512;
  // Receives one reply into Reply, its length
  // decided by its function byte, and checks its CRC. A valid reply from
  // another address than NetAddr is dropped and the next one awaited within
  // what is left of PacketTimeout. Returns its length, or 0 with code 2
  // (timeout, cancelled) or 5 (CRC); code 1 without a port.
  std::uint16_t ReceiveFrame(std::span<std::uint8_t, kBufferSize> Reply);

 private:
  // Clears LastException and LastDataCount; fails with code 1 when no port is assigned.
  bool Begin();
  void PutHead(std::uint8_t Function, std::uint16_t A, std::uint16_t B);
  // Runs the attempts on the request buffer; stops after the first attempt
  // that leaves LastError at 0, whose reply must be one of Function that
  // carries DataBytes data bytes by its byte count (-1: no count to check;
  // another count sets code 8). A valid reply of any other function (its
  // exception form included) sets code 4. True when LastError is 0.
  bool Exchange(std::uint16_t RequestLength, std::uint8_t Function, int DataBytes = -1);
  // The verdict on a whole, valid reply to a request of Function.
  TReplyVerdict Judge(std::uint8_t Function, int DataBytes);

  std::uint8_t FReply[kBufferSize] = {};
  std::uint8_t FRequest[kBufferSize] = {};
  std::uint8_t FLastException = 0;
  std::uint16_t FLastDataCount = 0;
};

// Modbus RTU master on one serial port component: functions 3, 6, 16, 17 and
// the device-specific 65 (one 128-byte archive block). Builds each request with
// its CRC, writes it byte by byte, polls for the reply in 10 ms steps, works out
// the reply's length from its function byte, checks its CRC and repeats the
// exchange up to RepeatCount times. Outcomes are LastError codes; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

class TqvmComPort;

// LastError codes.
enum : std::uint32_t {
  qvmErrOk = 0,           // success; also a write that EWrite suppressed
  qvmErrNoPort = 1,       // no serial port assigned (or a request byte could not be written)
  qvmErrTimeout = 2,      // first byte not within PacketTimeout, or a later one not within ByteTimeout
  qvmErrBadFunction = 4,  // reply of another function than asked, or an exception reply
  qvmErrCrc = 5,          // reply CRC wrong
  qvmErrPortClosed = 6,   // port not open (GetDevID)
  qvmErrBadCount = 7,     // WriteRegisters with Count 0 or above 123: nothing sent
};

class TqvmModBusProtocol {
 public:
  TqvmModBusProtocol();
  virtual ~TqvmModBusProtocol();
  TqvmModBusProtocol(const TqvmModBusProtocol&) = delete;
  TqvmModBusProtocol& operator=(const TqvmModBusProtocol&) = delete;

  // Properties (values after construction: no port, address 0, 300 ms, 40 ms,
  // 3 attempts, EWrite False, AutoOpenPort False, DeviceType 0).
  TqvmComPort* ComPort() const { return FComPort; }
  void SetComPort(TqvmComPort* Value);            // none is ignored
  std::uint8_t NetAddr() const { return FNetAddr; }
  void SetNetAddr(std::uint8_t Value);            // 128..255 ignored
  std::uint32_t PacketTimeout() const { return FPacketTimeout; }
  void SetPacketTimeout(std::uint32_t Value);     // rounded down to 10; kept if 0 < v < 10000
  std::uint32_t ByteTimeout() const { return FByteTimeout; }
  void SetByteTimeout(std::uint32_t Value);       // rounded down to 10; kept if 0 < v < 3000
  std::uint8_t RepeatCount() const { return FRepeatCount; }
  void SetRepeatCount(std::uint8_t Value);        // 1..24
  std::uint32_t DeviceType() const { return FDeviceType; }
  void SetDeviceType(std::uint32_t Value);        // above 11 stored as 0
  bool AutoOpenPort() const { return FAutoOpenPort; }
  void SetAutoOpenPort(bool Value) { FAutoOpenPort = Value; }
  bool EWrite() const { return FEWrite; }
  void SetEWrite(bool Value) { FEWrite = Value; }
  std::uint32_t LastError() const { return FLastError; }
  const std::string& LastSent() const { return FLastSent; }

  // Exception code of the last reply when it was a Modbus exception reply
  // (function with bit 7 set), else 0.
  std::uint8_t LastException() const { return FLastException; }

  // Function 3. Copies the reply's data bytes (its byte count, never more than
  // Data holds) to the start of Data.
  bool ReadRegisters(std::uint16_t Start, std::uint16_t Count, std::span<std::uint8_t> Data);
  // Function 65. Copies the data bytes the reply carried (at most 128).
  bool ReadArchive(std::uint16_t Block, std::uint16_t Quantity, std::span<std::uint8_t> Data);
  // Function 6; always sent.
  bool WriteRegister(std::uint16_t Register, std::uint16_t Value);
  // Function 16; Data holds 2 x Count bytes. With EWrite False nothing is sent.
  bool WriteRegisters(std::uint16_t Start, std::uint16_t Count, std::span<const std::uint8_t> Data);
  // Function 17: the identification text (bytes above 20 kept), empty on failure.
  std::string GetDevID();

  // Watching the line (the command-line tool's trace): called with every
  // request sent and every reply received (also a partial one), as raw bytes.
  using TFrameObserver = std::function<void(bool Sent, std::span<const std::uint8_t> Bytes)>;
  void SetFrameObserver(TFrameObserver Observer) { FObserver = std::move(Observer); }

  // Abandons the exchange under way from another thread (the window closing):
  // the polling stops at its next step with code 2 and no further attempt is
  // made, until Cancel(false).
  void Cancel(bool Value = true) { FCancelled = Value; }
  bool Cancelled() const { return FCancelled; }

 protected:
  static constexpr std::size_t kBufferSize = 512;
  // Purges the port and writes Count bytes, keeping their text in LastSent.
  // False (code 1) when no port is assigned or a byte could not be written.
  bool SendFrame(const std::uint8_t* Data, std::uint8_t Count);
  // Receives one reply into Reply (at least kBufferSize bytes), its length
  // decided by its function byte, and checks its CRC. Returns its length, or
  // 0 with code 2 (timeout, cancelled) or 5 (CRC); code 1 without a port.
  std::uint16_t ReceiveFrame(std::uint8_t* Reply);
  // For derived drivers that refuse a call before any exchange.
  void SetLastError(std::uint32_t Code) { FLastError = Code; }

 private:
  // Clears LastException; fails with code 1 when no port is assigned.
  bool Begin();
  void PutHead(std::uint8_t Function, std::uint16_t A, std::uint16_t B);
  // Runs up to RepeatCount attempts of SendFrame + ReceiveFrame on the request
  // buffer; stops after the first attempt that leaves LastError at 0.
  void Exchange(std::uint16_t RequestLength);
  // After the exchange: true for a complete, valid reply of Function. A valid
  // reply of any other function (its exception form included) sets code 4.
  bool CheckFunction(std::uint8_t Function);

  TqvmComPort* FComPort = nullptr;
  bool FAutoOpenPort = false;
  bool FEWrite = false;
  std::uint8_t FRepeatCount = 3;
  std::uint32_t FPacketTimeout = 300;
  std::uint32_t FByteTimeout = 40;
  std::uint8_t FNetAddr = 0;
  std::uint32_t FLastError = 0;
  std::uint32_t FDeviceType = 0;
  std::uint8_t FReply[kBufferSize] = {};
  std::uint8_t FRequest[kBufferSize] = {};
  std::string FLastSent;
  std::uint8_t FLastException = 0;
  bool FReplyComplete = false;       // the last reception gave a whole, CRC-valid reply
  std::uint16_t FReplyLength = 0;    // its length
  TFrameObserver FObserver;
  std::atomic<bool> FCancelled{false};
};

// The seam between the serial port component and the operating system.
// TqvmCustomComPort does all its line traffic through one of these; the POSIX
// backend drives termios devices, the Win32 backend COM ports, the scripted
// backend in the tests plays a recorded line. CreateSystemComPortBackend
// (ComPortFactory.h) gives this platform's backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ComLineSettings.h"

// OS handle of an open port. The invalid value has all bits set.
using TComHandle = std::intptr_t;
inline constexpr TComHandle kInvalidComHandle = -1;

// How long a write waits for a line that takes no byte before giving up.
inline constexpr int kComWriteStallMs = 1000;

enum class TComLineKind {
  Serial,     // a local serial device
  RawTcp,     // tcp://HOST:PORT, a device server's raw byte tunnel
  Rfc2217,    // rfc2217://HOST:PORT, a device server that takes the line settings over Telnet
  ModbusTcp,  // modbus-tcp://HOST[:PORT], Modbus requests in MBAP frames
};

enum class TComReadResult {
  Byte,   // one byte was taken
  Empty,  // nothing waiting; the line is fine
  Lost,   // the device vanished (adapter pulled, peer closed); reads will not recover
};

class TComPortBackend {
 public:
  virtual ~TComPortBackend() = default;

  // Name of the device that port number ComPort stands for (port map on Linux,
  // "\\.\COMn" on Windows). Used for messages and by Open.
  virtual std::string DeviceName(std::uint8_t comPort) const = 0;

  // What kind of line port number ComPort stands for: a Modbus TCP line
  // carries Modbus requests only.
  virtual TComLineKind LineKind(std::uint8_t comPort) const { (void)comPort; return TComLineKind::Serial; }

  // Opens the device exclusively, raw at the line settings (8 data bits, the
  // parity and stop bits; unset ones as the port map entry has them, else
  // none and one), 1024-byte queues where the OS has them, reads that never
  // wait; purges both directions. Returns kInvalidComHandle on failure;
  // LastOsError() then says why.
  virtual TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) = 0;
  virtual void Close(TComHandle handle) = 0;
  // Drops pending output and discards pending input.
  virtual void Purge(TComHandle handle) = 0;
  // Writes one byte and waits until it is out. True when exactly one byte went.
  virtual bool WriteByte(TComHandle handle, std::uint8_t value) = 0;
  // Hands Count bytes to the OS in one go, so that a frame leaves as one
  // continuous transmission, and waits until they are out. Accepted is how
  // many bytes the line took. True when all went and left.
  virtual bool WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                          std::size_t& accepted) {
    for (accepted = 0; accepted < count; ++accepted)
      if (!WriteByte(handle, data[accepted])) return false;
    return true;
  }
  // Takes one byte if one has arrived; never waits.
  virtual TComReadResult ReadByte(TComHandle handle, std::uint8_t& value) = 0;
  // How many received bytes wait to be read, without taking any; -1 when
  // the backend cannot tell.
  virtual int Waiting(TComHandle handle) { (void)handle; return -1; }
  // On a line whose replies arrive whole (Modbus TCP: one MBAP unit each),
  // waits at most Ms until received bytes wait to be read (or the line is
  // gone): true then. False after Ms with nothing come, and at once on any
  // other line, whose replies come byte by byte and are polled for.
  virtual bool WaitWholeReply(TComHandle handle, int ms) { (void)handle; (void)ms; return false; }
  // True when the device behind an open handle has gone for good (adapter
  // pulled, peer closed). Asked after a failed write, to tell a stalled line
  // from a vanished one.
  virtual bool IsLost(TComHandle handle) { (void)handle; return false; }

  // The OS's own reason for the last failure, for messages ("No such file or directory").
  virtual std::string LastOsError() const = 0;
};

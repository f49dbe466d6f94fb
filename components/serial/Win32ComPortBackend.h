// Win32 backend of the serial port: COM port numbers name "\\.\COMn", raw 8 data bits
// with the parity and stop bits asked for through the DCB, overlapped single-byte reads that never wait and writes
// that wait for their completion, but never for ever. Created through
// CreateSystemComPortBackend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ComPortBackend.h"

class TWin32ComPortBackend : public TComPortBackend {
 public:
  // Without a device, port n is what the port map names for COMn, else
  // "\\.\COMn" (QvmPortMap::ResolveDevice), at the entry's parity and stop
  // bits; with one (a name such as "\\.\COM12"), every port number stands for it.
  explicit TWin32ComPortBackend(std::string device = std::string()) : FDevice(std::move(device)) {}

  std::string DeviceName(std::uint8_t comPort) const override;
  TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) override;
  // Opens a device by its name ("\\.\COM12", "COM3"), for a port given by
  // name; unset parity and stop bits are none and one.
  TComHandle OpenDevice(const std::string& path, const TComLineSettings& line);
  void Close(TComHandle handle) override;
  void Purge(TComHandle handle) override;
  bool WriteByte(TComHandle handle, std::uint8_t value) override;
  bool WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                  std::size_t& accepted) override;
  TComReadResult ReadByte(TComHandle handle, std::uint8_t& value) override;
  int Waiting(TComHandle handle) override;
  bool IsLost(TComHandle handle) override;
  std::string LastOsError() const override { return FLastOsError; }

 private:
  void Fail(const std::string& what, unsigned long err);
  // Writes Count bytes in one overlapped write; returns how many went.
  std::size_t WriteWithin(TComHandle handle, const std::uint8_t* data, std::size_t count);
  std::string FDevice;  // the one device every port number stands for; empty: COMn
  std::string FLastOsError;
  std::uint32_t FCharTimeUs = 1042;  // one character at the open baud rate
};

// termios backend of the serial port: COM port numbers resolved through the
// user's port map (or one device for every number), exclusive raw access at the line settings,
// reads that never wait. Created through CreateSystemComPortBackend.
#pragma once

#include <cstdint>
#include <string>

#include <termios.h>

#include "ComPortBackend.h"

class TPosixComPortBackend : public TComPortBackend {
 public:
  // Without a device, port n is the device the port map names
  // (QvmPortMap::ResolveDevice); with one, every port number stands for it.
  explicit TPosixComPortBackend(std::string device = std::string());

  std::string DeviceName(std::uint8_t comPort) const override;
  TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) override;
  // Opens a device by its path; unset parity and stop bits are none and one.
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
  // The control modes the last open asked termios for (PARENB, PARODD,
  // CSTOPB...): a pseudo-terminal keeps no parity, so what was asked is read
  // here rather than from the device.
  tcflag_t RequestedControlModes() const { return FRequestedCflag; }

 private:
  void Fail(const std::string& what, int err);
  // Writes what the line takes of Count bytes within kComWriteStallMs.
  std::size_t WriteWithin(int fd, const std::uint8_t* data, std::size_t count);
  // Waits until the output queue is empty: queued bytes leave at one per
  // character time. False when the line stalls.
  bool WaitDrained(int fd);
  std::string FDevice;  // the one device every port number stands for; empty: the port map
  std::string FLastOsError;
  std::uint32_t FCharTimeUs = 1042;  // one character at the open line settings
  tcflag_t FRequestedCflag = 0;
};

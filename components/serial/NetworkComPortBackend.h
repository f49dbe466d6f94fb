// The port backend of a network line (NetworkLine.h): a TCP connection to a
// device server's raw tunnel, to an RFC 2217 device server (the line
// settings sent at open) or to a Modbus TCP server (RTU frames turned into
// MBAP frames and back). Reads never wait; each frame leaves in one send.
// A dropped connection reads as a lost device; the next frame written
// connects again.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "ComPortBackend.h"
#include "MbapCodec.h"
#include "NetworkLine.h"
#include "QvmTcpSocket.h"
#include "TelnetComPortCodec.h"

class TNetworkComPortBackend : public TComPortBackend {
 public:
  // Text: the line as the user named it, for messages.
  TNetworkComPortBackend(TNetworkLine line, std::string text);

  std::string DeviceName(std::uint8_t) const override { return FText; }
  TComLineKind LineKind(std::uint8_t) const override { return FLine.Kind; }
  TComHandle Open(std::uint8_t comPort, const TComLineSettings& line) override;
  void Close(TComHandle handle) override;
  void Purge(TComHandle handle) override;
  bool WriteByte(TComHandle handle, std::uint8_t value) override;
  bool WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                  std::size_t& accepted) override;
  TComReadResult ReadByte(TComHandle handle, std::uint8_t& value) override;
  // What the connection has brought so far, as bytes of the line (a frame
  // still incomplete on a Modbus TCP line is not counted yet).
  int Waiting(TComHandle handle) override;
  bool WaitWholeReply(TComHandle handle, int ms) override;
  bool IsLost(TComHandle handle) override;
  std::string LastOsError() const override;

  // Modbus TCP replies dropped for another transaction id.
  std::uint64_t StaleReplies() const;

 private:
  // With FMutex held.
  bool Connect();
  void Drop(const std::string& why);
  // Takes what the connection has into FIn; false when it closed.
  bool Pump();

  const TNetworkLine FLine;
  const std::string FText;
  mutable std::mutex FMutex;
  TQvmTcpSocket FSocket;
  TComLineSettings FSettings;
  bool FOpen = false;
  std::deque<std::uint8_t> FIn;  // bytes for the master, as from a serial line
  TMbapCodec FMbap;
  TTelnetComPortCodec FTelnet;
  std::string FLastError;
};

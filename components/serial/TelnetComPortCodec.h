// Telnet with the COM-PORT-CONTROL option, as a device server that follows
// RFC 2217 expects it: the data with every 0xFF byte doubled (IAC IAC), the
// line settings as subnegotiations, and the server's own Telnet commands
// taken out of the data it sends. Binary transmission and suppress-go-ahead
// are agreed to; every other option is refused; the server's notifications
// (line and modem state) are read and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ComLineSettings.h"

namespace QvmTelnet {
inline constexpr std::uint8_t kIac = 0xFF, kDont = 0xFE, kDo = 0xFD, kWont = 0xFC, kWill = 0xFB, kSb = 0xFA,
                              kSe = 0xF0;
inline constexpr std::uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;
// COM-PORT-CONTROL commands sent by the client (the server answers each + 100).
inline constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                              kPurgeData = 12;
// Longest subnegotiation kept; a longer one is skipped to its end.
inline constexpr std::size_t kMaxSubnegotiation = 64;
}  // namespace QvmTelnet

class TTelnetComPortCodec {
 public:
  // What the client says first: it will use COM-PORT-CONTROL and binary
  // transmission, and asks the server for binary transmission and no go-aheads.
  std::vector<std::uint8_t> Greeting();
  // The line settings: baud rate, 8 data bits, parity, stop bits, then a
  // purge of both of the server's buffers.
  std::vector<std::uint8_t> LineSettings(const TComLineSettings& line);
  // Data for the line, every 0xFF doubled.
  static std::vector<std::uint8_t> EscapeData(const std::uint8_t* data, std::size_t count);
  // Feeds bytes from the server: data goes to Out, answers to its option
  // requests to Reply (to be sent back).
  void Feed(const std::uint8_t* data, std::size_t count, std::deque<std::uint8_t>& out,
            std::vector<std::uint8_t>& reply);
  // Starts over for a new connection.
  void Reset();

  // The server's answers to the settings (0 until one came).
  std::uint32_t ServerBaudRate() const { return FServerBaud; }
  bool ServerAcceptsComPort() const { return FComPortAccepted; }

 private:
  enum class TState { Data, Iac, Option, Sub, SubIac };
  void Negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply);
  void Subnegotiation();
  TState FState = TState::Data;
  std::uint8_t FCommand = 0;
  std::vector<std::uint8_t> FSub;
  bool FSubOverflow = false;
  // Options agreed: ours (WILL) and the server's (DO), by option number.
  bool FWill[256] = {};
  bool FDo[256] = {};
  std::uint32_t FServerBaud = 0;
  bool FComPortAccepted = false;
};

// A TCP connection for the network lines: connects within a time limit,
// sends with Nagle's delay off (a frame leaves at once, in one segment when
// it fits) and receives without waiting. BSD sockets, or Winsock on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How long a connection may take to be made.
inline constexpr int kNetConnectTimeoutMs = 3000;

enum class TNetReceive { Data, Empty, Closed };

class TQvmTcpSocket {
 public:
  TQvmTcpSocket() = default;
  ~TQvmTcpSocket() { Close(); }
  TQvmTcpSocket(const TQvmTcpSocket&) = delete;
  TQvmTcpSocket& operator=(const TQvmTcpSocket&) = delete;

  // Connects to Host:Port within TimeoutMs. False with the reason in Error
  // ("host not found", "Connection refused", "connect timed out after 3 s").
  bool Connect(const std::string& host, std::uint16_t port, int timeoutMs);
  bool Connected() const;
  void Close();
  // Sends all Count bytes in one call where the system takes them, waiting
  // for room at most StallMs in all. True when all went.
  bool Send(const std::uint8_t* data, std::size_t count, int stallMs);
  // Takes what has arrived, up to Max bytes, into Data (Received says how
  // many); never waits. Closed: the peer closed or reset the connection.
  TNetReceive Receive(std::uint8_t* data, std::size_t max, std::size_t& received);
  // Waits up to Ms for something to read (or the end of the connection).
  bool WaitReadable(int ms);
  const std::string& Error() const { return FError; }

 private:
  std::intptr_t FSocket = -1;
  std::string FError;
};

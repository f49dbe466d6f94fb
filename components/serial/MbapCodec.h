// Modbus TCP framing for a Modbus RTU master: a request frame (address,
// PDU, CRC) leaves as an MBAP frame (transaction id, protocol 0, length,
// unit id = the address, PDU); an MBAP reply comes back as the RTU frame the
// instrument would have sent, with its CRC. A reply whose transaction id is
// not the last request's (a late reply to an earlier request) is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// MBAP header: transaction id, protocol id, length (2 bytes each), unit id.
inline constexpr std::size_t kMbapHeaderSize = 7;
// The length field counts the unit id and the PDU: 2..254.
inline constexpr std::size_t kMbapMaxLength = 254;

class TMbapCodec {
 public:
  // The MBAP frame for an RTU request; empty when the frame is too short
  // (address, function and CRC at least) or its CRC is wrong. Each request
  // takes the next transaction id.
  std::vector<std::uint8_t> Request(const std::uint8_t* rtu, std::size_t count);
  // Feeds received bytes. Complete replies to the last request become RTU
  // frames in Out; stale ones are counted in Stale. False when the stream
  // cannot be MBAP (protocol id not 0, a length out of range): the bytes
  // then go to Out unchanged, so the master judges them as garbage, and
  // the connection is out of step (the caller drops it).
  bool Feed(const std::uint8_t* data, std::size_t count, std::deque<std::uint8_t>& out);
  // Forgets a reply half received (a new connection).
  void Reset() { FPending.clear(); }

  std::uint16_t LastTransaction() const { return FTransaction; }
  std::uint64_t Stale() const { return FStale; }

 private:
  std::uint16_t FTransaction = 0;
  bool FAwaiting = false;  // a request is waiting for its reply
  std::vector<std::uint8_t> FPending;
  std::uint64_t FStale = 0;
};

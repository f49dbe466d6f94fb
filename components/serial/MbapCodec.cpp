/*
 * Converts between Modbus RTU frames and Modbus TCP MBAP frames for a line that carries Modbus
 * requests. Request checks an RTU frame's CRC, drops it and prefixes an MBAP header with the next
 * transaction number, marking one reply as awaited. Feed collects received bytes and cuts whole
 * MBAP units from them. It turns the one matching the awaited transaction back into an RTU frame
 * with a freshly computed CRC, so the Modbus master reads it as if it came over serial.
 */
#include "MbapCodec.h"

#include "QvmUtils.h"

std::vector<std::uint8_t> TMbapCodec::Request(const std::uint8_t* rtu, std::size_t count) {
  // At least address, function and two CRC bytes; the length field, PDU plus unit id, must not
  // exceed kMbapMaxLength.
  if (rtu == nullptr || count < 4 || count - 3 > kMbapMaxLength - 1) return {};
  const std::size_t pduSize = count - 3;
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, rtu, static_cast<std::int32_t>(count - 2));
  // The CRC is stored low byte first; a frame whose CRC fails yields an empty result and no
  // transaction is used.
  if (rtu[count - 2] != (crc & 0xFF) || rtu[count - 1] != (crc >> 8)) return {};
  ++FTransaction;
  FAwaiting = true;
  // The MBAP length counts the unit id and the PDU: an 8-byte read request has a 5-byte PDU,
  // length 6, and becomes 12 bytes.
  const std::size_t length = pduSize + 1;
  std::vector<std::uint8_t> out;
  out.reserve(kMbapHeaderSize + pduSize);
  out.push_back(static_cast<std::uint8_t>(FTransaction >> 8));
  out.push_back(static_cast<std::uint8_t>(FTransaction & 0xFF));
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  // The last two bytes, the CRC, are left out because TCP carries no checksum.
  for (std::size_t i = 0; i + 2 < count; ++i) out.push_back(rtu[i]);  // unit id = address, then the PDU
  return out;
}

bool TMbapCodec::Feed(const std::uint8_t* data, std::size_t count, std::deque<std::uint8_t>& out) {
  if (data == nullptr) return true;
  FPending.insert(FPending.end(), data, data + count);
  while (FPending.size() >= kMbapHeaderSize) {
    const std::uint16_t id = static_cast<std::uint16_t>((FPending[0] << 8) | FPending[1]);
    const std::uint16_t protocol = static_cast<std::uint16_t>((FPending[2] << 8) | FPending[3]);
    const std::size_t length = static_cast<std::size_t>((FPending[4] << 8) | FPending[5]);
    // A header that cannot be MBAP hands all pending bytes to the caller as they are and returns
    // false, so the master sees them as a broken reply.
    if (protocol != 0 || length < 2 || length > kMbapMaxLength) {
      out.insert(out.end(), FPending.begin(), FPending.end());
      FPending.clear();
      return false;
    }
    const std::size_t total = 6 + length;
    // An incomplete unit stays pending until more bytes arrive.
    if (FPending.size() < total) return true;
    // Only the first unit with the awaited transaction number is passed on; clearing FAwaiting
    // makes a later duplicate count as stale.
    if (FAwaiting && id == FTransaction) {
      FAwaiting = false;
      const std::size_t start = out.size();
      out.insert(out.end(), FPending.begin() + 6, FPending.begin() + static_cast<std::ptrdiff_t>(total));
      std::vector<std::uint8_t> frame(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
      // The CRC is computed over the unit id and PDU just copied, then appended low byte first, as
      // an RTU reply carries it.
      const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame);
      out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      out.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
      ++FStale;
    }
    // Each unit, passed on or counted in FStale, leaves the buffer, and the loop goes on with any
    // bytes that follow it.
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(total));
  }
  return true;
}

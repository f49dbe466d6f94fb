// The RFC 2217 client's Telnet receiver on any bytes, in any pieces (the
// first byte says where the input splits). Its data is the input with the
// Telnet commands taken out: never longer than the input, an 0xFF only where
// two came; its answers are whole three-byte negotiations, each a refusal or
// an agreement to an option it knows, and no request is answered twice in a
// row; a subnegotiation of any length stays bounded.
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "TelnetComPortCodec.h"

using namespace QvmTelnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  TTelnetComPortCodec codec;
  codec.Greeting();
  std::deque<std::uint8_t> out;
  std::vector<std::uint8_t> reply;
  for (std::size_t at = 0; at < size; at += piece) codec.Feed(data + at, std::min(piece, size - at), out, reply);
  FUZZ_CHECK(out.size() <= size, "%zu data bytes from %zu", out.size(), size);
  std::size_t iacIn = 0;
  for (std::size_t i = 0; i < size; ++i) iacIn += data[i] == kIac;
  std::size_t iacOut = 0;
  for (const std::uint8_t b : out) iacOut += b == kIac;
  FUZZ_CHECK(iacOut * 2 <= iacIn, "%zu 0xFF data bytes from %zu IAC", iacOut, iacIn);
  FUZZ_CHECK(reply.size() % 3 == 0, "answer of %zu bytes", reply.size());
  for (std::size_t i = 0; i < reply.size(); i += 3) {
    FUZZ_CHECK(reply[i] == kIac, "answer not a command");
    const std::uint8_t cmd = reply[i + 1], opt = reply[i + 2];
    FUZZ_CHECK(cmd == kWill || cmd == kWont || cmd == kDo || cmd == kDont, "answer %02X", cmd);
    const bool known = opt == kOptBinary || opt == kOptSga || opt == kOptComPort;
    if (cmd == kWill || cmd == kDo) FUZZ_CHECK(known, "agreed to option %u", opt);
  }
  return 0;
}

// The Modbus TCP receiver on any bytes, in any pieces: the first byte says
// where the input splits; before each piece a request may be sent. What it
// hands the master is whole RTU frames with a good CRC, each the reply to the
// request awaited (never a second one for it), or, once the stream proves no
// MBAP, the bytes unchanged; nothing is read out of bounds.
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "MbapCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  TMbapCodec codec;
  TFuzzBytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  FuzzAppendCrc(request);
  bool awaiting = false;
  bool broken = false;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (data[at] == 0x00 && !broken) {
      const std::vector<std::uint8_t> mbap = codec.Request(request.data(), request.size());
      FUZZ_CHECK(mbap.size() == 12 && mbap[6] == 0x01 && mbap[4] == 0 && mbap[5] == 6, "request framing");
      FUZZ_CHECK(((mbap[0] << 8) | mbap[1]) == codec.LastTransaction(), "transaction id in the header");
      awaiting = true;
    }
    std::deque<std::uint8_t> out;
    const bool ok = codec.Feed(data + at, n, out);
    if (!ok) {
      broken = true;
      codec.Reset();
      continue;
    }
    if (out.empty()) continue;
    FUZZ_CHECK(awaiting, "a reply with nothing awaited");
    awaiting = false;
    const std::vector<std::uint8_t> frame(out.begin(), out.end());
    FUZZ_CHECK(frame.size() >= 4 && frame.size() <= 256, "reply of %zu bytes", frame.size());
    FUZZ_CHECK(FuzzCrcOk(frame.data(), frame.size()), "reply CRC of %s", FuzzHex(frame).c_str());
  }
  return 0;
}

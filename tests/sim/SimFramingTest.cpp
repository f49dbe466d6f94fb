// Cutting the incoming byte stream into requests and noise.
#include <gtest/gtest.h>

#include "SimFraming.h"
#include "SimTestSupport.h"

namespace {

TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct TFramed {
  std::vector<std::string> Frames, Garbage;
};

// Feeds the chunks (each followed by a Take without silence), then Takes at
// a silence; keepPartial as given.
TFramed Frame(const std::vector<TBytes>& chunks, bool keepPartial = false) {
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  TFramed out;
  auto collect = [&](TSimFramer::TResult r) {
    for (const auto& x : r.Frames) out.Frames.push_back(HexOf(x.Bytes));
    for (const auto& g : r.Garbage) out.Garbage.push_back(HexOf(g));
  };
  for (const auto& c : chunks) {
    f.Feed(c.data(), c.size());
    collect(f.Take(false, keepPartial));
  }
  collect(f.Take(true, keepPartial));
  return out;
}

TEST(SimFraming, CutsRequestsAndNoise) {
  const TBytes read = WithCrc({1, 3, 0, 0, 0, 10});  // 01 03 00 00 00 0A C5 CD
  const TBytes write16 = WithCrc({1, 16, 0, 1, 0, 2, 4, 0, 0x0A, 1, 2});
  const TBytes id = WithCrc({1, 17});
  const TBytes odd = WithCrc({1, 43, 14, 1, 0});  // length known only from the silence
  TBytes corrupt = read;
  corrupt[3] ^= 1;
  struct TCase {
    const char* Name;
    std::vector<TBytes> Chunks;
    std::vector<std::string> Frames, Garbage;
    bool KeepPartial = false;
  };
  const TCase cases[] = {
      {"one request", {read}, {HexOf(read)}, {}},
      {"byte by byte", [&] { std::vector<TBytes> v; for (auto b : read) v.push_back({b}); return v; }(), {HexOf(read)}, {}},
      {"two back to back", {Cat({read, id})}, {HexOf(read), HexOf(id)}, {}},
      {"function 16 by its byte count", {write16}, {HexOf(write16)}, {}},
      {"noise before a request", {Cat({{0xFF, 0x00, 0xA5}, read})}, {HexOf(read)}, {"FF 00 A5 "}},
      {"noise that looks like a long write", {Cat({{0x01, 0x10, 0, 0, 0, 1, 0xF0}, read})}, {HexOf(read)}, {"01 10 00 00 00 01 F0 "}},
      {"bad CRC dropped at the silence", {corrupt}, {}, {HexOf(corrupt)}},
      {"bad CRC then a good request", {corrupt, read}, {HexOf(read)}, {HexOf(corrupt)}},
      {"unknown function framed by the silence", {odd}, {HexOf(odd)}, {}},
      {"cut request dropped at the silence", {TBytes(read.begin(), read.begin() + 5)}, {}, {"01 03 00 00 00 "}},
      {"cut request kept while allowed", {TBytes(read.begin(), read.begin() + 5)}, {}, {}, true},
      {"address above 127 is noise", {{0x80, 0x90}}, {}, {"80 90 "}},
  };
  for (const auto& c : cases) {
    const TFramed r = Frame(c.Chunks, c.KeepPartial);
    EXPECT_EQ(r.Frames, c.Frames) << c.Name;
    EXPECT_EQ(r.Garbage, c.Garbage) << c.Name;
  }
}

TEST(SimFraming, CutRequestCompletedAfterAPause) {
  const TBytes read = WithCrc({1, 3, 0, 0, 0, 10});
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  f.Feed(read.data(), 4);
  EXPECT_TRUE(f.Take(true, true).Frames.empty());  // the master paused inside its request
  EXPECT_TRUE(f.PartialPending());
  f.Feed(read.data() + 4, 4);
  const auto r = f.Take(false, true);
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(HexOf(r.Frames[0].Bytes), HexOf(read));
}

TEST(SimFraming, FloodIsBounded) {
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  const TBytes junk(5000, 0x01);
  std::size_t garbage = 0;
  for (int i = 0; i < 10; ++i) {
    f.Feed(junk.data(), junk.size());
    for (const auto& g : f.Take(false, false).Garbage) garbage += g.size();
    EXPECT_LE(f.Pending(), TSimFramer::kMaxPending);
  }
  for (const auto& g : f.Take(true, false).Garbage) garbage += g.size();
  EXPECT_EQ(garbage, 50000u);
  EXPECT_TRUE(f.Empty());
}

}  // namespace

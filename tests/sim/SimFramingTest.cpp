// Cutting the incoming byte stream into requests and noise.
#include <gtest/gtest.h>

#include "SimDevice.h"
#include "SimFraming.h"
#include "SimMeter.h"
#include "SimMeterFrames.h"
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

// A request whose data holds another complete request (the write of 0xC02C
// to register 273 holds the identification request 01 11 C0 2C): however it
// is cut into arrivals, only the write comes out, and nothing is noise.
TEST(SimFraming, RequestInsideAnArrivingRequestIsNotTakenOut) {
  const TBytes write = WithCrc({1, 6, 0x01, 0x11, 0xC0, 0x2C});
  ASSERT_EQ(HexOf(write), "01 06 01 11 C0 2C 89 EE ");
  const TBytes odd = WithCrc({1, 43, 0x01, 0x11, 0xC0, 0x2C});  // length known only from the silence
  for (const TBytes& request : {write, odd}) {
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
      for (const bool keep : {false, true}) {
        const TFramed r = Frame({TBytes(request.begin(), request.begin() + cut), TBytes(request.begin() + cut, request.end())}, keep);
        EXPECT_EQ(r.Frames, std::vector<std::string>{HexOf(request)}) << HexOf(request) << "cut at " << cut;
        EXPECT_TRUE(r.Garbage.empty()) << HexOf(request) << "cut at " << cut;
      }
    }
  }
  // With a meter listening too, and a pause inside the request.
  for (std::size_t cut = 1; cut < write.size(); ++cut) {
    TSimFramer f;
    f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
    f.AddProtocol(std::make_unique<TSimMeterRecogniser>());
    f.SetListener([](TSimFrameKind, std::uint8_t addr) { return addr == 1; });
    f.Feed(write.data(), cut);
    EXPECT_TRUE(f.Take(false, true).Frames.empty()) << cut;
    EXPECT_TRUE(f.Take(true, true).Frames.empty()) << cut;  // the master paused inside its request
    f.Feed(write.data() + cut, write.size() - cut);
    const auto r = f.Take(false, true);
    ASSERT_EQ(r.Frames.size(), 1u) << cut;
    EXPECT_EQ(HexOf(r.Frames[0].Bytes), HexOf(write)) << cut;
    EXPECT_TRUE(r.Garbage.empty()) << cut;
  }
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

namespace {

// Random noise and random well-formed frames of every function: nothing
// crashes (the suite runs under the sanitizers), every frame handed on has a
// good CRC, and every answer is a well-formed reply from the instrument.
TEST(SimFraming, RandomTrafficNeverHurts) {
  unsigned seed = 20261217;
  auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  TSimDevice dev(1, *SimFindProfile("tdal2"), 0.0);
  std::size_t frames = 0, answers = 0;
  for (int round = 0; round < 3000; ++round) {
    TBytes chunk;
    if (rnd() % 3 == 0) {
      chunk.resize(rnd() % 40);
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rnd());
    } else {
      // Requests shaped as a master sends them, with random fields; now and
      // then a function of unknown length.
      static const std::uint8_t kFunctions[] = {3, 3, 6, 16, 17, 65, 4, 43};
      const std::uint8_t fn = kFunctions[rnd() % 8];
      TBytes req = {static_cast<std::uint8_t>(rnd() % 3), fn};
      std::size_t fields = fn == 17 ? 0 : 4;
      if (fn == 43) fields = rnd() % 20;
      for (std::size_t i = 0; i < fields; ++i) req.push_back(static_cast<std::uint8_t>(rnd() % 3 == 0 ? rnd() : rnd() % 9));
      if (fn == 16) {
        const std::size_t n = rnd() % 8 == 0 ? rnd() % 256 : 2u * (req[5] % 8);
        req.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) req.push_back(static_cast<std::uint8_t>(rnd()));
      }
      chunk = WithCrc(req);
    }
    f.Feed(chunk.data(), chunk.size());
    const bool silence = rnd() % 4 == 0;
    for (const auto& fr : f.Take(silence, rnd() % 2 == 0).Frames) {
      ++frames;
      ASSERT_TRUE(CrcOk(fr.Bytes)) << HexOf(fr.Bytes);
      if (fr.Bytes[0] != 1) continue;
      const TSimTransmission t = dev.Handle(fr.Bytes);
      if (t.Silent) continue;
      ++answers;
      ASSERT_GE(t.Bytes.size(), 5u);
      ASSERT_LE(t.Bytes.size(), 255u);
      EXPECT_TRUE(CrcOk(t.Bytes)) << HexOf(fr.Bytes) << "-> " << HexOf(t.Bytes);
      EXPECT_EQ(t.Bytes[0], 1);
    }
  }
  std::printf("[ figures ] random traffic: %zu frames recognised, %zu answered\n", frames, answers);
  EXPECT_GT(answers, 100u);
}

}  // namespace

namespace {

TBytes MeterRequest(std::uint8_t addr, std::uint8_t c1, std::uint8_t c2, const TBytes& data = {}) {
  return SimMeterFrames::Request(addr, c1, c2, data);
}

struct TKindFramed {
  std::vector<std::string> Frames, Garbage;
};

// Both protocols on the line; Listener as the line would answer it (none:
// every address heard).
TKindFramed FrameBoth(const std::vector<TBytes>& chunks, TSimFramer::TListener listener = nullptr,
                      bool keepPartial = false) {
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  f.AddProtocol(std::make_unique<TSimMeterRecogniser>());
  if (listener) f.SetListener(listener);
  TKindFramed out;
  auto collect = [&](TSimFramer::TResult r) {
    for (const auto& x : r.Frames)
      out.Frames.push_back((x.Kind == TSimFrameKind::Meter ? "meter " : "modbus ") + HexOf(x.Bytes));
    for (const auto& g : r.Garbage) out.Garbage.push_back(HexOf(g));
  };
  for (const auto& c : chunks) {
    f.Feed(c.data(), c.size());
    collect(f.Take(false, keepPartial));
  }
  collect(f.Take(true, keepPartial));
  return out;
}

TEST(SimFraming, MeterRequestsBesideModbus) {
  const TBytes id = MeterRequest(1, 0x00, 0x00);  // 55 01 FE 00 00 00 AB
  const TBytes read = MeterRequest(1, 0x0F, 0x01, {0x01, 0x52, 0x04});
  const TBytes longest = MeterRequest(9, 0x0F, 0x81, TBytes(248, 0x55));
  const TBytes modbus = WithCrc({1, 3, 0, 0, 0, 10});
  TBytes badSum = read;
  badSum.back() ^= 1;
  TBytes badCompl = read;
  badCompl[2] ^= 0x10;
  TBytes tooLong = {0x55, 0x01, 0xFE, 0x0F, 0x81, 249};
  struct TCase {
    const char* Name;
    std::vector<TBytes> Chunks;
    std::vector<std::string> Frames, Garbage;
  };
  const TCase cases[] = {
      {"identification request", {id}, {"meter 55 01 FE 00 00 00 AB "}, {}},
      {"byte by byte", [&] { std::vector<TBytes> v; for (auto b : read) v.push_back({b}); return v; }(), {"meter " + HexOf(read)}, {}},
      {"the longest request", {longest}, {"meter " + HexOf(longest)}, {}},
      {"meter, Modbus, meter back to back", {Cat({read, modbus, id})},
       {"meter " + HexOf(read), "modbus " + HexOf(modbus), "meter " + HexOf(id)}, {}},
      {"noise before a meter request", {Cat({{0xFF, 0x55, 0x00}, read})}, {"meter " + HexOf(read)}, {"FF 55 00 "}},
      {"bad checksum dropped at the silence", {badSum}, {}, {HexOf(badSum)}},
      {"bad complement is noise", {Cat({badCompl, id})}, {"meter " + HexOf(id)}, {HexOf(badCompl)}},
      {"length above 248 is noise", {Cat({tooLong, id})}, {"meter " + HexOf(id)}, {HexOf(tooLong)}},
  };
  for (const auto& c : cases) {
    const TKindFramed r = FrameBoth(c.Chunks);
    EXPECT_EQ(r.Frames, c.Frames) << c.Name;
    EXPECT_EQ(r.Garbage, c.Garbage) << c.Name;
  }
}

TEST(SimFraming, ARequestToModbusAddress0x55IsToldFromAMeterRequest) {
  const TBytes both = SimMeterFrames::BothWays(WithCrc);
  ASSERT_EQ(both.size(), 8u);
  auto listener = [](bool modbusAt55, bool meterAt3) {
    return [=](TSimFrameKind kind, std::uint8_t addr) {
      return (kind == TSimFrameKind::Modbus && addr == 0x55 && modbusAt55) ||
             (kind == TSimFrameKind::Meter && addr == 3 && meterAt3);
    };
  };
  // Both checks pass: the protocol of the instrument at the address decides.
  EXPECT_EQ(FrameBoth({both}, listener(false, true)).Frames, std::vector<std::string>{"meter " + HexOf(both)});
  EXPECT_EQ(FrameBoth({both}, listener(true, false)).Frames, std::vector<std::string>{"modbus " + HexOf(both)});

  // A Modbus request to 0x55 whose bytes 1 and 2 pass for a meter address
  // and its complement: the meter reading fails its checksum, the CRC holds.
  TBytes modbus;
  for (std::uint8_t count = 1; modbus.empty(); ++count) {
    const TBytes f = WithCrc({0x55, 0x03, 0xFC, 0x00, 0x00, count});
    unsigned sum = 0;
    for (std::size_t i = 0; i < 7; ++i) sum += f[i];
    if (static_cast<std::uint8_t>(~sum) != f[7]) modbus = f;
  }
  EXPECT_EQ(FrameBoth({modbus}, listener(true, true)).Frames, std::vector<std::string>{"modbus " + HexOf(modbus)});
  EXPECT_EQ(FrameBoth({modbus}, listener(false, false)).Frames, std::vector<std::string>{"modbus " + HexOf(modbus)});

  // A meter request that begins like a Modbus request to 0x55 (function 1,
  // eight bytes): complete after seven bytes for the meter at 1.
  const TBytes id = MeterRequest(1, 0x00, 0x00);
  auto meterAt1 = [](TSimFrameKind kind, std::uint8_t addr) { return kind == TSimFrameKind::Meter && addr == 1; };
  auto modbusAt55 = [](TSimFrameKind kind, std::uint8_t addr) { return kind == TSimFrameKind::Modbus && addr == 0x55; };
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  f.AddProtocol(std::make_unique<TSimMeterRecogniser>());
  f.SetListener(meterAt1);
  f.Feed(id.data(), id.size());
  auto r = f.Take(false, false);
  ASSERT_EQ(r.Frames.size(), 1u);  // no silence needed
  EXPECT_EQ(r.Frames[0].Kind, TSimFrameKind::Meter);
  // With a Modbus instrument at 0x55 and no meter at 1 the framer waits for
  // the eighth byte the Modbus reading needs.
  f.SetListener(modbusAt55);
  f.Feed(id.data(), id.size());
  EXPECT_TRUE(f.Take(false, false).Frames.empty());
  EXPECT_TRUE(f.PartialPending());
}

}  // namespace

namespace {

// Random noise, Modbus requests and meter requests with random fields on
// one line: every frame handed on passes its own check, and every meter
// answer is a well-formed reply from the meter.
TEST(SimFraming, RandomTrafficOfBothProtocols) {
  unsigned seed = 424242;
  auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  TSimFramer f;
  f.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  f.AddProtocol(std::make_unique<TSimMeterRecogniser>());
  TSimMeter meter(1, *SimFindMeterProfile("zor360"), 0.0);
  meter.Unlock();
  std::size_t meterFrames = 0, answers = 0;
  for (int round = 0; round < 3000; ++round) {
    TBytes chunk;
    const unsigned pick = rnd() % 3;
    if (pick == 0) {
      chunk.resize(rnd() % 40);
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rnd());
    } else if (pick == 1) {
      chunk = WithCrc({static_cast<std::uint8_t>(rnd() % 3), 3, 0, static_cast<std::uint8_t>(rnd()), 0, 2});
    } else {
      static const std::uint16_t kCommands[] = {0x0000, 0x0001, 0x0C00, 0x0C01, 0x0F01, 0x0F02,
                                                0x0F03, 0x0F81, 0x0F82, 0x0FF1, 0x7777, 0x1234};
      const std::uint16_t cmd = kCommands[rnd() % 12];
      TBytes data(rnd() % 4 == 0 ? rnd() % 249 : rnd() % 6);
      for (auto& b : data) b = static_cast<std::uint8_t>(rnd() % 3 == 0 ? rnd() : rnd() % 8);
      chunk = MeterRequest(static_cast<std::uint8_t>(rnd() % 3), static_cast<std::uint8_t>(cmd >> 8),
                           static_cast<std::uint8_t>(cmd & 0xFF), data);
    }
    f.Feed(chunk.data(), chunk.size());
    for (const auto& fr : f.Take(rnd() % 4 == 0, rnd() % 2 == 0).Frames) {
      if (fr.Kind == TSimFrameKind::Modbus) {
        ASSERT_TRUE(CrcOk(fr.Bytes)) << HexOf(fr.Bytes);
        continue;
      }
      ++meterFrames;
      ASSERT_EQ(fr.Bytes.size(), fr.Bytes[5] + 7u);
      if (fr.Bytes[1] != 1) continue;
      const TSimTransmission t = meter.Handle(fr.Bytes);
      if (t.Silent) continue;
      ++answers;
      ASSERT_GE(t.Bytes.size(), 7u);
      ASSERT_LE(t.Bytes.size(), 255u);
      ASSERT_EQ(t.Bytes.size(), t.Bytes[5] + 7u);
      EXPECT_EQ(t.Bytes[0], 0xAA);
      EXPECT_EQ(t.Bytes[2], 0xFE);
      unsigned sum = 0;
      for (std::size_t i = 0; i + 1 < t.Bytes.size(); ++i) sum += t.Bytes[i];
      EXPECT_EQ(t.Bytes.back(), static_cast<std::uint8_t>(~sum));
    }
  }
  std::printf("[ figures ] random traffic of both protocols: %zu meter frames, %zu answered\n", meterFrames, answers);
  EXPECT_GT(answers, 20u);
}

}  // namespace

// The simulator's framing and request handling, both protocols on one line:
// Modbus instruments and meters at a few addresses, fed with chunks of raw
// bytes and of well-formed requests of either protocol (cut anywhere), with
// silences and faults switched on between them.
//
// The oracle: no byte is lost or made up (frames, noise and what is pending
// add up to what was fed), nothing pending outlasts a final silence or grows
// past the framer's bound, every frame handed on passes its protocol's
// check, and, while an instrument has had no fault switched on, every reply
// is a well-formed reply of its protocol to that very request.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "FuzzSupport.h"
#include "QvmClock.h"
#include "SimFraming.h"
#include "SimInstruments.h"

namespace {

constexpr std::uint8_t kAddresses[] = {1, 0x55, 5, 3, 0, 127};
const char* const kProfiles[] = {"tdal2", "pik", "zor360", "dal350", "dal1538", "zor340"};

TFuzzBytes ModbusRequest(FuzzedDataProvider& in) {
  static const std::uint8_t kFunctions[] = {3, 6, 16, 17, 65, 1, 43, 15};
  TFuzzBytes r{kAddresses[in.ConsumeIntegralInRange<std::size_t>(0, 5)],
               kFunctions[in.ConsumeIntegralInRange<std::size_t>(0, 7)]};
  if (r[1] == 16 || r[1] == 15) {
    const std::uint16_t start = in.ConsumeIntegral<std::uint16_t>();
    const std::uint8_t count = in.ConsumeIntegralInRange<std::uint8_t>(0, 125);
    const std::uint8_t bytes = in.ConsumeBool() ? static_cast<std::uint8_t>(count * 2) : in.ConsumeIntegral<std::uint8_t>();
    r.insert(r.end(), {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start), 0, count, bytes});
    const TFuzzBytes data = in.ConsumeBytes<std::uint8_t>(bytes);
    r.insert(r.end(), data.begin(), data.end());
    r.resize(7u + bytes, 0);
  } else if (r[1] != 17) {
    const TFuzzBytes fields = in.ConsumeBytes<std::uint8_t>(r[1] == 43 ? in.ConsumeIntegralInRange<std::size_t>(0, 8) : 4);
    r.insert(r.end(), fields.begin(), fields.end());
    if (r[1] != 43) r.resize(6, 0);
  }
  FuzzAppendCrc(r);
  return r;
}

TFuzzBytes MeterRequest(FuzzedDataProvider& in) {
  static const std::uint16_t kCommands[] = {0x0000, 0x0001, 0x0C00, 0x0C01, 0x0F01, 0x0F02, 0x0F03, 0x0F81, 0x0F82, 0x0FF1, 0x7777};
  const std::uint8_t addr = kAddresses[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
  const std::uint16_t cmd = in.ConsumeBool() ? kCommands[in.ConsumeIntegralInRange<std::size_t>(0, 10)]
                                             : in.ConsumeIntegral<std::uint16_t>();
  const TFuzzBytes data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 248));
  TFuzzBytes r{0x55, addr, static_cast<std::uint8_t>(~addr), static_cast<std::uint8_t>(cmd >> 8),
               static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(FuzzMeterSum(r.data(), r.size()));
  return r;
}

bool ModbusFrameOk(const TFuzzBytes& f) { return f.size() >= 4 && f[0] <= 127 && FuzzCrcOk(f.data(), f.size()); }
bool MeterFrameOk(const TFuzzBytes& f) {
  return f.size() >= 7 && f[0] == 0x55 && f[1] <= 127 && f[2] == static_cast<std::uint8_t>(~f[1]) && f[5] <= 248 &&
         f.size() == f[5] + 7u && FuzzMeterSum(f.data(), f.size() - 1) == f.back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QvmClock::TFixedClock fixedTime({2026, 3, 14, 6, 15, 9, 26, 0});
  FuzzedDataProvider in(data, size);
  TSimInstruments sim;
  // One Modbus instrument and one meter at least; the others now and then
  // (a Modbus instrument's register memory is the dearest part of a run).
  const std::uint8_t present = in.ConsumeIntegral<std::uint8_t>();
  for (std::size_t k = 0; k < 6; ++k)
    if (k == 0 || k == 2 || (present >> (2 * k) & 3) == 3)
      FUZZ_CHECK(sim.AddDevice(kAddresses[k], kProfiles[k]), "device %zu", k);
  sim.Freeze(true);
  std::set<std::uint8_t> faulty;

  TSimFramer framer;
  framer.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  framer.AddProtocol(std::make_unique<TSimMeterRecogniser>());
  framer.SetListener([&](TSimFrameKind kind, std::uint8_t addr) { return sim.Listens(kind, addr); });

  std::size_t fed = 0, framed = 0, dropped = 0;
  auto deliver = [&](const TSimFramer::TResult& r) {
    for (const auto& g : r.Garbage) dropped += g.size();
    for (const TSimFrame& f : r.Frames) {
      framed += f.Bytes.size();
      const bool modbus = f.Kind == TSimFrameKind::Modbus;
      FUZZ_CHECK(modbus ? ModbusFrameOk(f.Bytes) : f.Kind == TSimFrameKind::Meter && MeterFrameOk(f.Bytes),
                 "frame %s passed on", FuzzHex(f.Bytes).c_str());
      const TSimAnswer a = sim.Answer(f);
      const std::uint8_t to = f.Bytes[modbus ? 0 : 1];
      if (!a.Refused.empty() || a.Out.Silent || faulty.count(to)) continue;
      FUZZ_CHECK(sim.Listens(f.Kind, to), "an answer from nobody at %u", to);
      const TFuzzBytes& out = a.Out.Bytes;
      if (modbus) {
        FUZZ_CHECK(FuzzCrcOk(out.data(), out.size()) && out[0] == to &&
                       (out[1] == f.Bytes[1] || out[1] == (f.Bytes[1] | 0x80)),
                   "reply %s to %s", FuzzHex(out).c_str(), FuzzHex(f.Bytes).c_str());
      } else {
        FUZZ_CHECK(out.size() >= 7 && out[0] == 0xAA && out[1] == to && out[2] == static_cast<std::uint8_t>(~to) &&
                       out.size() == out[5] + 7u && FuzzMeterSum(out.data(), out.size() - 1) == out.back(),
                   "reply %s to %s", FuzzHex(out).c_str(), FuzzHex(f.Bytes).c_str());
      }
    }
    FUZZ_CHECK(framer.Pending() <= TSimFramer::kMaxPending, "%zu bytes pending", framer.Pending());
  };

  while (in.remaining_bytes() > 0) {
    const std::uint8_t action = in.ConsumeIntegral<std::uint8_t>();
    const bool keep = action & 0x80;
    TFuzzBytes chunk;
    switch (action & 7) {
      case 0:
        deliver(framer.Take(true, keep));
        continue;
      case 1: {
        const std::uint8_t addr = kAddresses[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
        TSimFault fault;
        fault.Kind = static_cast<TSimFaultKind>(in.ConsumeIntegralInRange<int>(0, 7));
        fault.Param = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
        fault.At = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
        fault.Count = in.ConsumeIntegralInRange<int>(-1, 3);
        if (auto i = sim.Instrument(addr)) {
          i->Faults().Set(fault);
          faulty.insert(addr);
        }
        continue;
      }
      case 2: case 3:
        chunk = ModbusRequest(in);
        break;
      case 4: case 5:
        chunk = MeterRequest(in);
        break;
      default:
        chunk = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 64));
        break;
    }
    // In one piece or two, as a line delivers it.
    const std::size_t cut = chunk.empty() ? 0 : in.ConsumeIntegralInRange<std::size_t>(0, chunk.size());
    for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, chunk.size()}}) {
      if (from == to) continue;
      framer.Feed(chunk.data() + from, to - from);
      fed += to - from;
      deliver(framer.Take(false, keep));
      FUZZ_CHECK(fed == framed + dropped + framer.Pending(), "fed %zu, framed %zu, dropped %zu, pending %zu", fed,
                 framed, dropped, framer.Pending());
    }
  }
  deliver(framer.Take(true, false));
  FUZZ_CHECK(framer.Empty(), "%zu bytes outlast the silence", framer.Pending());
  FUZZ_CHECK(fed == framed + dropped, "fed %zu, framed %zu, dropped %zu", fed, framed, dropped);
  return 0;
}

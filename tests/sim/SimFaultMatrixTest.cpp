// Every fault of the simulated instruments against every operation family of
// both masters over a pseudo-terminal: the code each operation ends with and
// an upper bound on its time from the timing model (PacketTimeout for the
// first byte, ByteTimeout for a later one, the line time, the meter's pause
// after a failure, with room for a loaded machine). Then a device that
// vanishes in the middle of a reply and a port that another program holds.
//
// The simulator runs on a thread of this process, which a busy machine may
// hold back, and a master held back polls fewer times a second and so waits
// longer than its timeouts, never shorter. A reply that should come at once
// is therefore awaited with long timeouts (they cost nothing when it comes);
// a fault that makes the reply late makes it far later than the short
// timeouts it is timed against.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "SimMastersLine.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCom = 11;
// Room for a loaded machine on top of the model.
constexpr milliseconds kSlack{1500};
// Timeouts for a reply that comes at once.
constexpr std::uint32_t kLongPacketTimeoutMs = 2000, kLongByteTimeoutMs = 1000;
// How late a late fault makes the reply (or its rest): ten PacketTimeouts.
constexpr std::uint32_t kLateMs = 1000;

class SimFaultMatrix : public SimMastersLine {
 protected:
  SimFaultMatrix() : SimMastersLine(kCom) {}
  void SetUp() override {
    SimMastersLine::SetUp();
    for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&Modbus), static_cast<TqvmCustomProtocol*>(&Meter)}) {
      m->SetRepeatCount(1);
      m->SetEWrite(true);
      m->SetFrameObserver([this](bool sent, std::span<const std::uint8_t>) {
        if (sent) ++Requests;
      });
    }
  }
  static void SetTimeouts(TqvmCustomProtocol& master, bool longOnes) {
    master.SetPacketTimeout(longOnes ? kLongPacketTimeoutMs : kPacketTimeoutMs);
    master.SetByteTimeout(longOnes ? kLongByteTimeoutMs : kByteTimeoutMs);
  }
  // Waits until the simulator has dealt with every request the masters sent
  // (a late reply written out in full), then for the line to fall quiet, and
  // lets the master wait out the replies it owes with the short timeouts, so
  // that the next case starts on a settled line.
  void SettleLine(TqvmCustomProtocol& master) {
    for (int i = 0; i < 1000 && Sim.RequestsServed() < Requests; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GE(Sim.RequestsServed(), Requests) << "the simulator did not deal with every request";
    for (auto quietSince = Clock::now(); Clock::now() - quietSince < milliseconds(100);) {
      std::uint8_t b = 0;
      if (Port.ReadByte(b))
        quietSince = Clock::now();
      else
        std::this_thread::sleep_for(milliseconds(5));
    }
    SetTimeouts(master, false);
    master.AwaitOwedReplies();
    ASSERT_FALSE(master.OwesReplies());
  }

  std::uint64_t Requests = 0;  // sent by the masters
};

// One operation family of one master; true when it succeeded, the code in
// the master's LastError.
struct TOperation {
  const char* Name;
  bool Meter;
  std::function<bool(TqvmModBusProtocol&, TqvmZetProtocol&)> Run;
};

std::vector<TOperation> Operations() {
  return {
      {"modbus read", false,
       [](TqvmModBusProtocol& m, TqvmZetProtocol&) {
         std::array<std::uint8_t, 4> d{};
         return m.ReadRegisters(100, 2, d);
       }},
      {"modbus archive", false,
       [](TqvmModBusProtocol& m, TqvmZetProtocol&) {
         std::array<std::uint8_t, 128> d{};
         return m.ReadArchive(1, 1, d);
       }},
      {"modbus write one", false, [](TqvmModBusProtocol& m, TqvmZetProtocol&) { return m.WriteRegister(2201, 5); }},
      {"modbus write several", false,
       [](TqvmModBusProtocol& m, TqvmZetProtocol&) {
         const std::array<std::uint8_t, 2> d{0, 6};
         return m.WriteRegisters(2201, 1, d);
       }},
      {"modbus identification", false,
       [](TqvmModBusProtocol& m, TqvmZetProtocol&) { return !m.GetDevID().empty(); }},
      {"meter read", true,
       [](TqvmModBusProtocol&, TqvmZetProtocol& z) {
         std::array<std::uint8_t, 4> d{};
         return z.ReadCfg(0x100, d, 4);
       }},
      {"meter clock write", true,
       [](TqvmModBusProtocol&, TqvmZetProtocol& z) {
         std::array<std::uint8_t, 2> d{0x12, 0x34};
         return z.WriteRtc128(0x20, d, 2);
       }},
      {"meter command", true, [](TqvmModBusProtocol&, TqvmZetProtocol& z) { return !z.UnlockWrite().empty(); }},
      {"meter identification", true, [](TqvmModBusProtocol&, TqvmZetProtocol& z) { return !z.GetDevID().empty(); }},
  };
}

struct TFaultCase {
  const char* Name;
  TSimFault Fault;  // Count 1: the next reply
  bool Late;        // the reply comes late or never: timed against the short timeouts
  std::uint32_t ModbusCode;
  std::uint32_t MeterCode;
  bool ForMeter = true;  // the meters act on it
  bool ForModbus = true;
};

constexpr std::uint32_t kNotApplicable = 0xFFFF;

TEST_F(SimFaultMatrix, EveryFaultAgainstEveryOperation) {
  using K = TSimFaultKind;
  const TFaultCase faults[] = {
      {"none", {K::SlowTurnaround, 0, 0, 0}, false, qvmErrOk, qvmErrOk},
      {"silent", {K::NoAnswer, 0, 0, 1}, true, qvmErrTimeout, qvmErrTimeout},
      {"bad checksum", {K::BadCrc, 0, 0, 1}, false, qvmErrCrc, qvmErrCrc},
      {"bad complement", {K::BadComplement, 0, 0, 1}, false, kNotApplicable, qvmErrBadComplement, true, false},
      // Modbus has no start byte: the noise is taken for the reply's head. A
      // meter hunts for its start byte and drops the noise.
      {"stray bytes", {K::StrayBytes, 3, 0, 1}, false, qvmErrCrc, qvmErrOk},
      {"gap beyond the byte timeout", {K::Gap, kLateMs, 3, 1}, true, qvmErrTimeout, qvmErrTimeout},
      {"truncated", {K::Truncate, 1, 0, 1}, true, qvmErrTimeout, qvmErrTimeout},
      {"exception", {K::Exception, 2, 0, 1}, false, qvmErrBadFunction, kNotApplicable, false, true},
      // The same delay as the next case's short PacketTimeout, well within the long one.
      {"slow within the packet timeout", {K::SlowTurnaround, 2 * kPacketTimeoutMs, 0, 1}, false, qvmErrOk, qvmErrOk},
      {"slow beyond the packet timeout", {K::SlowTurnaround, kLateMs, 0, 1}, true, qvmErrTimeout, qvmErrTimeout},
  };
  for (const TFaultCase& f : faults) {
    for (const TOperation& op : Operations()) {
      const std::uint32_t expected = op.Meter ? f.MeterCode : f.ModbusCode;
      if (expected == kNotApplicable) continue;
      SCOPED_TRACE(std::string(f.Name) + " / " + op.Name);
      TqvmCustomProtocol& master = op.Meter ? static_cast<TqvmCustomProtocol&>(Meter) : Modbus;
      // A good exchange first, so that the faulted one starts on a settled
      // line (the wait after an earlier failure is not part of its time).
      SetTimeouts(master, true);
      ASSERT_TRUE(op.Run(Modbus, Meter)) << "before the fault: code " << master.LastError();
      SetTimeouts(master, !f.Late);
      TSimFaults& faults = Faults(op.Meter);
      if (f.Fault.Count != 0) faults.Set(f.Fault);
      const auto t0 = Clock::now();
      const bool ok = op.Run(Modbus, Meter);
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
      EXPECT_EQ(master.LastError(), expected);
      EXPECT_EQ(ok, expected == qvmErrOk);
      // The model: the first byte within PacketTimeout (or the fault's own
      // delay), the reply at the line's pace (under 50 ms at 57600 baud),
      // at most ByteTimeout for the byte that never comes, the meter's pause
      // after a failure.
      const milliseconds model{master.PacketTimeout() + master.ByteTimeout() + 50 +
                               (op.Meter && expected != qvmErrOk ? TqvmZetProtocol::kPauseAfterFailureMs : 0)};
      EXPECT_LT(took, model + kSlack) << "model " << model.count() << " ms";
      SettleLine(master);
      faults.ClearAll();
    }
  }
}

// The instrument's side of the line disappears while a reply is arriving:
// the operation ends at once with a timeout, whatever the remaining wait.
TEST_F(SimFaultMatrix, DeviceVanishingMidReply) {
  for (const bool meter : {false, true}) {
    SCOPED_TRACE(meter ? "meter" : "modbus");
    TqvmCustomProtocol& master = meter ? static_cast<TqvmCustomProtocol&>(Meter) : Modbus;
    master.SetPacketTimeout(5000);
    master.SetByteTimeout(5000);
    TSimFaults& faults = Faults(meter);
    faults.Set({TSimFaultKind::Gap, 3000, 3, 1});
    std::thread vanish([&] {
      std::this_thread::sleep_for(milliseconds(300));
      Sim.Stop();
    });
    const auto t0 = Clock::now();
    std::array<std::uint8_t, 4> d{};
    const bool ok = meter ? Meter.ReadCfg(0x100, d, 4) : Modbus.ReadRegisters(100, 2, d);
    const auto took = Clock::now() - t0;
    vanish.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(master.LastError(), qvmErrTimeout);
    // Well before the 3 s gap or the 5 s timeouts.
    EXPECT_LT(took, milliseconds(300) + kSlack);
    // The next operation on the vanished line fails at once too.
    const auto t1 = Clock::now();
    EXPECT_FALSE(meter ? Meter.ReadCfg(0x100, d, 4) : Modbus.ReadRegisters(100, 2, d));
    EXPECT_LT(Clock::now() - t1, kSlack);
    // A fresh line for the other master.
    Port.Close();
    ASSERT_TRUE(Sim.Start());
    ASSERT_TRUE(Sim.LinkAsCom(kCom)) << Sim.LastError();
    ASSERT_TRUE(Port.Open());
  }
}

// Another program holds the port: it does not open; the meter master says
// so with code 6, the Modbus master (which leaves the port to its caller)
// fails; neither reaches the instrument.
TEST_F(SimFaultMatrix, SecondProgramHoldingThePort) {
  TqvmComPort second;
  second.SetComPort(kCom);
  second.SetBaudRate(57600);
  EXPECT_FALSE(second.Open());
  TqvmModBusProtocol modbus;
  TqvmZetProtocol meter;
  for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&modbus), static_cast<TqvmCustomProtocol*>(&meter)}) {
    m->SetComPort(&second);
    m->SetAutoOpenPort(true);
  }
  std::atomic<int> requests{0};
  Sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) ++requests;
  });
  std::array<std::uint8_t, 4> d{};
  EXPECT_FALSE(modbus.ReadRegisters(100, 2, d));
  EXPECT_NE(modbus.LastError(), qvmErrOk);
  EXPECT_FALSE(meter.ReadCfg(0x100, d, 4));
  EXPECT_EQ(meter.LastError(), qvmErrPortClosed);
  EXPECT_FALSE(second.Opened());
  std::this_thread::sleep_for(milliseconds(50));
  Sim.SetFrameObserver(nullptr);
  EXPECT_EQ(requests, 0);
  // The holder's exchanges go on.
  EXPECT_TRUE(Modbus.ReadRegisters(100, 2, d)) << Modbus.LastError();
}

}  // namespace

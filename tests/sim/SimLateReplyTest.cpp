// Late replies over a pseudo-terminal: a simulated instrument that answers
// after the master's PacketTimeout never has its late reply taken for the
// answer to another request, by either master. Each operation either fails or
// hands out its own register's data.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "SimMastersLine.h"
#include "qvmDal1538.h"

namespace {

class SimLateReply : public SimMastersLine {
 protected:
  // Longer than the line's: the simulator runs in this process, and on a busy
  // machine it may take a request up to a hundred milliseconds or more after
  // it came. With a few hundred milliseconds per timeout each late reply
  // still stays well inside the bound the case is about.
  static constexpr std::uint32_t kPacketTimeoutMs = 300;

  SimLateReply() : SimMastersLine(9) {}
  void SetUp() override {
    SimMastersLine::SetUp();
    if (HasFatalFailure()) return;
    Modbus.SetPacketTimeout(kPacketTimeoutMs);
    Meter.SetPacketTimeout(kPacketTimeoutMs);
    // Distinct contents in every register read, so that a reply of another
    // request shows.
    for (std::uint16_t r = 0; r < 8; ++r)
      ASSERT_TRUE(Sim.Modbus(kModbusAddr)->SetWords(100 + r, {std::uint16_t(0x1100 + r)}));
    std::vector<std::uint8_t> cfg(16);
    for (std::size_t k = 0; k < cfg.size(); ++k) cfg[k] = static_cast<std::uint8_t>(0xA0 + k);
    ASSERT_TRUE(Sim.Meter(kMeterAddr)->Write(TSimMeterArea::Cfg, 0x100, cfg));
  }

  // Operation k (0..3) reads its own register (Modbus: one register at
  // 100+k; meter: one byte at 0x100+k); what it handed out, or nothing.
  std::optional<std::uint16_t> Read(bool meter, int k) {
    std::array<std::uint8_t, 2> buf{0xEE, 0xEE};
    if (meter) {
      if (!Meter.ReadCfg(static_cast<std::uint16_t>(0x100 + k), buf, 1)) return std::nullopt;
      return buf[0];
    }
    if (!Modbus.ReadRegisters(static_cast<std::uint16_t>(100 + k), 1, buf)) return std::nullopt;
    return static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
  }
  static std::uint16_t Expected(bool meter, int k) {
    return meter ? static_cast<std::uint16_t>(0xA0 + k) : static_cast<std::uint16_t>(0x1100 + k);
  }

  // Four reads, then one more once the late replies are over: what went
  // wrong, or nothing. No operation hands out another request's reply, and
  // the line settles so that the reads go through.
  std::string RunCase(bool meter) {
    std::string wrong;
    int succeeded = 0;
    for (int k = 0; k < 4; ++k) {
      const auto got = Read(meter, k);
      if (!got) continue;
      ++succeeded;
      if (*got != Expected(meter, k))
        wrong += "operation " + std::to_string(k) + " handed out another request's reply; ";
    }
    if (succeeded < 2) wrong += std::to_string(succeeded) + " reads of 4 went through; ";
    if (Read(meter, 3) != Expected(meter, 3)) wrong += "the line did not settle; ";
    return wrong;
  }

  // How late a reply may leave and the case still hold, and how often a case
  // is run at most.
  static constexpr double kOnTimeMs = 5;
  static constexpr int kRuns = 8;

};

struct TLateCase {
  const char* Name;
  std::uint32_t SlowMs;  // the instrument's extra turnaround
  int SlowReplies;       // how many replies are late
  int Repeat;            // the master's attempts per operation
};

TEST_F(SimLateReply, NoOperationTakesAnotherRequestsReply) {
  const TLateCase cases[] = {
      // The first read's late reply meets the retry (same request, right
      // data); the retry's own late reply must not answer the second read.
      {"two late replies, two attempts", 2 * kPacketTimeoutMs, 2, 2},
      {"one late reply, two attempts", 2 * kPacketTimeoutMs, 1, 2},
      // The first read fails outright; its late reply (within twice the
      // timeout) must not answer the read after the stall.
      {"stalled instrument, one attempt", 3 * kPacketTimeoutMs / 2, 1, 1},
      {"three late replies, three attempts", 3 * kPacketTimeoutMs / 2, 3, 3},
      // Up to four timeouts late: the next operation waits the window out.
      // (The instrument answers one request after the other: with more
      // attempts each later reply is later still after its own request.)
      {"stalled three timeouts, one attempt", 3 * kPacketTimeoutMs, 1, 1},
  };
  for (const bool meter : {false, true}) {
    for (const TLateCase& c : cases) {
      SCOPED_TRACE(std::string(meter ? "meter: " : "modbus: ") + c.Name);
      Modbus.SetRepeatCount(c.Repeat);
      Meter.SetRepeatCount(c.Repeat);
      // The master works out when the rest of the late replies can come
      // from when the first one came: the case holds for an instrument that
      // keeps its turnaround. A run in which the simulator, held up by a
      // busy machine, sent a reply late by more than a few milliseconds is
      // run again.
      std::string wrong;
      for (int run = 0; run < kRuns; ++run) {
        Sim.ResetMostLate();
        Faults(meter).Set({TSimFaultKind::SlowTurnaround, c.SlowMs, 0, c.SlowReplies});
        wrong = RunCase(meter);
        Faults(meter).ClearAll();
        if (Sim.MostLateMs() <= kOnTimeMs) break;
      }
      EXPECT_EQ(wrong, "") << "(a reply left up to " << Sim.MostLateMs() << " ms late)";
    }
  }
}

// A write's late reply does not answer the next write of another register:
// the echo of register and value is checked.
TEST_F(SimLateReply, WriteEchoMustMatch) {
  Modbus.SetRepeatCount(1);
  Modbus.SetEWrite(true);
  Faults(false).Set({TSimFaultKind::SlowTurnaround, 2 * kPacketTimeoutMs, 0, 1});
  // The first write fails (a master held up for long past its timeout may
  // still take its own echo); its echo, late, must not do for the second.
  Modbus.WriteRegister(100, 0x2222);
  EXPECT_TRUE(Modbus.WriteRegister(101, 0x3333)) << Modbus.LastError();
  EXPECT_EQ(Sim.Modbus(kModbusAddr)->Words(100, 2), (std::vector<std::uint16_t>{0x2222, 0x3333}));
}

// The DAL driver's device number is two reads (320, then 315): a late reply
// to the first is never taken for the second, which waits as any next
// operation does (issue scenario: the answer 2.3 timeouts late, one attempt).
TEST_F(SimLateReply, DriversReadThenReadNeverCrosses) {
  ASSERT_TRUE(Sim.Modbus(kModbusAddr)->SetWords(315, {0x0017, 0x77D1}));  // 1538001
  ASSERT_TRUE(Sim.Modbus(kModbusAddr)->SetWords(320, {0x0000, 0x0000}));
  TqvmDal1538 dal;
  dal.SetComPort(&Port);
  dal.SetNetAddr(kModbusAddr);
  dal.SetPacketTimeout(kPacketTimeoutMs);
  dal.SetByteTimeout(kByteTimeoutMs);
  dal.SetRepeatCount(1);
  for (const std::uint32_t late : {7 * kPacketTimeoutMs / 3, 3 * kPacketTimeoutMs}) {
    SCOPED_TRACE(late);
    Faults(false).Set({TSimFaultKind::SlowTurnaround, late, 0, 1});
    const std::string number = dal.GetDeviceNumber();
    if (!number.empty()) {
      EXPECT_EQ(number, "1538001");
    }
    EXPECT_EQ(dal.GetDeviceNumber(), "1538001");
  }
}

}  // namespace

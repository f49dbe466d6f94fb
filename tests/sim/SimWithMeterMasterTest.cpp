// The simulated meters answering the project's meter protocol master over a
// pseudo-terminal: every operation, the write lock and the clock, so that the
// simulator can stand in for a meter wherever the tool is tried.
#include <gtest/gtest.h>

#include <cstring>

#include "QvMComPort.h"
#include "QvmClock.h"
#include "QvmCp1251.h"
#include "QvmText.h"
#include "SimLine.h"
#include "TempPortMap.h"
#include "qvmZetProtocol.h"

using QvmText::HexWords;

namespace {

class SimMeterMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(5, "zor360"));
    ASSERT_TRUE(Sim.AddDevice(6, "dalm"));
    ASSERT_TRUE(Sim.AddDevice(7, "dal370"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start());
    ASSERT_TRUE(Sim.LinkAsCom(6)) << Sim.LastError();
    Port.SetComPort(6);
    Port.SetBaudRate(57600);
    ASSERT_TRUE(Port.Open());
    Meter.SetComPort(&Port);
    Meter.SetPacketTimeout(100);
    Meter.SetByteTimeout(50);
    Meter.SetRepeatCount(1);
    Meter.SetNetAddr(5);
  }
  void TearDown() override {
    Port.Close();
    Sim.Stop();
  }
  static float Float(const std::uint8_t* b) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  TTempPortMap Ports;  // COM6 is the simulator's line
  TSimLine Sim;
  TqvmComPort Port;
  TqvmZetProtocol Meter;
};

TEST_F(SimMeterMaster, ReadsEveryArea) {
  EXPECT_EQ(QvmCp1251::ToUtf8(Meter.GetDevID()), "ZOR-360 Тепловычислитель");
  EXPECT_EQ(Meter.LastError(), 0u);
  EXPECT_EQ(QvmCp1251::ToUtf8(Meter.GetSoftVer()), "3.07 от 12.03.2024");
  std::array<std::uint8_t, 146> table{};
  ASSERT_TRUE(Meter.ReadRtc2k(1504, table, 146)) << Meter.LastError();
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 144; ++i) sum = static_cast<std::uint16_t>(sum + table[i]);
  EXPECT_EQ(table[144] << 8 | table[145], static_cast<std::uint16_t>(~sum));
  std::array<std::uint8_t, 4> number{};
  ASSERT_TRUE(Meter.ReadCfg(338, number, 4));
  EXPECT_EQ(number, (std::array<std::uint8_t, 4>{0x00, 0x05, 0x7E, 0x45}));  // 360005
  std::array<std::uint8_t, 8> ram{};
  ASSERT_TRUE(Meter.ReadRAM(160, ram, 8));
  EXPECT_NE(Float(ram.data()), Float(ram.data() + 4));  // G of the two channels
  TqvmZetProtocol::TSfrTek sfr{};
  ASSERT_TRUE(Meter.GetSfrTek(sfr));
  std::array<std::uint8_t, 4> sfr1{};
  ASSERT_TRUE(Meter.ReadRAM(0, sfr1, 4));
  EXPECT_EQ(sfr[0], static_cast<std::uint32_t>(sfr1[0]) << 24 | sfr1[1] << 16 | sfr1[2] << 8 | sfr1[3]);
  std::array<std::uint8_t, 16> flash{};
  ASSERT_TRUE(Meter.ReadDataFlash(258, flash, 16));
  EXPECT_EQ(HexWords(flash), HexWords(*Sim.Meter(5)->Read(TSimMeterArea::Flash, 258, 16)));
  std::array<std::uint8_t, 4> check{};
  EXPECT_TRUE(Meter.ReadRtc128(128, check, 4));
  // Past the end of the memory the meter stays silent: a timeout.
  EXPECT_FALSE(Meter.ReadCfg(2040, table, 16));
  EXPECT_EQ(Meter.LastError(), 2u);
  // DetectDevice on each kind.
  EXPECT_EQ(Meter.DetectDevice(), 0u);
  Meter.SetNetAddr(7);
  EXPECT_EQ(Meter.DetectDevice(), 5u);
  Meter.SetNetAddr(1);  // a Modbus instrument: no meter answers there
  EXPECT_EQ(Meter.DetectDevice(), 0u);
  EXPECT_EQ(Meter.LastError(), 2u);
}

TEST_F(SimMeterMaster, WritesRefusedUntilUnlocked) {
  Meter.SetNetAddr(6);
  Meter.SetEWrite(true);
  const std::array<std::uint8_t, 8> stamp = {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD};
  EXPECT_FALSE(Meter.WriteRtc2kP(1496, stamp.data(), 8));
  EXPECT_EQ(Meter.LastError(), 2u);  // a locked meter does not answer
  std::array<std::uint8_t, 8> back{};
  ASSERT_TRUE(Meter.ReadRtc2kP(1496, back.data(), 8));
  EXPECT_EQ(back, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Meter.UnlockWrite(), "60");
  ASSERT_TRUE(Meter.WriteRtc2kP(1496, stamp.data(), 8)) << Meter.LastError();
  ASSERT_TRUE(Meter.ReadRtc2kP(1496, back.data(), 8));
  EXPECT_EQ(back, stamp);
  const std::array<std::uint8_t, 16> coefficients = {0x3C, 0x4C, 0xCC, 0xCD, 0xBD, 0x4C, 0xCC, 0xCD,
                                                     0x3F, 0x80, 0x00, 0x00, 0x3F, 0x7A, 0xE1, 0x48};
  ASSERT_TRUE(Meter.WriteCfg(1456, coefficients, 16));
  EXPECT_EQ(HexWords(*Sim.Meter(6)->Read(TSimMeterArea::Cfg, 1456, 16)), HexWords(coefficients));
  // Sixty seconds without a write lock the memory again.
  Sim.Advance(61000);
  EXPECT_FALSE(Meter.WriteCfg(1456, coefficients, 16));
  EXPECT_EQ(Meter.LastError(), 2u);
}

TEST_F(SimMeterMaster, ClockSetAndReadBackAndFactoryReset) {
  // Sunday 2009-07-05 14:03:59.
  QvmClock::TFixedClock fixed({.Year = 2009, .Month = 7, .Day = 5, .DayOfWeek = 0, .Hour = 14, .Minute = 3, .Second = 59});
  Meter.SetEWrite(true);
  ASSERT_TRUE(Meter.SetDateTime()) << Meter.LastError();
  std::array<std::uint8_t, 10> clock{};
  ASSERT_TRUE(Meter.ReadRtc128(0, clock, 10));
  EXPECT_EQ(HexWords(clock), "59 00 03 00 14 00 01 05 07 09");
  Sim.Advance(2000);
  ASSERT_TRUE(Meter.ReadRtc128(0, clock, 10));
  EXPECT_EQ(HexWords(clock), "01 00 04 00 14 00 01 05 07 09");
  // A clock write copies the meter's registers back: seconds that are not
  // BCD leave the clock as it was.
  std::array<std::uint8_t, 1> seconds = {0x9A};
  ASSERT_TRUE(Meter.WriteRtc128(0, seconds, 1));
  EXPECT_EQ(seconds[0], 0x01);

  // The factory reset of the calibration table answers one byte.
  Sim.Meter(5)->Write(TSimMeterArea::Cfg, 1616, {0x3F, 0x80, 0x00, 0x00});
  EXPECT_EQ(Meter.SendCmd(0x7777), 0);
  EXPECT_EQ(Meter.LastError(), 0u);
  EXPECT_EQ(HexWords(*Sim.Meter(5)->Read(TSimMeterArea::Cfg, 1616, 4)), "3A 83 12 6F");  // 0.001
  EXPECT_EQ(Meter.SendCmd(0x7778), 0);
  Meter.SetNetAddr(6);
  EXPECT_EQ(Meter.SendCmd(0x7777), 255);  // not a ZOR-360: no answer
}

}  // namespace

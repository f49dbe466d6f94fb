// A simulated line with a Modbus instrument (tdal2 at 1) and a meter (zor360
// at 5) on a pseudo-terminal, linked as a COM port, and both masters on one
// port to it at 57600 baud with short timeouts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "QvMComPort.h"
#include "SimLine.h"
#include "TempPortMap.h"
#include "qvmModBusProtocol.h"
#include "qvmZetProtocol.h"

class SimMastersLine : public ::testing::Test {
 protected:
  static constexpr std::uint8_t kModbusAddr = 1, kMeterAddr = 5;
  static constexpr std::uint32_t kPacketTimeoutMs = 100, kByteTimeoutMs = 50;

  explicit SimMastersLine(int com) : FCom(com) {}

  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(kModbusAddr, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(kMeterAddr, "zor360"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start());
    ASSERT_TRUE(Sim.LinkAsCom(FCom)) << Sim.LastError();
    Port.SetComPort(FCom);
    Port.SetBaudRate(57600);
    ASSERT_TRUE(Port.Open());
    Modbus.SetNetAddr(kModbusAddr);
    Meter.SetNetAddr(kMeterAddr);
    for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&Modbus), static_cast<TqvmCustomProtocol*>(&Meter)}) {
      m->SetComPort(&Port);
      m->SetPacketTimeout(kPacketTimeoutMs);
      m->SetByteTimeout(kByteTimeoutMs);
    }
  }
  void TearDown() override {
    Port.Close();
    Sim.Stop();
  }
  TSimFaults& Faults(bool meter) { return meter ? Sim.Meter(kMeterAddr)->Faults() : Sim.Modbus(kModbusAddr)->Faults(); }

  const int FCom;
  TTempPortMap Ports;
  TSimLine Sim;
  TqvmComPort Port;
  TqvmModBusProtocol Modbus;
  TqvmZetProtocol Meter;
};

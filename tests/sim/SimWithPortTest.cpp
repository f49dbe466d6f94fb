// The simulator behind the project's own serial port component, opened and
// closed for every exchange the way the tool does it.
#include <gtest/gtest.h>

#include <thread>

#include "QvMComPort.h"
#include "SimLine.h"
#include "SimTestSupport.h"
#include "TempPortMap.h"

TEST(SimWithPort, OpenExchangeCloseRepeatedly) {
  // The map is kept for the whole test so that the COM4 link and port.SetComPort(4) find each
  // other.
  const TTempPortMap map;
  TSimLine sim;
  ASSERT_TRUE(sim.AddDevice(1, "tdal2"));
  sim.Freeze(true);
  sim.SetTurnaroundMs(1);
  ASSERT_TRUE(sim.Start());
  ASSERT_TRUE(sim.LinkAsCom(4)) << sim.LastError();

  const TBytes request = WithCrc({1, 3, 0x08, 0x99, 0, 1});
  const TBytes expected = WithCrc({1, 3, 2, 0x00, 0x64});
  const auto t0 = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < 20; ++cycle) {
    TqvmComPort port;
    port.SetComPort(4);
    // Even cycles open the port at 57600 and odd ones at 19200; each cycle must still get the same
    // reply.
    port.SetBaudRate(cycle % 2 == 0 ? 57600 : 19200);
    ASSERT_TRUE(port.Open()) << "cycle " << cycle;
    // Purge drops anything left over on the line before the request goes out.
    port.Purge();
    for (std::uint8_t b : request) ASSERT_TRUE(port.WriteByte(b));
    TBytes reply;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Stops at the expected length, or after 500 ms when fewer bytes came.
    while (reply.size() < expected.size() && std::chrono::steady_clock::now() < end) {
      std::uint8_t b;
      if (port.ReadByte(b)) reply.push_back(b);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(HexOf(reply), HexOf(expected)) << "cycle " << cycle;
    port.Close();
  }
  // The time is only printed, never asserted.
  std::printf("[ figures ] 20 open/exchange/close cycles: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  // Twenty cycles must make exactly twenty requests, none lost and none counted twice.
  EXPECT_EQ(sim.Modbus(1)->RequestCount(), 20u);
  sim.Stop();
}

// The simulator's TCP servers behind the project's own port component and
// masters: the raw tunnel carries both protocols, the Modbus TCP server
// answers the Modbus master through the Modbus TCP line, clients come one
// after another, and an instrument that stays silent gives a timeout.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "ComPortFactory.h"
#include "QvMComPort.h"
#include "QvmCp1251.h"
#include "SimLine.h"
#include "SimNetServer.h"
#include "qvmModBusProtocol.h"
#include "qvmZetProtocol.h"

namespace {

// Fixture with tdal2 at address 1 and zor360 at address 5 on one simulated line, behind two TCP
// servers on the loopback interface: Raw and Modbus TCP.
class SimNetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(5, "zor360"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start());
    // Port 0 asks for any free port; Url later reads the port actually bound through Port().
    ASSERT_TRUE(Raw.Start("127.0.0.1", 0)) << Raw.LastError();
    ASSERT_TRUE(Mbap.Start("127.0.0.1", 0)) << Mbap.LastError();
  }
  void TearDown() override {
    // Both servers are stopped before the line they serve.
    Raw.Stop();
    Mbap.Stop();
    Sim.Stop();
  }
  // A port on the URL, with both masters on it.
  struct TClient {
    // The URL's scheme picks the port backend: "tcp" for the raw tunnel, "modbus-tcp" for the
    // Modbus TCP line.
    explicit TClient(const std::string& url) : Port(CreateSystemComPortBackend(url)) {
      Port.SetBaudRate(57600);
      Modbus.SetNetAddr(1);
      Meter.SetNetAddr(5);
      for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&Modbus), static_cast<TqvmCustomProtocol*>(&Meter)}) {
        m->SetComPort(&Port);
        m->SetPacketTimeout(200);
        m->SetByteTimeout(50);
        // A 200 ms packet timeout and a repeat count of 1 keep each unanswered request short,
        // which the 5 s bound in SilentInstrumentAndUnknownUnitTimeOut relies on.
        m->SetRepeatCount(1);
      }
    }
    // Closing here disconnects each client before the next one in a loop is built.
    ~TClient() { Port.Close(); }
    TqvmComPort Port;
    TqvmModBusProtocol Modbus;
    TqvmZetProtocol Meter;
  };
  std::string Url(const char* scheme, const TSimNetServer& s) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.Port());
  }

  TSimLine Sim;
  // Declared after Sim, so both servers are built after the line and destroyed before it.
  TSimNetServer Raw{Sim, TSimNetServer::TKind::Raw};
  TSimNetServer Mbap{Sim, TSimNetServer::TKind::ModbusTcp};
};

TEST_F(SimNetServerTest, RawTunnelCarriesBothProtocols) {
  TClient c(Url("tcp", Raw));
  ASSERT_TRUE(c.Port.Open()) << c.Port.LastOsError();
  std::array<std::uint8_t, 2> reg{};
  // Register 0x0899 of the tdal2 reads 00 64, which is 100.
  ASSERT_TRUE(c.Modbus.ReadRegisters(0x0899, 1, reg)) << c.Modbus.LastError();
  EXPECT_EQ(reg, (std::array<std::uint8_t, 2>{0x00, 0x64}));
  // The meter answers on the same connection as the Modbus instrument.
  EXPECT_EQ(QvmCp1251::ToUtf8(c.Meter.GetDevID()), "ZOR-360 Тепловычислитель");
  EXPECT_EQ(c.Meter.LastError(), 0u);
}

TEST_F(SimNetServerTest, ModbusTcpServesClientsOneAfterAnother) {
  for (int client = 0; client < 3; ++client) {
    SCOPED_TRACE(client);
    TClient c(Url("modbus-tcp", Mbap));
    ASSERT_TRUE(c.Port.Open()) << c.Port.LastOsError();
    std::array<std::uint8_t, 250> regs{};
    // 125 registers fill 250 bytes, the largest count one Modbus read of holding registers allows.
    ASSERT_TRUE(c.Modbus.ReadRegisters(0, 125, regs)) << c.Modbus.LastError();
    std::array<std::uint8_t, 2> reg{};
    ASSERT_TRUE(c.Modbus.ReadRegisters(0x0899, 1, reg)) << c.Modbus.LastError();
    EXPECT_EQ(reg, (std::array<std::uint8_t, 2>{0x00, 0x64}));
  }
}

TEST_F(SimNetServerTest, SilentInstrumentAndUnknownUnitTimeOut) {
  TClient c(Url("modbus-tcp", Mbap));
  ASSERT_TRUE(c.Port.Open()) << c.Port.LastOsError();
  // Only the instrument at address 1 is made silent.
  Sim.Modbus(1)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 1});
  std::array<std::uint8_t, 2> reg{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Modbus.ReadRegisters(0x0899, 1, reg));
  EXPECT_EQ(c.Modbus.LastError(), static_cast<std::uint32_t>(qvmErrTimeout));
  // No device sits at address 9, so this request also goes unanswered.
  c.Modbus.SetNetAddr(9);
  EXPECT_FALSE(c.Modbus.ReadRegisters(0x0899, 1, reg));
  EXPECT_EQ(c.Modbus.LastError(), static_cast<std::uint32_t>(qvmErrTimeout));
  // Both timeouts together must finish well within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The instrument answers again, on the same connection.
  c.Modbus.SetNetAddr(1);
  EXPECT_TRUE(c.Modbus.ReadRegisters(0x0899, 1, reg)) << c.Modbus.LastError();
}

}  // namespace

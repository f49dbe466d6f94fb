// Port numbers to device names through the port map, the system backend for
// one device given by path, and opens that must fail.
#include <gtest/gtest.h>

#include <fstream>

#include "ComPortFactory.h"
#include "PtyPair.h"
#include "QvMComPort.h"
#include "QvmPortMap.h"
#include "TempPortMap.h"

namespace {

TEST(PortMap, FolderFollowsXdgConfigHomeThenHome) {
  TTempPortMap map;
  EXPECT_EQ(QvmPortMap::PortMapDir(), map.Dir() + "/modbus-test/ports");

  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", "/home/engineer", 1);
  struct TRow {
    const char* Xdg;  // nullptr: unset
    const char* Dir;
  };
  const TRow rows[] = {
      {nullptr, "/home/engineer/.config/modbus-test/ports"},
      {"", "/home/engineer/.config/modbus-test/ports"},
      {"relative/dir", "/home/engineer/.config/modbus-test/ports"},  // not absolute: ignored
      {"/etc/xdg-test", "/etc/xdg-test/modbus-test/ports"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Xdg != nullptr ? r.Xdg : "(unset)");
    if (r.Xdg != nullptr)
      ::setenv("XDG_CONFIG_HOME", r.Xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(QvmPortMap::PortMapDir(), r.Dir);
  }
  // No HOME at all: the account's home directory.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const std::string dir = QvmPortMap::PortMapDir();
  EXPECT_EQ(dir.front(), '/');
  EXPECT_TRUE(dir.ends_with("/.config/modbus-test/ports"));
  EXPECT_GT(dir.size(), std::string("/.config/modbus-test/ports").size());
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(PortMap, NumbersResolveToMapEntriesOrTtyS) {
  TTempPortMap map;
  ASSERT_TRUE(map.Map(3, "/dev/ttyUSB0"));
  ASSERT_TRUE(map.Map(200, "/nonexistent/device"));
  struct TRow {
    std::uint8_t Port;
    std::string Device;
  };
  const TRow rows[] = {
      {1, "/dev/ttyS0"},
      {12, "/dev/ttyS11"},
      {255, "/dev/ttyS254"},
      {3, map.Ports() + "/COM3"},  // the map's link, dangling or not
      {200, map.Ports() + "/COM200"},
      {0, ""},
  };
  TqvmComPort port;
  for (const TRow& r : rows) {
    SCOPED_TRACE(int(r.Port));
    EXPECT_EQ(QvmPortMap::ResolveDevice(r.Port), r.Device);
    port.SetComPort(r.Port);
    EXPECT_EQ(port.DeviceName(), r.Device);
  }
}

// Opens that must fail: each leaves a closed port with the invalid handle
// and a reason that names the device.
TEST(PortMap, OpenFailsWithReason) {
  TTempPortMap map;
  const std::string plainFile = map.File("plain");
  std::ofstream(plainFile) << "not a tty";
  ASSERT_TRUE(map.Map(4, "/nonexistent/ttyUSB9"));
  ASSERT_TRUE(map.Map(5, plainFile));
  ASSERT_TRUE(map.Map(6, "/dev/null"));
  struct TRow {
    std::uint8_t Port;
    std::uint32_t Baud;
    const char* Reason;
  };
  const TRow rows[] = {
      {0, 9600, "COM0"},
      {4, 9600, "/nonexistent/ttyUSB9: No such file or directory"},
      {5, 9600, "not a serial device"},
      {6, 9600, "/dev/null: not a serial device"},
      {4, 12345, "unsupported baud rate 12345"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(int(r.Port));
    TqvmComPort port;
    port.SetComPort(r.Port);
    port.SetBaudRate(r.Baud);
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.Opened());
    EXPECT_EQ(port.Handle(), kInvalidComHandle);
    EXPECT_NE(port.LastOsError().find(r.Reason), std::string::npos) << port.LastOsError();
    port.Close();
  }
}

// A backend made for one device stands for it whatever the port number, and
// opens it as the port-map backend would; the port map is not consulted.
TEST(PortMap, BackendForADevicePathIgnoresThePortMap) {
  TTempPortMap map;
  TPtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(map.Map(3, "/nonexistent/ttyUSB3"));
  TqvmComPort port(CreateSystemComPortBackend(pty.SlavePath));
  for (const std::uint8_t n : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{255}}) {
    port.SetComPort(n);
    EXPECT_EQ(port.DeviceName(), pty.SlavePath) << int(n);
  }
  port.SetComPort(3);
  ASSERT_TRUE(port.Open()) << port.LastOsError();
  ASSERT_TRUE(port.WriteByte(0xA5));
  EXPECT_EQ(pty.Read(1, 1000), std::vector<std::uint8_t>{0xA5});
  port.Close();

  TqvmComPort missing(CreateSystemComPortBackend("/nonexistent/ttyACM0"));
  EXPECT_EQ(missing.DeviceName(), "/nonexistent/ttyACM0");
  EXPECT_FALSE(missing.Open());
  EXPECT_NE(missing.LastOsError().find("/nonexistent/ttyACM0: No such file or directory"), std::string::npos)
      << missing.LastOsError();

  // Without a device the same factory follows the port map.
  TqvmComPort mapped(CreateSystemComPortBackend());
  mapped.SetComPort(3);
  EXPECT_EQ(mapped.DeviceName(), map.Ports() + "/COM3");
}

TEST(PortMap, MissingTtySFailsToOpen) {
  TTempPortMap map;
  // COM255 is /dev/ttyS254, which no machine has.
  TqvmComPort port;
  port.SetComPort(255);
  EXPECT_FALSE(port.Open());
  EXPECT_NE(port.LastOsError().find("/dev/ttyS254"), std::string::npos);
}

}  // namespace

// Port numbers to device names on Windows, and opens that must fail. The
// tests on a real line (the simulator behind a COM port) are in
// tests/windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ComPortFactory.h"
#include "QvMComPort.h"
#include "QvmPortMap.h"
#include "Win32ComPortBackend.h"

namespace {

TEST(Win32PortNames, NumbersNameTheDosDevice) {
  struct TRow {
    std::uint8_t Port;
    const char* Device;
  };
  const TRow rows[] = {
      {1, "\\\\.\\COM1"},
      {9, "\\\\.\\COM9"},
      {12, "\\\\.\\COM12"},  // above 9 the same form
      {255, "\\\\.\\COM255"},
      {0, ""},  // port 0 names no device
  };
  TqvmComPort port;  // the system's backend
  for (const TRow& r : rows) {
    SCOPED_TRACE(int(r.Port));
    EXPECT_EQ(QvmPortMap::ResolveDevice(r.Port), r.Device);
    EXPECT_EQ(QvmPortMap::PortMapDir(), "");  // the system's own names, no map
    port.SetComPort(r.Port);
    EXPECT_EQ(port.DeviceName(), r.Device);
  }
}

TEST(Win32PortNames, ADeviceGivenStandsForEveryNumber) {
  const auto backend = CreateSystemComPortBackend("\\\\.\\COM12");
  ASSERT_NE(backend, nullptr);  // the system's backend behind the router of network lines
  for (const std::uint8_t port : {0, 1, 12, 255}) EXPECT_EQ(backend->DeviceName(port), "\\\\.\\COM12");
}

std::string TempFile() {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "qvm", 0, path) == 0) return {};
  return path;
}

// Each failed open leaves a closed port with the invalid handle and a reason
// that names the device.
TEST(Win32PortOpen, FailsWithReason) {
  const std::string plainFile = TempFile();
  ASSERT_FALSE(plainFile.empty());
  std::ofstream(plainFile) << "not a serial port";
  struct TRow {
    const char* Name;
    std::uint8_t Port;      // opened by number when Device is empty
    std::string Device;
    std::uint32_t Baud;
    std::string Reason;
  };
  const TRow rows[] = {
      {"port 0", 0, "", 9600, "COM0"},
      {"no such port", 250, "", 9600, "\\\\.\\COM250: "},
      {"COM0 by name", 0, "\\\\.\\COM0", 9600, "\\\\.\\COM0: "},
      {"a plain file", 0, plainFile, 9600, plainFile + ": not a serial device"},
      {"baud rate 0", 3, "", 0, "\\\\.\\COM3: unsupported baud rate 0"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TWin32ComPortBackend backend;
    const TComHandle h = r.Device.empty() ? backend.Open(r.Port, r.Baud) : backend.OpenDevice(r.Device, r.Baud);
    EXPECT_EQ(h, kInvalidComHandle);
    EXPECT_NE(backend.LastOsError().find(r.Reason), std::string::npos) << backend.LastOsError();
    if (h != kInvalidComHandle) backend.Close(h);

    if (!r.Device.empty()) continue;
    TqvmComPort port;
    port.SetComPort(r.Port);
    port.SetBaudRate(r.Baud);
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.Opened());
    EXPECT_EQ(port.Handle(), kInvalidComHandle);
    EXPECT_NE(port.LastOsError().find(r.Reason), std::string::npos) << port.LastOsError();
    port.Close();  // nothing to do after a failed open
  }
  std::remove(plainFile.c_str());
}

// The calls on an invalid handle fail without touching anything.
TEST(Win32PortOpen, InvalidHandleIsRefused) {
  TWin32ComPortBackend backend;
  std::uint8_t b = 0x5A;
  EXPECT_FALSE(backend.WriteByte(kInvalidComHandle, 0x01));
  EXPECT_EQ(backend.ReadByte(kInvalidComHandle, b), TComReadResult::Lost);
  EXPECT_EQ(b, 0x5A);
  EXPECT_TRUE(backend.IsLost(kInvalidComHandle));
  backend.Purge(kInvalidComHandle);
  backend.Close(kInvalidComHandle);
}

}  // namespace

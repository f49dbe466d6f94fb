// Port numbers to device names on Windows, and opens that must fail. The
// tests on a real line (the simulator behind a COM port) are in
// tests/windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ComPortFactory.h"
#include "QvMComPort.h"
#include "QvmPortMap.h"
#include "Win32ComPortBackend.h"

namespace {

// A port map of the test's own: APPDATA names a fresh folder (with a
// Cyrillic name, as a Russian user's profile has) for the object's life.
class TTempAppData {
 public:
  TTempAppData() {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    FDir = std::filesystem::path(std::wstring(temp, n)) /
           (L"qvm-профиль-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()));
    std::filesystem::create_directories(FDir);
    const DWORD size = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (size > 0) {
      FOld.resize(size);
      FOld.resize(GetEnvironmentVariableW(L"APPDATA", FOld.data(), size));
      FHadOld = true;
    }
    SetEnvironmentVariableW(L"APPDATA", FDir.c_str());
  }
  ~TTempAppData() {
    SetEnvironmentVariableW(L"APPDATA", FHadOld ? FOld.c_str() : nullptr);
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  TTempAppData(const TTempAppData&) = delete;
  TTempAppData& operator=(const TTempAppData&) = delete;

  // The port map's folder as the port map names it (UTF-8).
  std::string Ports() const {
    const std::u8string text = (FDir / L"modbus-test" / L"ports").u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path FDir;
  std::wstring FOld;
  bool FHadOld = false;
};

TEST(Win32PortNames, NumbersNameTheDosDevice) {
  TTempAppData appData;  // an empty port map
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
    EXPECT_EQ(QvmPortMap::PortMapDir(), appData.Ports());  // no entries: the system's own names
    port.SetComPort(r.Port);
    EXPECT_EQ(port.DeviceName(), r.Device);
  }
}

// The port map: COMn may stand for a network line or another port, with
// the entry's parity and stop bits; without an entry it is the port itself.
TEST(Win32PortMap, EntriesNameALineUntilRemoved) {
  TTempAppData appData;
  std::string error;
  TComLineSettings evenTwo;
  evenTwo.Parity = TComParity::Even;
  evenTwo.StopBits = 2;
  ASSERT_TRUE(QvmPortMap::Map(7, "modbus-tcp://127.0.0.1:1502", &error, evenTwo)) << error;
  ASSERT_TRUE(QvmPortMap::Map(3, "\\\\.\\COM23", &error)) << error;
  ASSERT_TRUE(QvmPortMap::Map(7, "tcp://10.0.0.5:4001", &error, evenTwo)) << error;  // made again in place
  EXPECT_EQ(QvmPortMap::ResolveDevice(7), "tcp://10.0.0.5:4001");
  EXPECT_EQ(QvmPortMap::ResolveDevice(3), "\\\\.\\COM23");
  EXPECT_EQ(QvmPortMap::ResolveDevice(4), "\\\\.\\COM4");
  EXPECT_EQ(QvmPortMap::EntryTarget(4), "");
  EXPECT_EQ(ComFramingText(QvmPortMap::EntryLine(7)), "8E2");
  EXPECT_FALSE(QvmPortMap::EntryLine(3).Parity);
  const std::vector<QvmPortMap::TEntry> entries = QvmPortMap::Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ComPort, 3);
  EXPECT_EQ(entries[0].Path, appData.Ports() + "\\port-COM3");
  EXPECT_EQ(entries[1].Target, "tcp://10.0.0.5:4001");
  EXPECT_EQ(ComFramingText(entries[1].Line), "8E2");

  // The port is the line the entry names; the window's port, too.
  TqvmComPort port(CreateSystemComPortBackend());
  port.SetComPort(7);
  EXPECT_EQ(port.DeviceName(), "tcp://10.0.0.5:4001");
  EXPECT_EQ(port.LineKind(), TComLineKind::RawTcp);

  bool existed = false;
  ASSERT_TRUE(QvmPortMap::Unmap(7, &existed, &error)) << error;
  EXPECT_TRUE(existed);
  ASSERT_TRUE(QvmPortMap::Unmap(7, &existed, &error)) << error;
  EXPECT_FALSE(existed);
  EXPECT_EQ(QvmPortMap::ResolveDevice(7), "\\\\.\\COM7");
  EXPECT_FALSE(QvmPortMap::EntryLine(7).Parity);
  EXPECT_EQ(port.LineKind(), TComLineKind::Serial);
  EXPECT_FALSE(QvmPortMap::Map(0, "tcp://h:1", &error));
  EXPECT_EQ(QvmPortMap::Entries().size(), 1u);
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

/*
 * Finds where the Win32 window's settings file lives and which COM ports exist. Win32SettingsPath
 * derives the ".ini" beside the executable from ExecutablePath and keeps it when that file exists
 * or FolderWritable's probe succeeds; otherwise it uses the configuration folder.
 * Win32ComPortsPresent turns each listed device name into its number.
 */
#include "Win32System.h"

#include <windows.h>


#include "QvmConfigDir.h"
#include "QvmSerialDevices.h"

namespace {

std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A return value equal to the buffer size means the path was cut off, so the buffer doubles
    // (260, 520, …) until the length fits below it.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool FolderWritable(const std::wstring& folder) {
  const std::wstring probe = folder + L"\\~modbus-test-write-check.tmp";
  // CREATE_NEW with delete-on-close: a successful create proves write access, and closing removes
  // the probe.
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace

std::wstring Win32SettingsPath() {
  const std::wstring exe = ExecutablePath();
  const std::size_t slash = exe.find_last_of(L"\\/");
  const std::size_t dot = exe.find_last_of(L'.');
  // A dot counts only after the last slash: "C:\\a.b\\tool" gives "C:\\a.b\\tool.ini".
  const std::wstring beside = (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
                                  ? exe.substr(0, dot) + L".ini"
                                  : exe + L".ini";
  const std::wstring folder = slash != std::wstring::npos ? exe.substr(0, slash) : L".";
  if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES || FolderWritable(folder)) return beside;
  const std::string config = QvmConfigDir::Path();
  if (config.empty()) return beside;
  return (QvmConfigDir::FsPath(config) / L"modbus-test.ini").wstring();
}

std::vector<int> Win32ComPortsPresent() {
  std::vector<int> ports;
  // Dropping the first three characters turns "COM12" into 12.
  for (const QvmSerialDevices::TSerialDevice& d : QvmSerialDevices::List()) ports.push_back(std::stoi(d.Path.substr(3)));
  return ports;
}

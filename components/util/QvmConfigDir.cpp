/*
 * Works out the per-user configuration folder from environment variables, or on POSIX from the
 * user database, and turns UTF-8 text into filesystem paths; nothing touches the disk.
 */
#include "QvmConfigDir.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace QvmConfigDir {

// Copying the bytes into a u8string makes the path read them as UTF-8 rather than in the narrow
// code page.
std::filesystem::path FsPath(const std::string& Utf8) {
  return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
}

#if defined(_WIN32)

namespace {

std::wstring Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  // The first call counts the terminator and the second returns the length without it; a result
  // not below size means the value grew between calls, giving empty.
  value.resize(n < size ? n : 0);
  return value;
}

}  // namespace

std::string Path() {
  std::wstring base = Variable(L"APPDATA");
  if (base.empty()) {
    const std::wstring profile = Variable(L"USERPROFILE");
    if (!profile.empty()) base = profile + L"\\AppData\\Roaming";
  }
  if (base.empty()) return std::string();
  const std::u8string text = (std::filesystem::path(base) / L"modbus-test").u8string();
  return std::string(text.begin(), text.end());
}

#else

std::string Path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/modbus-test";
  const char* home = std::getenv("HOME");
  std::string homeDir = home != nullptr ? home : "";
  if (homeDir.empty()) {
    // No HOME (a service, a cron job): the account's home from the user database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // If this lookup fails as well, homeDir stays empty and the result is "/.config/modbus-test".
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
      homeDir = found->pw_dir;
  }
  return homeDir + "/.config/modbus-test";
}

#endif

}  // namespace QvmConfigDir

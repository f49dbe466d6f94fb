#include "QvmPortMap.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "NetworkLine.h"
#include "QvmConfigDir.h"
#include "QvmSystemError.h"

namespace QvmPortMap {

namespace fs = std::filesystem;
using QvmConfigDir::FsPath;

namespace {

#if defined(_WIN32)
constexpr const char* kSeparator = "\\";
// Windows takes COM1 .. COM9 for its devices whatever follows a dot, so an
// entry is named port-COMn.
constexpr const char* kEntryName = "port-COM";
#else
constexpr const char* kSeparator = "/";
constexpr const char* kEntryName = "COM";
#endif

std::string LinePath(std::uint8_t comPort) { return EntryPath(comPort) + ".line"; }

// The first line of a text file, without its line end; nothing when the
// file cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(FsPath(path));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Keeps the parity and stop bits of the entry of port ComPort beside it, or
// drops the file when Line sets neither.
bool WriteEntryLine(std::uint8_t comPort, const TComLineSettings& line, std::string* error) {
  const std::string lineFile = LinePath(comPort);
  std::error_code ec;
  if (!line.SetsFraming()) {
    fs::remove(FsPath(lineFile), ec);
    return true;
  }
  std::ofstream out(FsPath(lineFile), std::ios::trunc);
  out << ComFramingText(line) << "\n";
  out.close();
  if (!out) {
    *error = lineFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// What the entry of port ComPort names, and whether there is one.
#if defined(_WIN32)
// An entry is a text file whose first line names the port's line.
std::optional<std::string> FindEntry(std::uint8_t comPort) {
  std::error_code ec;
  const std::string entry = EntryPath(comPort);
  if (!fs::is_regular_file(FsPath(entry), ec)) return std::nullopt;
  return FirstLine(entry).value_or(std::string());
}
#else
// An entry is a link to the device (or a network line's URL); a plain file
// stands for itself, so its target is empty.
std::optional<std::string> FindEntry(std::uint8_t comPort) {
  std::error_code ec;
  const std::string entry = EntryPath(comPort);
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return fs::is_symlink(st) ? fs::read_symlink(entry, ec).string() : std::string();
}
#endif

}  // namespace

std::string PortMapDir() {
  const std::string base = QvmConfigDir::Path();
  return base.empty() ? base : base + kSeparator + "ports";
}

std::string EntryPath(std::uint8_t comPort) { return PortMapDir() + kSeparator + kEntryName + std::to_string(comPort); }

std::string EntryTarget(std::uint8_t comPort) { return FindEntry(comPort).value_or(std::string()); }

TComLineSettings EntryLine(std::uint8_t comPort) {
  if (comPort == 0) return {};
  const std::optional<std::string> text = FirstLine(LinePath(comPort));
  const auto line = text ? ParseComFraming(*text) : std::nullopt;
  return line ? *line : TComLineSettings();
}

TComLineSettings WithEntryLine(std::uint8_t comPort, TComLineSettings line) {
  const TComLineSettings entry = EntryLine(comPort);
  if (!line.Parity) line.Parity = entry.Parity;
  if (!line.StopBits) line.StopBits = entry.StopBits;
  return line;
}

std::vector<TEntry> Entries() {
  std::vector<TEntry> entries;
  if (PortMapDir().empty()) return entries;
  for (int n = 1; n <= 255; ++n) {
    const auto comPort = static_cast<std::uint8_t>(n);
    const std::optional<std::string> target = FindEntry(comPort);
    if (!target) continue;
    TEntry e;
    e.ComPort = comPort;
    e.Path = EntryPath(comPort);
    e.Target = *target;
    e.Line = EntryLine(comPort);
    entries.push_back(std::move(e));
  }
  return entries;
}

#if defined(_WIN32)

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  const std::optional<std::string> target = FindEntry(comPort);
  if (target && !target->empty()) return *target;
  return "\\\\.\\COM" + std::to_string(comPort);
}

#else

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  const std::string entry = EntryPath(comPort);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) {
    std::error_code ec;
    const std::string target = S_ISLNK(st.st_mode) ? fs::read_symlink(entry, ec).string() : "";
    return IsNetworkLine(target) ? target : entry;
  }
  return "/dev/ttyS" + std::to_string(comPort - 1);
}

#endif

bool Map(std::uint8_t comPort, const std::string& device, std::string* error, const TComLineSettings& line) {
  if (comPort == 0 || device.empty()) {
    *error = comPort == 0 ? "there is no port 0" : "no device given";
    return false;
  }
  if (PortMapDir().empty()) {
    *error = "no folder for the port map (APPDATA is not set)";
    return false;
  }
  const std::string entry = EntryPath(comPort);
  std::error_code ec;
  fs::create_directories(FsPath(PortMapDir()), ec);
  if (ec) {
    *error = PortMapDir() + ": " + ec.message();
    return false;
  }
  if (fs::is_directory(fs::symlink_status(FsPath(entry), ec))) {
    *error = entry + ": " + std::strerror(EISDIR);
    return false;
  }
  // A new entry is made beside the old one and renamed over it.
  const std::string fresh = entry + ".new";
  fs::remove(FsPath(fresh), ec);
#if defined(_WIN32)
  {
    std::ofstream out(FsPath(fresh), std::ios::trunc | std::ios::binary);
    out << device << "\r\n";
    out.close();
    const bool written = static_cast<bool>(out);
    if (!written || !::MoveFileExW(FsPath(fresh).c_str(), FsPath(entry).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      *error = entry + ": " + (written ? QvmSystemErrorText(::GetLastError()) : std::string(std::strerror(errno)));
      fs::remove(FsPath(fresh), ec);
      return false;
    }
  }
#else
  if (::symlink(device.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), entry.c_str()) != 0) {
    *error = entry + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
#endif
  return WriteEntryLine(comPort, line, error);
}

bool Unmap(std::uint8_t comPort, bool* existed, std::string* error) {
  *existed = false;
  if (comPort == 0 || PortMapDir().empty()) return true;
  std::error_code ec;
  const std::string entry = EntryPath(comPort);
  // A folder of that name is no entry this removes.
  if (fs::is_directory(fs::symlink_status(FsPath(entry), ec))) {
    *error = entry + ": " + std::strerror(EISDIR);
    return false;
  }
  fs::remove(FsPath(LinePath(comPort)), ec);
  *existed = fs::remove(FsPath(entry), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *error = entry + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace QvmPortMap

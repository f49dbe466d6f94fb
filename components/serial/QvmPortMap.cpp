#include "QvmPortMap.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "NetworkLine.h"
#include "QvmConfigDir.h"

namespace QvmPortMap {

TComLineSettings WithEntryLine(std::uint8_t comPort, TComLineSettings line) {
  const TComLineSettings entry = EntryLine(comPort);
  if (!line.Parity) line.Parity = entry.Parity;
  if (!line.StopBits) line.StopBits = entry.StopBits;
  return line;
}

#if defined(_WIN32)

std::string PortMapDir() { return std::string(); }

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  return "\\\\.\\COM" + std::to_string(comPort);
}

std::string EntryPath(std::uint8_t) { return std::string(); }

TComLineSettings EntryLine(std::uint8_t) { return {}; }

std::vector<TEntry> Entries() { return {}; }

constexpr const char* kNoPortMap = "Windows has no port map: COMn is the port itself";

bool Map(std::uint8_t, const std::string&, std::string* error, const TComLineSettings&) {
  *error = kNoPortMap;
  return false;
}

bool Unmap(std::uint8_t, bool* existed, std::string* error) {
  *existed = false;
  *error = kNoPortMap;
  return false;
}

#else

std::string PortMapDir() { return QvmConfigDir::Path() + "/ports"; }

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  const std::string entry = EntryPath(comPort);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) {
    std::error_code ec;
    const std::string target = S_ISLNK(st.st_mode) ? std::filesystem::read_symlink(entry, ec).string() : "";
    return IsNetworkLine(target) ? target : entry;
  }
  return "/dev/ttyS" + std::to_string(comPort - 1);
}

std::string EntryPath(std::uint8_t comPort) { return PortMapDir() + "/COM" + std::to_string(comPort); }

namespace {
std::string LinePath(std::uint8_t comPort) { return EntryPath(comPort) + ".line"; }
}  // namespace

TComLineSettings EntryLine(std::uint8_t comPort) {
  if (comPort == 0) return {};
  std::ifstream in(LinePath(comPort));
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const auto line = ParseComFraming(text);
  return line ? *line : TComLineSettings();
}

std::vector<TEntry> Entries() {
  namespace fs = std::filesystem;
  std::vector<TEntry> entries;
  for (int n = 1; n <= 255; ++n) {
    const std::string path = EntryPath(static_cast<std::uint8_t>(n));
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) continue;
    TEntry e;
    e.ComPort = static_cast<std::uint8_t>(n);
    e.Path = path;
    if (fs::is_symlink(st)) e.Target = fs::read_symlink(path, ec).string();
    e.Line = EntryLine(e.ComPort);
    entries.push_back(std::move(e));
  }
  return entries;
}

bool Map(std::uint8_t comPort, const std::string& device, std::string* error, const TComLineSettings& line) {
  namespace fs = std::filesystem;
  if (comPort == 0 || device.empty()) {
    *error = comPort == 0 ? "there is no port 0" : "no device given";
    return false;
  }
  const std::string entry = EntryPath(comPort);
  std::error_code ec;
  fs::create_directories(PortMapDir(), ec);
  if (ec) {
    *error = PortMapDir() + ": " + ec.message();
    return false;
  }
  if (fs::is_directory(fs::symlink_status(entry, ec))) {
    *error = entry + ": " + std::strerror(EISDIR);
    return false;
  }
  const std::string fresh = entry + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(device.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), entry.c_str()) != 0) {
    *error = entry + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  const std::string lineFile = LinePath(comPort);
  if (!line.Parity && !line.StopBits) {
    ::unlink(lineFile.c_str());
    return true;
  }
  std::ofstream out(lineFile, std::ios::trunc);
  out << ComFramingText(line) << "\n";
  out.close();
  if (!out) {
    *error = lineFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Unmap(std::uint8_t comPort, bool* existed, std::string* error) {
  const std::string entry = EntryPath(comPort);
  *existed = false;
  if (comPort == 0) return true;
  ::unlink(LinePath(comPort).c_str());
  if (::unlink(entry.c_str()) == 0) {
    *existed = true;
    return true;
  }
  if (errno == ENOENT) return true;
  *error = entry + ": " + std::strerror(errno);
  return false;
}

#endif

}  // namespace QvmPortMap

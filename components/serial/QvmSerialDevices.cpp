#include "QvmSerialDevices.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "NetworkLine.h"

namespace QvmSerialDevices {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, trimmed; empty when there is none.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// What a name resolves to inside Root: an absolute link target is taken as
// below Root. Empty when it does not lead to something that exists.
fs::path Resolve(const std::string& root, const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  for (int depth = 0; depth < 16; ++depth) {
    if (!fs::is_symlink(p, ec)) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return fs::path();
    p = target.is_absolute() ? fs::path(root + target.string()) : p.parent_path() / target;
  }
  fs::path canonical = fs::canonical(p, ec);
  return ec ? fs::path() : canonical;
}

// The name without Root (a canonical path).
std::string WithoutRoot(const std::string& root, const fs::path& path) {
  const std::string text = path.string();
  if (!root.empty() && text.rfind(root, 0) == 0) return text.substr(root.size());
  return text;
}

// Family order (ttyS, ttyUSB, ttyACM, others), then the number.
std::pair<int, long> SortKey(const std::string& name) {
  static const char* const kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
  std::size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  const std::string family = name.substr(0, digits);
  const long number = digits < name.size() ? std::atol(name.c_str() + digits) : -1;
  for (int i = 0; i < 3; ++i)
    if (family == kFamilies[i]) return {i, number};
  return {3, number};
}

// UART types of the kernel's serial core that a PC can have.
std::string UartTypeName(const std::string& type) {
  static const std::map<std::string, std::string> kTypes = {
      {"1", "8250"},   {"2", "16450"},   {"3", "16550"},   {"4", "16550A"},  {"5", "Cirrus"},
      {"6", "16650"},  {"7", "16650V2"}, {"8", "16750"},   {"9", "Startech"}, {"10", "16C950"},
      {"11", "16654"}, {"12", "16850"},  {"13", "RSA"},
  };
  const auto it = kTypes.find(type);
  return it != kTypes.end() ? it->second : "type " + type;
}

void ReadSysfs(const std::string& root, TSerialDevice& device) {
  const std::string name = fs::path(device.Path).filename().string();
  const fs::path tty = fs::path(root + "/sys/class/tty") / name;
  std::error_code ec;
  const fs::path parent = Resolve(root, tty / "device");
  if (!parent.empty()) {
    const fs::path driver = Resolve(root, parent / "driver");
    if (!driver.empty()) device.Driver = driver.filename().string();
    // The USB device is a few levels up: port, interface, device.
    fs::path dir = parent;
    for (int up = 0; up < 4 && !dir.empty() && dir != dir.root_path(); ++up, dir = dir.parent_path()) {
      if (!fs::exists(dir / "idVendor", ec)) continue;
      device.Manufacturer = Attribute(dir / "manufacturer");
      device.Product = Attribute(dir / "product");
      device.UsbId = Attribute(dir / "idVendor") + ":" + Attribute(dir / "idProduct");
      device.SerialNumber = Attribute(dir / "serial");
      break;
    }
  }
  const std::string type = Attribute(tty / "type");
  if (!type.empty() && type != "0") {
    device.Uart = "UART " + UartTypeName(type);
    const std::string port = Attribute(tty / "port");
    if (!port.empty() && port != "0x0") device.Uart += ", I/O " + port;
    const std::string irq = Attribute(tty / "irq");
    if (!irq.empty() && irq != "0") device.Uart += ", IRQ " + irq;
  }
}

// by-id name of each device it points to (resolved path -> link path).
std::map<std::string, std::string> ByIdNames(const std::string& root) {
  std::map<std::string, std::string> names;
  std::error_code ec;
  const fs::path dir = root + "/dev/serial/by-id";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path target = Resolve(root, entry.path());
    if (target.empty()) continue;
    const std::string link = "/dev/serial/by-id/" + entry.path().filename().string();
    auto [it, added] = names.emplace(target.string(), link);
    if (!added && link < it->second) it->second = link;  // one name, the same on every run
  }
  return names;
}

#if defined(_WIN32)
// The COMn names the system knows, in number order, each with the device it
// stands for (\Device\Serial0, \Device\VCP0, ...) as its driver.
std::vector<TSerialDevice> DosComPorts() {
  std::vector<std::pair<long, TSerialDevice>> found;
  std::string names(65536, '\0');
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (std::size_t i = 0; i < n && names[i] != '\0'; i += std::strlen(&names[i]) + 1) {
    const char* name = &names[i];
    if (_strnicmp(name, "COM", 3) != 0) continue;
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    if (end == name + 3 || *end != '\0' || number <= 0 || number > 255) continue;
    TSerialDevice device;
    device.Path = "COM" + std::to_string(number);
    char target[512] = {};
    if (QueryDosDeviceA(name, target, sizeof target) != 0) device.Driver = target;
    found.emplace_back(number, std::move(device));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  std::vector<TSerialDevice> devices;
  for (auto& [number, device] : found) devices.push_back(std::move(device));
  return devices;
}
#endif

}  // namespace

std::vector<TSerialDevice> List(const std::string& Root) {
#if defined(_WIN32)
  (void)Root;
  return DosComPorts();
#endif
  const std::string root = Root.empty() ? Root : fs::weakly_canonical(Root).string();
  std::vector<TSerialDevice> devices;
  std::error_code ec;
  const std::map<std::string, std::string> byId = ByIdNames(root);
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(root + "/dev", ec)) {
    const std::string name = entry.path().filename().string();
    const bool known = (name.rfind("ttyS", 0) == 0 || name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) &&
                       SortKey(name).second >= 0;
    if (known) paths.push_back(entry.path());
  }
  // Devices that only a by-id name leads to (another driver's naming).
  for (const auto& [target, link] : byId) {
    if (std::find(paths.begin(), paths.end(), fs::path(target)) == paths.end()) paths.emplace_back(target);
  }
  for (const fs::path& path : paths) {
    TSerialDevice device;
    device.Path = WithoutRoot(root, path);
    ReadSysfs(root, device);
    // A ttyS name exists for every port the kernel could have; only those with
    // a UART behind them are real.
    if (fs::path(device.Path).filename().string().rfind("ttyS", 0) == 0 && device.Uart.empty()) continue;
    const fs::path resolved = Resolve(root, path);
    if (const auto it = byId.find(resolved.string()); it != byId.end()) device.ById = it->second;
    devices.push_back(std::move(device));
  }
  std::sort(devices.begin(), devices.end(), [](const TSerialDevice& a, const TSerialDevice& b) {
    return SortKey(fs::path(a.Path).filename().string()) < SortKey(fs::path(b.Path).filename().string());
  });
  return devices;
}

std::string Describe(const TSerialDevice& Device, TqvmLanguage Language) {
  std::string text;
  const auto add = [&text](const std::string& part, const char* separator) {
    if (part.empty()) return;
    if (!text.empty()) text += separator;
    text += part;
  };
  add(Device.Manufacturer, "");
  add(Device.Product, " ");
  std::string details;
  if (!Device.UsbId.empty()) details = "USB " + Device.UsbId;
  if (!Device.SerialNumber.empty())
    details += (details.empty() ? "" : ", ") + QvmSay(Language, "serial ", "серийный номер ") + Device.SerialNumber;
  if (!Device.Driver.empty() && Device.Uart.empty())
    details += (details.empty() ? "" : ", ") + QvmSay(Language, "driver ", "драйвер ") + Device.Driver;
  if (!details.empty()) text += text.empty() ? details : " (" + details + ")";
  add(Device.Uart, ", ");
  return text;
}

std::string DescribeName(const std::string& Name, const std::vector<TSerialDevice>& Devices, TqvmLanguage Language) {
#if defined(_WIN32)
  (void)Devices;
  (void)Language;
  return Name;  // "\\.\COMn" is the port itself
#endif
  if (IsNetworkLine(Name)) return Name;  // a device server or a Modbus TCP server
  std::error_code ec;
  std::string text = Name;
  // A map entry is a link: the name it holds says more than the entry's own.
  if (fs::is_symlink(Name, ec)) {
    const fs::path target = fs::read_symlink(Name, ec);
    if (!ec) text = (target.is_absolute() ? target : fs::path(Name).parent_path() / target).lexically_normal().string();
  }
  const fs::path device = fs::canonical(Name, ec);
  if (ec) return text + QvmSay(Language, " (not present)", " (нет устройства)");
  if (device.string() != text) text += " -> " + device.string();
  for (const TSerialDevice& d : Devices) {
    if (d.Path != device.string()) continue;
    if (const std::string about = Describe(d, Language); !about.empty()) text += ", " + about;
    break;
  }
  return text;
}

std::string NotATerminalDevice(const std::string& Device) {
  struct stat st {};
  if (::stat(Device.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder, not a terminal device";
  if (!S_ISCHR(st.st_mode)) return "is not a device (a serial line is a terminal device)";
#if defined(_WIN32)
  return std::string();
#else
  // sysfs names the class of the devices it knows: a serial port's is "tty".
  std::error_code ec;
  const fs::path node = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const fs::path subsystem = fs::read_symlink(node / "subsystem", ec);
  if (!ec) {
    const std::string kind = subsystem.filename().string();
    return kind == "tty" ? std::string() : "is a device of the " + kind + " class, not a terminal device";
  }
  // Pseudo-terminals are not in sysfs: the device itself tells.
  const int fd = ::open(Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? std::string() : "is a device but not a terminal device";
#endif
}

std::string StableName(const std::string& Device, const std::string& Root) {
  if (Device.rfind("/dev/serial/by-id/", 0) == 0) return Device;
  const std::string root = Root.empty() ? Root : fs::weakly_canonical(Root).string();
  const fs::path resolved = Resolve(root, root + Device);
  const std::map<std::string, std::string> byId = ByIdNames(root);
  if (const auto it = byId.find(resolved.string()); it != byId.end()) return it->second;
  return Device;
}

}  // namespace QvmSerialDevices

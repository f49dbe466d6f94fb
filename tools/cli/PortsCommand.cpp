/*
 * Runs the ports subcommand: list serial devices and the COMn map, add an entry, or remove one.
 * RunPortsCommand picks the action. List joins the detected devices with the map's entries. Map
 * checks the target first (a network URL, a Windows device name, or on POSIX an existing terminal
 * device turned into its stable name) and then writes the entry through QvmPortMap. Unmap removes
 * an entry and reports what the port names afterwards. Each action prints plain text or one JSON
 * object; errors go to Err with kExitNoDevice for an unusable target and kExitCannotCreate when
 * the map cannot be changed.
 */
#include "PortsCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "CliExitCodes.h"
#include "CliOutput.h"
#include "NetworkLine.h"
#include "QvmPortMap.h"
#include "QvmPortOpenFailure.h"
#include "QvmSerialDevices.h"

namespace {

using QvmSerialDevices::TSerialDevice;

constexpr const char* kProgram = "modbus-test-cli";

// The uint8_t is promoted to int, so 3 gives "COM3" rather than a character.
std::string ComName(std::uint8_t comPort) { return "COM" + std::to_string(comPort); }

// This user may read and write the device. On Windows that shows only at a
// port's open, which another program's use may refuse: every port passes.
bool Accessible(const std::string& device) {
#ifdef _WIN32
  (void)device;
  return true;
#else
  // access checks the process's real user and group, so a device readable only through another
  // group shows as no access.
  return ::access(device.c_str(), R_OK | W_OK) == 0;
#endif
}

using QvmPortMap::EntryTarget;

#ifdef _WIN32
constexpr const char* kWithoutEntry = "Without an entry COMn is the port COMn itself (\\\\.\\COMn).";
#else
constexpr const char* kWithoutEntry = "Without an entry COMn is /dev/ttyS<n-1> (COM1 is /dev/ttyS0).";
#endif

// Longer text is kept whole, so only long names push the next column right.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

int List(bool json, std::ostream& out) {
  const std::vector<TSerialDevice> devices = QvmSerialDevices::List();
  const std::vector<QvmPortMap::TEntry> entries = QvmPortMap::Entries();
  std::string deniedDevice;
  // Only the first denied device is kept; one permission hint is printed for it at the end.
  for (const TSerialDevice& d : devices)
    if (!Accessible(d.Path) && deniedDevice.empty()) deniedDevice = d.Path;

  if (json) {
    std::string list = "[";
    for (const TSerialDevice& d : devices) {
      TJsonObject j;
      j.Str("path", d.Path);
      j.Str("by_id", d.ById);
      j.Str("description", QvmSerialDevices::Describe(d));
      j.Str("driver", d.Driver);
      j.Str("usb_id", d.UsbId);
      j.Str("serial", d.SerialNumber);
      j.Bool("access", Accessible(d.Path));
      // list starts as "[", so a size above 1 means an element is already there and needs a comma
      // first.
      if (list.size() > 1) list += ',';
      list += j.Text();
    }
    std::string map = "[";
    for (const QvmPortMap::TEntry& e : entries) {
      TJsonObject j;
      j.Str("port", ComName(e.ComPort));
      j.Str("entry", e.Path);
      j.Str("target", e.Target);
#ifdef _WIN32
      // The entry names the line itself; whether a port is there tells its open.
      j.Str("device", e.Target);
      j.Bool("present", true);
#else
      std::error_code ec;
      // canonical follows the entry's links to the device and fails when the target is missing,
      // leaving device empty.
      const std::filesystem::path device = std::filesystem::canonical(e.Path, ec);
      j.Str("device", ec ? std::string() : device.string());
      // A network line has no device file, so canonical fails for it yet it counts as present.
      j.Bool("present", !ec || IsNetworkLine(e.Target));
#endif
      j.Str("line", ComFramingText(e.Line));
      if (map.size() > 1) map += ',';
      map += j.Text();
    }
    TJsonObject j;
    j.Raw("devices", list + "]");
    j.Str("map_folder", QvmPortMap::PortMapDir());
    j.Raw("map", map + "]");
    out << j.Text() << std::endl;
    return 0;
  }

  out << "Serial devices:\n";
  if (devices.empty()) out << "  none found\n";
  for (const TSerialDevice& d : devices) {
    std::string about = QvmSerialDevices::Describe(d);
    // "no access" stands alone when Describe gave nothing, otherwise it is appended in
    // parentheses.
    if (!Accessible(d.Path)) about += about.empty() ? "no access" : " (no access)";
    out << "  " << Padded(d.Path, 14) << Printable(about) << "\n";
    // The by-id name goes on its own line, indented under the path.
    if (!d.ById.empty()) out << "  " << Padded("", 14) << Printable(d.ById) << "\n";
  }
  out << "\nPort map (" << Printable(QvmPortMap::PortMapDir()) << "):\n";
  if (entries.empty()) out << "  no entries\n";
  for (const QvmPortMap::TEntry& e : entries) {
#ifdef _WIN32
    const std::string& target = e.Target;
#else
    // On POSIX, a serial entry is shown through DescribeName of the entry path; a network line is
    // shown as its URL.
    const std::string target =
        IsNetworkLine(e.Target) ? e.Target : QvmSerialDevices::DescribeName(e.Path, devices);
#endif
    out << "  " << Padded(ComName(e.ComPort), 7) << Printable(target);
    if (e.Line.SetsFraming()) out << "  " << ComFramingText(e.Line);
    out << "\n";
  }
  out << kWithoutEntry << "\n";
  if (!deniedDevice.empty())
    out << "\n" << QvmPortPermissionHint(deniedDevice, std::strerror(EACCES)) << "\n";
  return 0;
}

// Makes COMn stand for c.Device as it is, and says so.
int MapEntry(const TPortsCommand& c, bool json, std::ostream& out, std::ostream& err) {
  std::string error;
  // Read before Map overwrites the entry; empty is treated as no earlier entry below.
  const std::string previous = EntryTarget(c.ComPort);
  if (!QvmPortMap::Map(c.ComPort, c.Device, &error, c.Line)) {
    err << kProgram << ": ports map: " << error << "\n";
    return kExitCannotCreate;
  }
  if (json) {
    TJsonObject j;
    j.Str("port", ComName(c.ComPort));
    j.Str("entry", QvmPortMap::EntryPath(c.ComPort));
    j.Str("target", c.Device);
    j.Str("previous", previous);
    j.Str("line", ComFramingText(c.Line));
    out << j.Text() << std::endl;
    return 0;
  }
  out << ComName(c.ComPort) << " -> " << Printable(c.Device);
  if (c.Line.SetsFraming()) out << "  " << ComFramingText(c.Line);
  out << "\n";
  // Mentioned only when the entry pointed somewhere else before.
  if (!previous.empty() && previous != c.Device) out << "It was " << Printable(previous) << ".\n";
  return 0;
}

// COMn stands for a device server or Modbus TCP server: the URL is checked,
// not looked up (the server need not be reachable now).
int MapNetworkLine(const TPortsCommand& c, bool json, std::ostream& out, std::ostream& err) {
  std::string error;
  // Only the URL's form is parsed; the address is not looked up.
  if (!ParseNetworkLine(c.Device, &error)) {
    err << kProgram << ": ports map: " << error << "\n";
    return kExitNoDevice;
  }
  return MapEntry(c, json, out, err);
}

#ifdef _WIN32
// Another port of this PC by its device name (\\.\COM12; the parser makes
// COM12 that); whether it is there now tells its open, as for the port itself.
int Map(const TPortsCommand& c, bool json, std::ostream& out, std::ostream& err) {
  if (IsNetworkLine(c.Device)) return MapNetworkLine(c, json, out, err);
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  // rfind at position 0 is a starts-with test. The size check also rejects the prefix with nothing
  // after it.
  if (c.Device.size() <= kDevicePrefix.size() || c.Device.rfind(kDevicePrefix, 0) != 0) {
    err << kProgram << ": ports map: '" << Printable(c.Device) << "' is neither a port (COM12, \\\\.\\COM12) nor "
        << "a tcp://, rfc2217:// or modbus-tcp:// URL\n";
    return kExitNoDevice;
  }
  return MapEntry(c, json, out, err);
}
#else
int Map(const TPortsCommand& c, bool json, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  if (IsNetworkLine(c.Device)) return MapNetworkLine(c, json, out, err);
  // A bare name is a device in /dev; a relative path is taken from here.
  std::string device = c.Device;
  // "ttyUSB0" becomes "/dev/ttyUSB0", while "./ttyX" keeps its slash and is taken from the working
  // directory.
  if (device.find('/') == std::string::npos) device = "/dev/" + device;
  std::error_code ec;
  // absolute plus lexically_normal removes "." and ".." without following links; the stat below
  // then reports a missing path.
  device = fs::absolute(device, ec).lexically_normal().string();
  struct stat st {};
  // Follows links, so a by-id name passes when its device is present, and errno gives the reason
  // otherwise.
  if (::stat(device.c_str(), &st) != 0) {
    err << kProgram << ": ports map: " << device << ": " << std::strerror(errno) << " (see " << kProgram
        << " ports)\n";
    return kExitNoDevice;
  }
  // A serial port, a USB adapter or a pseudo-terminal; not /dev/null or a disk.
  if (const std::string why = QvmSerialDevices::NotATerminalDevice(device); !why.empty()) {
    err << kProgram << ": ports map: " << device << " " << why << " (a COM port stands for a serial port, a USB "
        << "adapter or a pseudo-terminal, or for a tcp://, rfc2217:// or modbus-tcp:// URL)\n";
    return kExitNoDevice;
  }
  // The by-id name survives re-plugging; /dev/ttyUSBn may be another adapter tomorrow.
  const std::string name = QvmSerialDevices::StableName(device);
  // Computed before the map changes, for the JSON output.
  const std::string entry = QvmPortMap::EntryPath(c.ComPort);
  // Read before the entry is replaced, for the "It was" line and the JSON.
  const std::string previous = EntryTarget(c.ComPort);
  std::string error;
  if (!QvmPortMap::Map(c.ComPort, name, &error, c.Line)) {
    err << kProgram << ": ports map: " << error << "\n";
    return kExitCannotCreate;
  }
  // The device the stable name reaches now, shown beside the name when the two differ.
  const std::string resolved = fs::canonical(name, ec).string();
  if (json) {
    TJsonObject j;
    j.Str("port", ComName(c.ComPort));
    j.Str("entry", entry);
    j.Str("target", name);
    j.Str("device", resolved);
    j.Str("previous", previous);
    j.Str("line", ComFramingText(c.Line));
    out << j.Text() << std::endl;
  } else {
    out << ComName(c.ComPort) << " -> " << Printable(name);
    if (resolved != name) out << " (" << Printable(resolved) << ")";
    if (c.Line.SetsFraming()) out << "  " << ComFramingText(c.Line);
    out << "\n";
    if (!previous.empty() && previous != name) out << "It was " << Printable(previous) << ".\n";
  }
  // The entry is made either way; say now, not at the first command, that it will not open.
  if (::access(device.c_str(), R_OK | W_OK) != 0) {
    // errno is copied at once, before the writes to err can change it.
    const std::string reason = std::strerror(errno);
    err << kProgram << ": ports map: warning: you cannot open " << device << " now (" << reason << "), so "
        << ComName(c.ComPort) << " will not open.\n";
    if (const std::string hint = QvmPortPermissionHint(device, reason); !hint.empty()) err << hint << "\n";
  }
  return 0;
}

#endif

int Unmap(const TPortsCommand& c, bool json, std::ostream& out, std::ostream& err) {
  const std::string previous = EntryTarget(c.ComPort);
  bool existed = false;
  std::string error;
  // An entry that did not exist is not a failure: existed is just false and the command still
  // returns 0.
  if (!QvmPortMap::Unmap(c.ComPort, &existed, &error)) {
    err << kProgram << ": ports unmap: " << error << "\n";
    return kExitCannotCreate;
  }
  // Asked after removal, so it is what COMn names without an entry.
  const std::string now = QvmPortMap::ResolveDevice(c.ComPort);
  if (json) {
    TJsonObject j;
    j.Str("port", ComName(c.ComPort));
    j.Bool("removed", existed);
    j.Str("previous", previous);
    j.Str("device", now);
    out << j.Text() << std::endl;
  } else if (existed) {
    out << ComName(c.ComPort) << ": entry removed";
    if (!previous.empty()) out << " (it pointed to " << Printable(previous) << ")";
    out << "; " << ComName(c.ComPort) << " is " << now << " again\n";
  } else {
    out << ComName(c.ComPort) << " had no entry; it is " << now << "\n";
  }
  return 0;
}

}  // namespace

int RunPortsCommand(const TPortsCommand& Command, bool Json, std::ostream& Out, std::ostream& Err) {
  // Every action returns inside the switch; the return after it is reached only for a value
  // outside the three.
  switch (Command.Action) {
    case TPortsAction::List: return List(Json, Out);
    case TPortsAction::Map: return Map(Command, Json, Out, Err);
    case TPortsAction::Unmap: return Unmap(Command, Json, Out, Err);
  }
  return 0;
}

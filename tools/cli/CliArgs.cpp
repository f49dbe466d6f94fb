#include "CliArgs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "MeterCliArgs.h"
#include "ModbusTestCommands.h"
#include "QvmText.h"
#include "qvmCalibrationSignature.h"
#include "qvmCustomProtocol.h"
#include "qvmModbusFrame.h"
#include "qvmZetProtocol.h"

namespace {

std::string Range(std::uint64_t lo, std::uint64_t hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

// The range of the correction field at position i, as the help writes it: -0.1..0.1.
std::string CorrectionRange(std::size_t i) {
  return QvmText::SingleText(static_cast<float>(CorrectionMin(i))) + ".." +
         QvmText::SingleText(static_cast<float>(CorrectionMax(i)));
}

std::string MaxDoseText() { return FormatDose(qvmModBusRegisters::kMaxDoseLitres, TNumberFormat{}); }

}  // namespace

std::string CliHelp() {
  std::string text = R"(Usage: modbus-test-cli [OPTION...] COMMAND [ARG...]

Talks Modbus RTU (or, with the meter commands, the meter protocol) to one
instrument on a serial line and prints what the "Modbus test" window's data
log shows for the same command, then the request that was sent, as hex, on a
line of its own.

Commands:
  id                          identification text (function 17)
  read START COUNT            COUNT registers from START (function 3), as a hex
                              dump; --long and --float add the first two
                              registers as an unsigned 32-bit number and as a
                              single-precision number
  integrator ROW              one integrator (function 3, once or twice); ROW is
                              )" + Range(0, kIntegratorCount - 1) + R"( or the name (Q1..Q6, M1..M6, V1..V6, Twork1,
                              Twork2, Tmin1, Tmin2, Tmax1, Tmax2, Terr1, Terr2,
                              Gv1, Gv2, Gm1, Gm2, T1, T2, P1, P2)
  archive BLOCK               one )" + std::to_string(QvmModbus::kArchiveBlockSize) + R"(-byte archive block (function 65)
  poll START COUNT            the register read repeated every --interval ms
                              (--count times, or until Ctrl-C): a line per read
                              with its time and response time, --csv FILE of
                              every read, the statistics at the end
  scan [FIRST[-LAST]]         look for instruments at the addresses (default
                              0-127) and speeds (--speeds, default 9600, 19200,
                              57600): identification of both protocols
                              (--protocol), a register read when function 17
                              goes unanswered; each instrument found on a line
  write-register REG VALUE    write one register (function 6, always sent)
  write-registers START HEXBYTE...
                              write whole registers (function 16), two bytes a
                              register, high byte first, e.g. "00 0A 01 02";
                              sent only with --write
  dose get                    dosing controller: read the dose (litres)
  dose set LITRES             write the dose, 0..)" + MaxDoseText() + R"( litres, one decimal
  dose start|pause|stop       start, pause or stop dosing
  dose reset                  reset the controller
  dose state                  read the controller's state

Meter commands (the meter protocol; defaults 500 ms, 200 ms, )" + std::to_string(kMeterRepeatCount) + R"( attempts):
  meter id                    identification text (command 0x00 0x00)
  meter softver               software version text (0x00 0x01)
  meter read AREA ADDR COUNT  COUNT bytes ()" + Range(1, TqvmZetProtocol::kMaxReadCount) + R"() from ADDR of an area, as a
                              hex dump: cfg (two-byte-address memory, ADDR
                              0..65535), clock (the real-time clock's memory,
                              0..255), ram (0..65535), flash (data flash,
                              32-bit ADDR)
  meter write AREA ADDR HEXBYTE...
                              write bytes to cfg ()" + Range(1, TqvmZetProtocol::kMaxWriteCount) + R"( bytes) or clock
                              ()" + Range(1, TqvmZetProtocol::kMaxClockWriteCount) + R"(); the clock answers with what it holds;
                              sent only with --write
  meter unlock                allow writes of cfg; prints the meter's answer
  meter set-clock             write the computer's local time to the clock;
                              sent only with --write
  meter cmd CODE              a bare 16-bit command; prints the meter's one-byte
                              answer (255 also when the reply holds another
                              number of bytes)
  meter detect                device type from the identification text
                              (ZOR-340 1, DAL-350 3, DAL-370 5, else 0)
  meter sfr                   the four 32-bit SFR words (0x0C 0x00)

Calibration commands, "dal" for the DAL instruments (Modbus) and "zor" for the
meters (meter protocol; 7 attempts unless --repeat). CH is 1 or 2, IDX 0..9;
K and Obr share indexes 0 and 1. Commands that write need --write or a
--signature that allows writing:
  dal|zor number              device number (dal: also whether the channels are
                              swapped)
  dal version                 software version
  dal g|gmax|sfr CH           live values of a channel (sfr as the channel
                              order and --alt-map have it)
  zor g|sfr CH                live values of a channel
  dal|zor k|obr CH IDX        read one coefficient
  dal|zor k|obr CH IDX VALUE  write one coefficient (dal index 0: a whole number
                              -32768..32767)
  dal|zor reset               factory values, then read back and compared (zor:
                              36 table cycles, about 470 exchanges)
  zor fast-reset|reset-dev    the meter's own reset commands (0x77 0x77, 0x77
                              0x78); print its answer byte
  dal|zor table CH|all        the K and Obr tables (zor: from one read of the
                              calibration table, its checksum checked)
  dal|zor backup FILE         device number, date and every coefficient of both
                              channels into a JSON file
  dal|zor restore FILE        write a backup back, read it back and compare;
                              refused for another device number without --force

Port commands (no port is opened):
  ports                       the serial devices present, with what the system
                              knows of them, and the port map: the device each
                              COMn stands for
  ports map COMn DEVICE       make COMn stand for DEVICE (/dev/ttyUSB0, ttyUSB0,
                              a /dev/serial/by-id name); its by-id name is used
                              when it has one, so that the entry survives
                              re-plugging
  ports unmap COMn            remove the entry: COMn is /dev/ttyS<n-1> again

Identification, correction and stamp commands (the window's; meter protocol):
  identify                    the window's identification: status text, path,
                              family or variant, device number and the four
                              fields (meter protocol; --modbus: Modbus;
                              --ext-info: the extended ZOR-340 path)
  correction read             the four correction coefficients of a DAL meter
                              (shown clamped into the fields' ranges)
  correction write FK01 FK02 FKU1 FKU2
                              write the calibration stamp and the coefficients
                              (needs --write; values clamped: fk0 )" + CorrectionRange(0) + R"(,
                              fku )" + CorrectionRange(2) + R"(); exit 11: instrument not supported
  stamp                       the calibration stamp: writer number and date

Options:
)"
#ifdef _WIN32
    R"(  --port COMn|DEVICE    serial port (default COM1), COM1 .. COM255; a device
                        name such as \\.\COM12 opens that device
)"
#else
    R"(  --port COMn|DEVICE    serial port (default COM1); COMn goes through the port
                        map (~/.config/modbus-test/ports/COMn, else
                        /dev/ttyS<n-1>; see ports); a path opens that device
                        directly
)"
#endif
    R"(  --baud RATE           1200, 2400, 4800, 9600 (default), 19200, 38400,
                        57600 or 115200
  --addr N              instrument address )" + Range(0, kQvmMaxNetAddr) + R"( (default 1)
  --packet-timeout MS   wait for the first reply byte, )" + Range(kQvmMinTimeout, kQvmMaxPacketTimeout) + R"( ms in steps of
                        )" + std::to_string(kQvmPollStepMs) + R"( (default 500)
  --byte-timeout MS     wait for each further byte, )" + Range(kQvmMinTimeout, kQvmMaxByteTimeout) + R"( ms in steps of )" + std::to_string(kQvmPollStepMs) + R"(
                        (default 200)
  --repeat N            attempts per request, )" + Range(kQvmMinRepeatCount, kQvmMaxRepeatCount) + R"( (default 3; meter: 7)
  --write               allow function 16 (write-registers), the meter's
                        writes (meter write, meter set-clock), the
                        calibration writes and correction write
  --signature TEXT      calibration signature of the dal and zor commands: 8
                        characters are kept; characters 5 to 8 "0000" forbid
                        writing, others allow it (--write allows it anyway);
                        zor writes its record once with the first calibration
                        write
  --alt-map             dal: the alternative SFR registers (97/107); reset
                        also resets channel 2
  --force               restore a backup of another device number
  --modbus              identify: over Modbus instead of the meter protocol
  --ext-info            identify: the extended ZOR-340 path
  --long, --float       extra decodings for read
  --format LIST         read, poll: the dump also as values of the types in
                        LIST, each across the whole dump; comma separated:
                        )" + ValueTypeNames() + R"(
  --order ORDER         read, poll: where the bytes of 32- and 64-bit values
                        lie: ABCD (default, high register and byte first),
                        CDAB (registers swapped), BADC (bytes swapped),
                        DCBA (little-endian); 16-bit values are high byte first
  --interval MS         poll: from the start of one read to the next,
                        )" + Range(kPollMinIntervalMs, kPollMaxIntervalMs) + R"( (default 1000)
  --count N             poll: this many reads (default: until Ctrl-C)
  --csv FILE            poll: every read into a CSV file (ISO time, a column
                        per value, '.' as decimal separator, response time,
                        error; a failed read leaves its values empty)
  --speeds LIST          scan: the speeds, comma separated (--baud: that one)
  --protocol P          scan: modbus, meter or both (default); the scan waits
                        )" + std::to_string(kScanPacketTimeout) + " ms for the first byte, " + std::to_string(kScanByteTimeout) + R"( ms for each further
                        one, one attempt, unless given otherwise
  --json                one JSON object instead of the text lines
  --trace               every request and reply to stderr, with the time,
                        the attempt and its outcome
  --help                this text
  --version             the program's version

Short options, as mbpoll has them: -a N (--addr), -b RATE (--baud),
-l MS (--interval), -o SECONDS (the packet timeout in seconds, 0.01..9.99),
-v (--trace), -h (--help), -V (--version).

Numbers are decimal or hex with 0x. read takes COUNT )" + Range(1, QvmModbus::kMaxReadCount) + R"( (a request for
no registers is not a valid Modbus request). Numbers print with the decimal
separator of the user's locale.

Exit status:
  0   success
  1   the request could not be written
  2   no reply (timeout); scan: no instrument answered
  4   reply of another function, or an exception reply; meter: the reply's
      address complement is wrong
  5   reply checksum wrong
  6   the port could not be opened (or is not open)
  7   the command was refused before anything was sent (also a write
      held back for lack of --write)
  8   the reply carried another number of data bytes (meter) or registers
      (dal) than asked for
  9   after a restore or a reset the instrument's values differ from what
      was written
  10  the backup file could not be read, is no calibration backup, or could
      not be written
  11  identify, correction, stamp: the instrument is not supported (its
      identification text lacks "DAL") or is of no known kind
  64  bad usage
  66  ports map: the device is not there, or is no device
  73  ports map, ports unmap: the port map entry could not be made or
      removed; poll: the CSV file could not be made or written
  130 interrupted (Ctrl-C); an exchange under way is cancelled
poll exits with 0 when every read succeeded, else with the code of the last
failed read.
)";
  return text;
}

namespace {

constexpr std::uint32_t kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool EqualsNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A timeout in 10 ms steps: the line is polled every 10 ms.
std::uint32_t ParseTimeout(const std::string& text, std::uint32_t max, const std::string& what) {
  const std::uint32_t v = ParseCliNumber(text, kQvmMinTimeout, max, what);
  if (v % kQvmPollStepMs != 0) {
    const std::string step = std::to_string(kQvmPollStepMs) + " ms";
    throw TUsageError(what + ": " + text + " is not a multiple of " + step + " (the line is polled in " + step +
                      " steps)");
  }
  return v;
}

// "COMn" in any case, n 1..255; none when Text is not of that form.
std::optional<std::uint8_t> ParseComName(const std::string& text, const std::string& what) {
  if (text.size() <= 3 || !EqualsNoCase(text.substr(0, 3), "com")) return std::nullopt;
  const std::string digits = text.substr(3);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<std::uint8_t>(ParseCliNumber(digits, 1, 255, what));
}

void ParsePort(TCliArgs& a, const std::string& text) {
  if (text.empty()) throw TUsageError("--port: empty port name");
  a.Port = text;
#ifdef _WIN32
  const bool isPath = text.find_first_of("/\\") != std::string::npos;  // \\.\COM12
#else
  const bool isPath = text.find('/') != std::string::npos;
#endif
  if (isPath) {
    a.DevicePath = text;
    a.ComNumber = 0;
    return;
  }
  if (const auto com = ParseComName(text, "--port COMn")) {
    a.ComNumber = *com;
    a.Port = "COM" + std::to_string(a.ComNumber);
    return;
  }
  throw TUsageError("--port: '" + text + "' is neither COMn (n 1..255) nor a device path");
}

std::uint32_t ParseBaud(const std::string& text, const std::string& what) {
  const std::uint32_t baud = ParseCliNumber(text, 1, 4000000, what);
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) == std::end(kBaudRates))
    throw TUsageError(what + ": " + text + " is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200");
  return baud;
}

// Comma-separated items, none of them empty.
std::vector<std::string> SplitList(const std::string& text, const std::string& what) {
  std::vector<std::string> items;
  std::size_t p = 0;
  while (true) {
    const std::size_t e = text.find(',', p);
    items.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (items.back().empty()) throw TUsageError(what + ": empty item in '" + text + "'");
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return items;
}

std::vector<std::uint32_t> ParseBauds(const std::string& text) {
  std::vector<std::uint32_t> bauds;
  for (const std::string& item : SplitList(text, "--speeds")) {
    const std::uint32_t b = ParseBaud(item, "--speeds");
    if (std::find(bauds.begin(), bauds.end(), b) == bauds.end()) bauds.push_back(b);
  }
  return bauds;
}

std::vector<TValueType> ParseFormats(const std::string& text) {
  std::vector<TValueType> formats;
  for (const std::string& item : SplitList(text, "--format")) {
    const auto type = ValueTypeFromName(item);
    if (!type) throw TUsageError("--format: '" + item + "' is not one of " + ValueTypeNames());
    if (std::find(formats.begin(), formats.end(), *type) == formats.end()) formats.push_back(*type);
  }
  return formats;
}

// Seconds with up to two decimals, 0.01 .. 9.99, as whole 10 ms steps.
std::uint32_t ParseSeconds(const std::string& text, const std::string& what) {
  const std::string bad = what + ": '" + text + "' is not a time in seconds (0.01 .. 9.99, two decimals at most)";
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (whole.empty() || whole.size() > 1 || !digits(whole) || !digits(frac) || frac.size() > 2 ||
      (dot != std::string::npos && frac.empty()))
    throw TUsageError(bad);
  frac.resize(2, '0');
  const std::uint32_t ms = static_cast<std::uint32_t>((whole[0] - '0') * 1000 + (frac[0] - '0') * 100 + (frac[1] - '0') * 10);
  if (ms < kQvmMinTimeout) throw TUsageError(bad);
  return ms;
}

struct TShortOption {
  const char* Short;
  const char* Long;  // "-o" stands for itself: its value is in seconds
  bool TakesValue;
};
// As mbpoll has them where the meaning is the same.
constexpr TShortOption kShortOptions[] = {
    {"-a", "--addr", true},    {"-b", "--baud", true}, {"-l", "--interval", true}, {"-o", "-o", true},
    {"-h", "--help", false},   {"-V", "--version", false}, {"-v", "--trace", false},
};

std::optional<TShortOption> ShortOption(const std::string& name) {
  for (const TShortOption& o : kShortOptions)
    if (name == o.Short) return o;
  return std::nullopt;
}

int ParseRow(const std::string& text) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    return static_cast<int>(ParseCliNumber(text, 0, kIntegratorCount - 1, "ROW"));
  const int row = FindIntegratorRow(text);
  if (row < 0)
    throw TUsageError("ROW: '" + text + "' is neither " + Range(0, kIntegratorCount - 1) +
                      " nor an integrator name");
  return row;
}

void ExpectArgs(const std::vector<std::string>& cmd, std::size_t n, const std::string& usage) {
  ExpectCliArgCount(cmd.size(), n, cmd[0], usage);
}

void ParseCommand(TCliArgs& a, const std::vector<std::string>& cmd, const std::string& sep) {
  const std::string& name = cmd[0];
  a.CommandText = name;
  if (name == "id") {
    ExpectArgs(cmd, 1, "id");
    a.Command = TCliCommand::Identify;
  } else if (name == "read" || name == "poll") {
    // poll repeats the read
    ExpectArgs(cmd, 3, name + " START COUNT");
    a.Command = name == "read" ? TCliCommand::Read : TCliCommand::Poll;
    a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "START"));
    a.Count = static_cast<std::uint16_t>(ParseCliNumber(cmd[2], 1, QvmModbus::kMaxReadCount, "COUNT"));
  } else if (name == "integrator") {
    ExpectArgs(cmd, 2, "integrator ROW");
    a.Command = TCliCommand::Integrator;
    a.Row = ParseRow(cmd[1]);
  } else if (name == "archive") {
    ExpectArgs(cmd, 2, "archive BLOCK");
    a.Command = TCliCommand::Archive;
    a.Block = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "BLOCK"));
  } else if (name == "write-register") {
    ExpectArgs(cmd, 3, "write-register REG VALUE");
    a.Command = TCliCommand::WriteRegister;
    a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "REG"));
    a.Value = static_cast<std::uint16_t>(ParseCliNumber(cmd[2], 0, 65535, "VALUE"));
  } else if (name == "write-registers") {
    if (cmd.size() < 3) throw TUsageError("write-registers: missing arguments; usage: write-registers START HEXBYTE...");
    a.Command = TCliCommand::WriteRegisters;
    a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "START"));
    a.Data = ParseCliHexBytes(cmd, 2, "write-registers");
    if (a.Data.size() % 2 != 0)
      throw TUsageError("write-registers: " + std::to_string(a.Data.size()) +
                        " data bytes do not make whole registers (two bytes each)");
    if (a.Data.size() / 2 > QvmModbus::kMaxWriteCount)
      throw TUsageError("write-registers: " + std::to_string(a.Data.size() / 2) +
                        " registers are more than one request carries (" +
                        std::to_string(QvmModbus::kMaxWriteCount) + ")");
  } else if (name == "dose") {
    const std::string usage = "dose get|set LITRES|start|pause|stop|reset|state";
    if (cmd.size() < 2) throw TUsageError("dose: missing arguments; usage: " + usage);
    const std::string& what = cmd[1];
    a.CommandText = "dose " + what;
    struct {
      const char* Name;
      TCliCommand Command;
    } static constexpr kDose[] = {
        {"get", TCliCommand::DoseGet},     {"start", TCliCommand::DoseStart},
        {"pause", TCliCommand::DosePause}, {"stop", TCliCommand::DoseStop},
        {"reset", TCliCommand::DoseReset}, {"state", TCliCommand::DoseState},
    };
    if (what == "set") {
      ExpectArgs(cmd, 3, "dose set LITRES");
      a.Command = TCliCommand::DoseSet;
      a.Litres = ParseCliLitres(cmd[2], sep) / 10.0;
      return;
    }
    for (const auto& d : kDose) {
      if (what == d.Name) {
        ExpectArgs(cmd, 2, std::string("dose ") + d.Name);
        a.Command = d.Command;
        return;
      }
    }
    throw TUsageError("dose: unknown action '" + what + "'; usage: " + usage);
  } else if (name == "scan") {
    if (cmd.size() > 2) throw TUsageError("scan: too many arguments; usage: scan [FIRST[-LAST]]");
    a.Command = TCliCommand::Scan;
    if (cmd.size() == 2) {
      const std::string& range = cmd[1];
      const std::size_t dash = range.find('-');
      a.Scan.First = static_cast<std::uint8_t>(ParseCliNumber(range.substr(0, dash), 0, kQvmMaxNetAddr, "FIRST"));
      a.Scan.Last = dash == std::string::npos
                        ? a.Scan.First
                        : static_cast<std::uint8_t>(ParseCliNumber(range.substr(dash + 1), 0, kQvmMaxNetAddr, "LAST"));
      if (a.Scan.Last < a.Scan.First)
        throw TUsageError("scan: " + range + ": LAST is below FIRST");
    }
  } else if (name == "meter") {
    a.Command = TCliCommand::Meter;
    a.Meter = ParseMeterCommand(cmd);
    a.CommandText = "meter " + cmd[1];
  } else if (IsServiceCommandName(name)) {
    a.Command = TCliCommand::Service;
    a.Service = ParseServiceCommand(cmd, sep);
    if (cmd.size() > 1 && name == "correction") a.CommandText = name + " " + cmd[1];
  } else if (name == "dal" || name == "zor") {
    a.Command = TCliCommand::Driver;
    a.Driver = ParseDriverCommand(cmd, sep);
    a.CommandText = name + " " + cmd[1];
  } else if (name == "ports") {
    a.Command = TCliCommand::Ports;
    const std::string usage = "ports [map COMn DEVICE | unmap COMn]";
    if (cmd.size() == 1) return;
    const std::string& what = cmd[1];
    a.CommandText = "ports " + what;
    if (what == "map") {
      ExpectArgs(cmd, 4, "ports map COMn DEVICE");
      a.Ports.Action = TPortsAction::Map;
      a.Ports.Device = cmd[3];
      if (a.Ports.Device.empty()) throw TUsageError("ports map: empty device name");
    } else if (what == "unmap") {
      ExpectArgs(cmd, 3, "ports unmap COMn");
      a.Ports.Action = TPortsAction::Unmap;
    } else {
      throw TUsageError("ports: unknown action '" + what + "'; usage: " + usage);
    }
    const auto com = ParseComName(cmd[2], a.CommandText + " COMn");
    if (!com) throw TUsageError(a.CommandText + ": '" + cmd[2] + "' is not COMn (n 1..255)");
    a.Ports.ComPort = *com;
  } else {
    throw TUsageError("unknown command '" + name + "'");
  }
}

// The driver options belong to the driver commands, --alt-map to the DAL's,
// --force to a restore; a command that writes needs writes allowed.
void CheckDriverOptions(const TCliArgs& a) {
  const bool driver = a.Command == TCliCommand::Driver;
  if (a.Signature && !driver) throw TUsageError("--signature is for the dal and zor commands");
  if (a.AltRegMapping && !(driver && a.Driver.Family == TCalibrationFamily::Dal))
    throw TUsageError("--alt-map is for the dal commands");
  if (a.Force && !(driver && a.Driver.Action == TDriverAction::Restore))
    throw TUsageError("--force is for dal restore and zor restore");
  const bool identify = a.Command == TCliCommand::Service && a.Service.Action == TServiceAction::Identify;
  if ((a.Modbus || a.ExtInfo) && !identify) throw TUsageError("--modbus and --ext-info are for identify");
  if (a.Command == TCliCommand::Service && ServiceWrites(a.Service) && !a.Write)
    throw TUsageError(a.CommandText + " writes to the instrument: give --write");
  if (driver && a.Driver.Writes() && !CliDriverWritesAllowed(a)) {
    throw TUsageError(a.CommandText + " writes to the instrument: give --write, or a --signature whose characters 5 to 8 are not 0000");
  }
}

// Options that belong to some commands only.
void CheckCommandOptions(const TCliArgs& a, const std::set<std::string>& given) {
  const bool read = a.Command == TCliCommand::Read;
  const bool poll = a.Command == TCliCommand::Poll;
  const bool scan = a.Command == TCliCommand::Scan;
  struct {
    const char* Option;
    bool Fits;
    const char* Commands;
  } const rules[] = {
      {"--format", read || poll, "read and poll"}, {"--order", read || poll, "read and poll"},
      {"--interval", poll, "poll"},                {"--count", poll, "poll"},
      {"--csv", poll, "poll"},                     {"--speeds", scan, "scan"},
      {"--protocol", scan, "scan"},
  };
  for (const auto& r : rules)
    if (given.count(r.Option) && !r.Fits) throw TUsageError(std::string(r.Option) + " is for " + r.Commands);
  if (given.count("--order") && !given.count("--format"))
    throw TUsageError("--order: give --format with a 32- or 64-bit type (u32, s32, f32, u64, f64) as well");
}

}  // namespace

std::uint32_t ParseCliNumber(const std::string& text, std::uint32_t min, std::uint32_t max,
                             const std::string& what) {
  if (const auto v = QvmText::ParseUnsigned(text, min, max)) return static_cast<std::uint32_t>(*v);
  if (!QvmText::IsUnsignedForm(text))
    throw TUsageError(what + ": '" + text + "' is not a number (decimal or 0x hex)");
  throw TUsageError(what + ": " + text + " is out of range (" + Range(min, max) + ")");
}

std::vector<std::uint8_t> ParseCliHexBytes(const std::vector<std::string>& args, std::size_t from,
                                           const std::string& command) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::size_t p = 0;
    while (p < arg.size()) {
      if (std::isspace(static_cast<unsigned char>(arg[p]))) {
        ++p;
        continue;
      }
      std::size_t e = p;
      while (e < arg.size() && !std::isspace(static_cast<unsigned char>(arg[e]))) ++e;
      std::string tok = arg.substr(p, e - p);
      p = e;
      const std::string shown = tok;
      if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok = tok.substr(2);
      // One or two hex digits, with or without 0x.
      const auto value = tok.size() <= 2 ? QvmText::ParseUnsigned("0x" + tok, 0, 0xFF) : std::nullopt;
      if (!value) throw TUsageError("HEXBYTE: '" + shown + "' is not a byte in hex (00..FF)");
      out.push_back(static_cast<std::uint8_t>(*value));
    }
  }
  if (out.empty()) throw TUsageError(command + ": no data bytes given");
  return out;
}

void ExpectCliArgCount(std::size_t given, std::size_t wanted, const std::string& command,
                       const std::string& usage) {
  if (given < wanted) throw TUsageError(command + ": missing arguments; usage: " + usage);
  if (given > wanted) throw TUsageError(command + ": too many arguments; usage: " + usage);
}

std::uint16_t ParseCliLitres(const std::string& text, const std::string& sep) {
  const std::string range = "0.." + MaxDoseText();
  const std::string bad = "LITRES: '" + text + "' is not a dose in litres (" + range + ", one decimal)";
  std::string whole = text;
  std::string frac;
  std::size_t cut = std::string::npos;
  std::size_t cutLen = 0;
  for (const std::string& s : {std::string("."), std::string(","), sep}) {
    if (s.empty()) continue;
    const std::size_t p = text.find(s);
    if (p != std::string::npos && (cut == std::string::npos || p < cut)) {
      cut = p;
      cutLen = s.size();
    }
  }
  if (cut != std::string::npos) {
    whole = text.substr(0, cut);
    frac = text.substr(cut + cutLen);
  }
  auto allDigits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (whole.empty() || !allDigits(whole) || !allDigits(frac) || (cut != std::string::npos && frac.empty()))
    throw TUsageError(bad);
  if (frac.size() > 1 && frac.find_first_not_of('0', 1) != std::string::npos)
    throw TUsageError("LITRES: " + text + " has more than one decimal (the dose is kept in tenths of a litre)");
  const std::string outOfRange = "LITRES: " + text + " is out of range (" + range + ")";
  const auto litres = QvmText::ParseUnsigned(whole, 0, qvmModBusRegisters::kMaxDoseTenths / 10);
  if (!litres) throw TUsageError(outOfRange);
  const std::uint64_t tenths = *litres * 10 + (frac.empty() ? 0u : static_cast<unsigned>(frac[0] - '0'));
  if (tenths > qvmModBusRegisters::kMaxDoseTenths) throw TUsageError(outOfRange);
  return static_cast<std::uint16_t>(tenths);
}

TCliArgs ParseCliArgs(const std::vector<std::string>& args, const std::string& sep) {
  TCliArgs a;
  std::vector<std::string> cmd;
  bool optionsDone = false;
  std::set<std::string> given;  // options met so far
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) {
      cmd.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    } else if (arg[1] != '-') {
      // The short options mbpoll users type; a value may follow at once (-a5).
      const std::string rest = arg.substr(2);
      const auto shortOption = ShortOption(arg.substr(0, 2));
      if (!shortOption) throw TUsageError("unknown option '" + args[i] + "'");
      if (!rest.empty()) {
        if (!shortOption->TakesValue) throw TUsageError(arg.substr(0, 2) + " takes no value");
        value = rest;
        hasValue = true;
      }
      arg = shortOption->Long;
    }
    if (arg == "--port" && given.count(arg))
      throw TUsageError("--port given twice: the tool talks to one port (" + a.Port + " was given first)");
    given.insert(arg);
    auto takeValue = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) throw TUsageError(arg + ": missing value");
      return args[++i];
    };
    auto noValue = [&]() {
      if (hasValue) throw TUsageError(arg + " takes no value");
    };
    if (arg == "--help" || arg == "-h") {
      noValue();
      a.Help = true;
    } else if (arg == "--version") {
      noValue();
      a.Version = true;
    } else if (arg == "--port") {
      ParsePort(a, takeValue());
    } else if (arg == "--baud") {
      a.Baud = ParseBaud(takeValue(), "--baud");
    } else if (arg == "--addr") {
      a.Addr = static_cast<std::uint8_t>(ParseCliNumber(takeValue(), 0, kQvmMaxNetAddr, "--addr"));
    } else if (arg == "--packet-timeout") {
      a.PacketTimeout = ParseTimeout(takeValue(), kQvmMaxPacketTimeout, "--packet-timeout");
    } else if (arg == "--byte-timeout") {
      a.ByteTimeout = ParseTimeout(takeValue(), kQvmMaxByteTimeout, "--byte-timeout");
    } else if (arg == "--repeat") {
      a.Repeat = static_cast<std::uint8_t>(
          ParseCliNumber(takeValue(), kQvmMinRepeatCount, kQvmMaxRepeatCount, "--repeat"));
    } else if (arg == "-o") {
      // mbpoll's time-out, in seconds: the wait for the first reply byte.
      a.PacketTimeout = ParseSeconds(takeValue(), "-o");
      given.insert("--packet-timeout");
    } else if (arg == "--format") {
      a.Formats = ParseFormats(takeValue());
    } else if (arg == "--order") {
      const std::string v = takeValue();
      const auto order = WordOrderFromName(v);
      if (!order) throw TUsageError("--order: '" + v + "' is not one of ABCD, CDAB, BADC, DCBA");
      a.Order = *order;
    } else if (arg == "--interval") {
      a.Poll.IntervalMs = ParseCliNumber(takeValue(), kPollMinIntervalMs, kPollMaxIntervalMs, "--interval");
    } else if (arg == "--count") {
      a.Poll.Count = ParseCliNumber(takeValue(), 1, kPollMaxCount, "--count");
    } else if (arg == "--csv") {
      a.Poll.CsvPath = takeValue();
      if (a.Poll.CsvPath.empty()) throw TUsageError("--csv: empty file name");
    } else if (arg == "--speeds") {
      a.Scan.Bauds = ParseBauds(takeValue());
    } else if (arg == "--protocol") {
      const std::string v = takeValue();
      if (v != "modbus" && v != "meter" && v != "both")
        throw TUsageError("--protocol: '" + v + "' is not one of modbus, meter, both");
      a.Scan.Modbus = v != "meter";
      a.Scan.Meter = v != "modbus";
    } else if (arg == "--write") {
      noValue();
      a.Write = true;
    } else if (arg == "--signature") {
      a.Signature = takeValue();
    } else if (arg == "--modbus") {
      noValue();
      a.Modbus = true;
    } else if (arg == "--ext-info") {
      noValue();
      a.ExtInfo = true;
    } else if (arg == "--alt-map") {
      noValue();
      a.AltRegMapping = true;
    } else if (arg == "--force") {
      noValue();
      a.Force = true;
    } else if (arg == "--json") {
      noValue();
      a.Json = true;
    } else if (arg == "--trace") {
      noValue();
      a.Trace = true;
    } else if (arg == "--long") {
      noValue();
      a.ShowLong = true;
    } else if (arg == "--float") {
      noValue();
      a.ShowFloat = true;
    } else {
      throw TUsageError("unknown option '" + args[i] + "'");
    }
  }
  if (a.Help || a.Version) return a;
  if (cmd.empty()) throw TUsageError("no command given");
  ParseCommand(a, cmd, sep);
  const bool zor = a.Command == TCliCommand::Driver && a.Driver.Family == TCalibrationFamily::Zor;
  const bool repeatGiven = given.count("--repeat") != 0;
  const bool serviceOnMeter = a.Command == TCliCommand::Service && !a.Modbus;
  if ((a.Command == TCliCommand::Meter || zor || serviceOnMeter) && !repeatGiven) a.Repeat = kMeterRepeatCount;
  if (a.Command == TCliCommand::Scan) {
    // Most addresses stay silent: short waits, one attempt, unless given.
    if (!given.count("--packet-timeout")) a.PacketTimeout = kScanPacketTimeout;
    if (!given.count("--byte-timeout")) a.ByteTimeout = kScanByteTimeout;
    if (!repeatGiven) a.Repeat = kScanRepeat;
    // --baud alone scans that one speed.
    if (given.count("--baud") && !given.count("--speeds")) a.Scan.Bauds = {a.Baud};
    if (given.count("--addr")) throw TUsageError("--addr is not for scan: give the addresses as FIRST-LAST");
  }
  CheckDriverOptions(a);
  CheckCommandOptions(a, given);
  return a;
}

bool CliDriverWritesAllowed(const TCliArgs& a) {
  if (a.Write) return true;
  if (!a.Signature) return false;
  TqvmCalibrationSignature s;
  return s.Assign(*a.Signature).value_or(false);
}

/*
 * Parses the modbus-test-sim command line into a TSimOptions and builds the usage text and the
 * profile list. The parser walks the arguments once: plain flags set a field, options that take a
 * value consume the next argument, and the first bad argument stops parsing with a message. Checks
 * that need only the text are done here: address range, known profile, baud from the table, port
 * and time ranges. Fault specifications are kept as given and checked later by running them as
 * control commands.
 */
#include "SimOptions.h"

#include <cstdlib>

#include "QvmText.h"
#include "SimDevice.h"
#include "SimFraming.h"
#include "SimMeter.h"

namespace {

// The only rates --baud accepts, in the order the error message lists them.
constexpr std::uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Takes a 64-bit value so the parsed number (up to 1000000000) is compared without being narrowed
// first.
bool KnownBaud(std::uint64_t baud) {
  for (std::uint32_t b : kBauds)
    if (b == baud) return true;
  return false;
}

}  // namespace

const char* SimUsageText() {
  return "Usage: modbus-test-sim [OPTION]...\n"
         "Plays Modbus RTU instruments and meters (the maker's meter protocol) on one\n"
         "pseudo-terminal for the service tool or any master.\n"
         "\n"
         "Options:\n"
         "  --device ADDR:PROFILE   an instrument at ADDR (0..127, 0 is an ordinary address;\n"
         "                          one instrument an address); repeatable. PROFILE:\n"
         "                          Modbus dal1538, dal1538sw, dal1538alt, pik, tdal2, tdal2v2,\n"
         "                          tdalr, tdal; meters zor360, zor360s, zor340, dal33b, pik340,\n"
         "                          dalm, dal350, dal370 (see --list-profiles).\n"
         "                          Default: 1:tdal2 (or the instruments of --state)\n"
         "  --com N                 link the line into the tool's port map as COMN\n"
         "                          (${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports/COMN)\n"
         "  --link PATH             link the line at PATH (both may be given)\n"
         "  --baud RATE|auto        pace of the replies; with a RATE,\n"
         "                          requests sent at another speed go unanswered. Default auto:\n"
         "                          the speed the master set on the line\n"
         "  --parity P              none (default), even or odd, and\n"
         "  --stop-bits N           1 (default) or 2: a character takes 10, 11 or 12 bits\n"
         "                          in the pace and the frame gap\n"
         "  --tcp PORT              also serve the line over TCP as a device server's raw\n"
         "                          tunnel (both protocols), one client at a time\n"
         "  --modbus-tcp PORT       also serve the Modbus instruments over Modbus TCP\n"
         "                          (the unit id is the address), one client at a time\n"
         "  --bind ADDR             address the TCP servers listen on (default 127.0.0.1)\n"
         "  --turnaround MS         pause before a reply starts (default 5)\n"
         "  --frame-gap MS          silence that ends a frame (default 3.5 characters,\n"
         "                          1.75 ms above 19200 baud)\n"
         "  --strict-framing        drop a request cut by a silence at once (default: a\n"
         "                          well-begun request may pause up to 100 ms)\n"
         "  --freeze                live values (totals, counters, dosing) stand still\n"
         "  --fault ADDR:FAULT[:N]  switch a fault on from the start; FAULT as for the\n"
         "                          control command \"fault\" (e.g. 1:silent:2, 1:gap=300@5)\n"
         "  --control FIFO          also read control commands from FIFO (created if missing)\n"
         "  --state FILE            load the instruments' memory from FILE at start and save\n"
         "                          it there on exit\n"
         "  --log FILE              append every request and reply as timestamped hex\n"
         "  -v, --verbose           the same log on stderr\n"
         "  --list-profiles         the profiles, their identification texts and memory\n"
         "  --help                  this text\n"
         "  --version               the program's version\n"
         "\n"
         "Numbers are decimal, or hexadecimal after 0x.\n"
         "Control commands are read from standard input (and --control) while it runs;\n"
         "type \"help\" for the list. SIGINT/SIGTERM stop it; the link is removed and the\n"
         "state saved.\n"
         "Exit status: 0 normal end, 64 bad usage, 65 bad state file, 71 no pseudo-terminal\n"
         "or TCP port, 73 link, FIFO, log or state file not made, 74 state not saved at the end.\n";
}

// Lists the Modbus profiles first, then the meter profiles. Each name from SimProfileNames and
// SimMeterProfileNames must be found by the matching Find function, because the result is
// dereferenced unchecked.
std::string SimProfileList() {
  std::string out;
  for (const auto& name : SimProfileNames()) {
    const TSimProfile& p = *SimFindProfile(name);
    // The text shows the base and leaves ADDR symbolic; the instrument's actual number is the base
    // plus its address.
    out += name + "\t\"" + p.IdTextUtf8 + "\"\tModbus: device number " + std::to_string(p.DeviceNumberBase) +
           "+ADDR at 315";
    // The variant, swap and alternative SFR notes are added only when the profile sets them.
    if (p.Variant != 0) out += ", second variant (register 320 high byte " + std::to_string(p.Variant) + ")";
    if (p.Swapped != 0) out += ", channels swapped for SFR (register 320 low byte " + std::to_string(p.Swapped) + ")";
    if (p.AltSfr) out += ", SFR of channel 1 at 97 and of channel 2 at 107";
    out += "\n";
  }
  for (const auto& name : SimMeterProfileNames()) {
    const TSimMeterProfile& p = *SimFindMeterProfile(name);
    out += name + "\t\"" + p.IdTextUtf8 + "\"\tmeter: " + p.Memory + "\n";
  }
  return out;
}

// Resets *options to the defaults first, so nothing from an earlier parse remains. A repeated
// scalar option keeps its last value; --device, --link and --fault accumulate. *why is written
// only when false is returned.
bool SimParseOptions(const std::vector<std::string>& args, TSimOptions* options, std::string* why) {
  TSimOptions& o = *options;
  o = TSimOptions{};
  auto fail = [&](const std::string& text) {
    *why = text;
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string v;
    // Moves i past the consumed value. Returns false only when the option is the last argument, so
    // a following "--x" is taken as the value.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    // Help, version and profile list return at once, so the arguments after them are never
    // checked; "--help --bogus" shows the help.
    if (arg == "--help" || arg == "-h") {
      o.Action = TSimOptions::ShowHelp;
      return true;
    } else if (arg == "--version") {
      o.Action = TSimOptions::ShowVersion;
      return true;
    } else if (arg == "--list-profiles") {
      o.Action = TSimOptions::ListProfiles;
      return true;
    } else if (arg == "-v" || arg == "--verbose") {
      o.Verbose = true;
    } else if (arg == "--freeze") {
      o.Freeze = true;
    } else if (arg == "--strict-framing") {
      o.StrictFraming = true;
    } else if (arg == "--device") {
      if (!value(v)) return fail("--device needs ADDR:PROFILE");
      // Splits at the first colon. A missing colon gives nullopt and the same message as a bad
      // address.
      const std::size_t colon = v.find(':');
      const auto addr = colon != std::string::npos ? QvmText::ParseUnsigned(v.substr(0, colon), 0, kSimMaxAddress)
                                                   : std::nullopt;
      if (!addr)
        return fail("--device \"" + v + "\": expected ADDR:PROFILE with ADDR 0.." + std::to_string(kSimMaxAddress));
      const std::string profile = v.substr(colon + 1);
      // Either kind of profile is accepted. Repeated addresses are not checked here; each pair
      // goes to the line's AddDevice in SimProgram.
      if (SimFindProfile(profile) == nullptr && SimFindMeterProfile(profile) == nullptr)
        return fail("--device \"" + v + "\": unknown profile (see --list-profiles)");
      o.Devices.emplace_back(static_cast<std::uint8_t>(*addr), v.substr(colon + 1));
    } else if (arg == "--com") {
      // The short-circuit gives a missing value and a bad value the same message.
      const auto n = value(v) ? QvmText::ParseUnsigned(v, 1, 255) : std::nullopt;
      if (!n) return fail("--com needs a port number 1..255");
      o.Com = static_cast<int>(*n);
    } else if (arg == "--link") {
      if (!value(v) || v.empty()) return fail("--link needs a path");
      o.Links.push_back(v);
    } else if (arg == "--baud") {
      if (!value(v)) return fail("--baud needs a rate or auto");
      // "auto" stores 0, the same as the default, meaning the speed the master sets.
      if (v == "auto") {
        o.Baud = 0;
      } else {
        // Parsed as a number first, so hexadecimal works too: "0x2580" is 9600 and is accepted.
        const auto b = QvmText::ParseUnsigned(v, 1, 1000000000);
        if (!b || !KnownBaud(*b)) {
          std::string list;
          for (std::uint32_t k : kBauds) list += std::to_string(k) + " ";
          return fail("--baud \"" + v + "\": one of " + list + "or auto");
        }
        o.Baud = static_cast<std::uint32_t>(*b);
      }
    } else if (arg == "--parity") {
      const auto p = value(v) ? ParseComParity(v) : std::nullopt;
      if (!p) return fail("--parity needs none, even or odd");
      o.Parity = *p;
    } else if (arg == "--stop-bits") {
      const auto n = value(v) ? QvmText::ParseUnsigned(v, 1, 2) : std::nullopt;
      if (!n) return fail("--stop-bits needs 1 or 2");
      o.StopBits = static_cast<std::uint8_t>(*n);
    } else if (arg == "--tcp" || arg == "--modbus-tcp") {
      // One branch serves both servers; the conditional picks the field that gets the port. 0 is
      // kept as "the system picks"; the field stays -1 (off) unless the option is given.
      const auto n = value(v) ? QvmText::ParseUnsigned(v, 0, 65535) : std::nullopt;
      if (!n) return fail(arg + " needs a TCP port 0..65535 (0: one the system picks)");
      (arg == "--tcp" ? o.TcpPort : o.ModbusTcpPort) = static_cast<int>(*n);
    } else if (arg == "--bind") {
      // Read straight into the field; an empty address is rejected.
      if (!value(o.Bind) || o.Bind.empty()) return fail("--bind needs an address");
    } else if (arg == "--turnaround") {
      const auto ms = value(v) ? QvmText::ParseUnsigned(v, 0, 60000) : std::nullopt;
      if (!ms) return fail("--turnaround needs 0..60000 ms");
      o.TurnaroundMs = static_cast<std::uint32_t>(*ms);
    } else if (arg == "--frame-gap") {
      if (!value(v)) return fail("--frame-gap needs a time in ms");
      const auto ms = QvmText::ParseDouble(v);
      // !(*ms > 0) also rejects NaN and 0, so 0 stays reserved for the pace-derived default.
      if (!ms || !(*ms > 0) || *ms > 10000)
        return fail("--frame-gap \"" + v + "\": a time in ms above 0 and up to 10000");
      o.FrameGapMs = *ms;
    } else if (arg == "--fault") {
      if (!value(v)) return fail("--fault needs ADDR:FAULT[:N]");
      // Kept as text; Prepare splits it and runs it as a "fault" control command.
      o.Faults.push_back(v);
    } else if (arg == "--control") {
      // The path is read straight into the field; an empty path is rejected, and Open later makes
      // or opens the FIFO.
      if (!value(o.ControlPath) || o.ControlPath.empty()) return fail("--control needs a FIFO path");
    } else if (arg == "--state") {
      if (!value(o.StatePath) || o.StatePath.empty()) return fail("--state needs a file");
    } else if (arg == "--log") {
      if (!value(o.LogPath) || o.LogPath.empty()) return fail("--log needs a file");
    } else {
      return fail("unknown option \"" + arg + "\"");
    }
  }
  // Reached only when every argument was consumed without error.
  return true;
}

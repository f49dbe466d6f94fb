// modbus-test-sim: Modbus instruments on a pseudo-terminal, for trying the
// service tool (or any Modbus master) without hardware.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "PosixComPortBackend.h"
#include "QvmCp1251.h"
#include "SimDevice.h"
#include "SimLine.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitData = 65;   // bad state file
constexpr int kExitOs = 71;     // pseudo-terminal could not be opened
constexpr int kExitCreate = 73; // link, FIFO, log or state file could not be made
constexpr int kExitIo = 74;     // state could not be saved

const char* kUsage =
    "usage: modbus-test-sim [OPTION]...\n"
    "Plays Modbus RTU instruments on a pseudo-terminal for the service tool or any master.\n"
    "\n"
    "  --device ADDR:PROFILE   an instrument at ADDR (0..127, 0 is an ordinary address);\n"
    "                          repeatable. PROFILE: dal1538, pik, tdal2, tdal2v2, tdalr, tdal.\n"
    "                          Default: 1:tdal2 (or the instruments of --state)\n"
    "  --com N                 link the line into the tool's port map as COMN\n"
    "                          (${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports/COMN)\n"
    "  --link PATH             link the line at PATH (both may be given)\n"
    "  --baud RATE|auto        pace of the replies, 10 bits a character; with a RATE,\n"
    "                          requests sent at another speed go unanswered. Default auto:\n"
    "                          the speed the master set on the line\n"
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
    "  --list-profiles         the profiles and their identification texts\n"
    "  --help                  this text\n"
    "\n"
    "Control commands are read from standard input (and --control) while it runs;\n"
    "type \"help\" for the list. SIGINT/SIGTERM stop it; the link is removed and the\n"
    "state saved.\n"
    "Exit status: 0 normal end, 64 bad usage, 65 bad state file, 71 no pseudo-terminal,\n"
    "73 link, FIFO, log or state file not made, 74 state not saved at the end.\n";

int gSignalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const char c = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t w = ::write(gSignalPipe[1], &c, 1);
}

std::mutex gLogMutex;
FILE* gLogFile = nullptr;
bool gVerbose = false;

std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

void LogLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  const std::string line = Stamp() + " " + text + "\n";
  if (gLogFile != nullptr) {
    std::fputs(line.c_str(), gLogFile);
    std::fflush(gLogFile);
  }
  if (gVerbose) std::fputs(line.c_str(), stderr);
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X ", v);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

bool ParseInt(const std::string& s, long lo, long hi, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

int Usage(const std::string& why) {
  std::cerr << "modbus-test-sim: " << why << "\n(see modbus-test-sim --help)\n";
  return kExitUsage;
}

// Splits complete lines off the front of buf and runs them.
std::string gStatePath;

void RunLines(TSimLine& line, std::string& buf, const char* source) {
  std::size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    std::string cmd = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    std::string reply;
    if (cmd == "save" && !gStatePath.empty()) cmd += " " + gStatePath;  // the --state file
    line.Command(cmd, &reply);
    std::cout << reply << std::endl;
    if (!cmd.empty()) LogLine(std::string("control (") + source + "): " + cmd + " -> " + reply.substr(0, reply.find('\n')));
  }
  if (buf.size() > 65536) buf.clear();  // no newline in sight: not a command
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<long, std::string>> devices;
  std::vector<std::string> faults;
  std::vector<std::string> links;
  long com = 0, baud = 0, turnaround = 5;
  double frameGap = 0;
  bool strict = false, freeze = false;
  std::string controlPath, statePath, logPath;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--list-profiles") {
      for (const auto& name : SimProfileNames())
        std::cout << name << "\t\"" << SimFindProfile(name)->IdTextUtf8 << "\"\n";
      return 0;
    } else if (arg == "-v" || arg == "--verbose") {
      gVerbose = true;
    } else if (arg == "--freeze") {
      freeze = true;
    } else if (arg == "--strict-framing") {
      strict = true;
    } else if (arg == "--device") {
      if (!value(v)) return Usage("--device needs ADDR:PROFILE");
      const std::size_t colon = v.find(':');
      long addr;
      if (colon == std::string::npos || !ParseInt(v.substr(0, colon), 0, 127, addr))
        return Usage("--device \"" + v + "\": expected ADDR:PROFILE with ADDR 0..127");
      if (SimFindProfile(v.substr(colon + 1)) == nullptr)
        return Usage("--device \"" + v + "\": unknown profile (see --list-profiles)");
      devices.emplace_back(addr, v.substr(colon + 1));
    } else if (arg == "--com") {
      if (!value(v) || !ParseInt(v, 1, 255, com)) return Usage("--com needs a port number 1..255");
    } else if (arg == "--link") {
      if (!value(v) || v.empty()) return Usage("--link needs a path");
      links.push_back(v);
    } else if (arg == "--baud") {
      if (!value(v)) return Usage("--baud needs a rate or auto");
      if (v == "auto") baud = 0;
      else if (!ParseInt(v, 1200, 921600, baud) ||
               (baud != 1200 && baud != 2400 && baud != 4800 && baud != 9600 && baud != 19200 &&
                baud != 38400 && baud != 57600 && baud != 115200 && baud != 230400 && baud != 460800 &&
                baud != 921600))
        return Usage("--baud \"" + v + "\": one of 1200 2400 4800 9600 19200 38400 57600 115200 "
                     "230400 460800 921600, or auto");
    } else if (arg == "--turnaround") {
      if (!value(v) || !ParseInt(v, 0, 60000, turnaround)) return Usage("--turnaround needs 0..60000 ms");
    } else if (arg == "--frame-gap") {
      char* end = nullptr;
      if (!value(v)) return Usage("--frame-gap needs a time in ms");
      frameGap = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != 0 || !(frameGap > 0) || frameGap > 10000)
        return Usage("--frame-gap \"" + v + "\": a time in ms above 0 and up to 10000");
    } else if (arg == "--fault") {
      if (!value(v)) return Usage("--fault needs ADDR:FAULT[:N]");
      faults.push_back(v);
    } else if (arg == "--control") {
      if (!value(controlPath) || controlPath.empty()) return Usage("--control needs a FIFO path");
    } else if (arg == "--state") {
      if (!value(statePath) || statePath.empty()) return Usage("--state needs a file");
    } else if (arg == "--log") {
      if (!value(logPath) || logPath.empty()) return Usage("--log needs a file");
    } else {
      return Usage("unknown option \"" + arg + "\"");
    }
  }

  TSimLine line;
  for (const auto& d : devices)
    if (!line.AddDevice(static_cast<std::uint8_t>(d.first), d.second)) return Usage(line.LastError());
  gStatePath = statePath;
  if (!statePath.empty()) {
    struct stat st {};
    if (::stat(statePath.c_str(), &st) == 0) {
      std::string notes;
      if (!line.LoadState(statePath, &notes, devices.empty())) {
        std::cerr << "modbus-test-sim: " << notes << "\nThe state file was left untouched; fix or remove it.\n";
        return kExitData;
      }
      if (!notes.empty()) std::cerr << "modbus-test-sim: " << notes << "\n";
    } else if (errno != ENOENT) {
      std::cerr << "modbus-test-sim: cannot read state file " << statePath << ": " << std::strerror(errno) << "\n";
      return kExitData;
    }
  }
  if (line.Addresses().empty()) line.AddDevice(1, "tdal2");
  if (!statePath.empty()) {
    // Written once now, so that a path that cannot be written is found at
    // the start rather than after a session's work.
    std::string err;
    if (!line.SaveState(statePath, &err)) {
      std::cerr << "modbus-test-sim: " << err << "\n";
      return kExitCreate;
    }
  }
  line.SetBaud(static_cast<std::uint32_t>(baud));
  line.SetTurnaroundMs(static_cast<std::uint32_t>(turnaround));
  if (frameGap > 0) line.SetFrameGapMs(frameGap);
  if (strict) line.SetPartialGraceMs(0);
  line.Freeze(freeze);
  for (const std::string& item : faults) {
    // ADDR:FAULT[:N]  ->  "fault ADDR FAULT [N]"
    const std::size_t c1 = item.find(':');
    if (c1 == std::string::npos) return Usage("--fault \"" + item + "\": expected ADDR:FAULT[:N]");
    std::string rest = item.substr(c1 + 1), count;
    const std::size_t c2 = rest.find(':');
    if (c2 != std::string::npos) {
      count = rest.substr(c2 + 1);
      rest = rest.substr(0, c2);
    }
    std::string reply;
    if (!line.Command("fault " + item.substr(0, c1) + " " + rest + (count.empty() ? "" : " " + count), &reply))
      return Usage("--fault \"" + item + "\": " + reply);
  }

  if (!logPath.empty()) {
    gLogFile = std::fopen(logPath.c_str(), "a");
    if (gLogFile == nullptr) {
      std::cerr << "modbus-test-sim: cannot open log " << logPath << ": " << std::strerror(errno) << "\n";
      return kExitCreate;
    }
  }
  if (gLogFile != nullptr || gVerbose) {
    line.SetFrameObserver([](bool incoming, const std::vector<std::uint8_t>& bytes, const std::string& note) {
      LogLine(std::string(incoming ? "<- " : "-> ") + (bytes.empty() ? std::string("--") : Hex(bytes)) +
              "  " + note);
    });
  }

  if (::pipe(gSignalPipe) != 0) {
    std::cerr << "modbus-test-sim: pipe: " << std::strerror(errno) << "\n";
    return kExitOs;
  }
  for (int fd : gSignalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!line.Start()) {
    std::cerr << "modbus-test-sim: cannot open a pseudo-terminal: " << line.LastError() << "\n";
    return kExitOs;
  }
  int status = 0;
  if (com != 0 && !line.LinkAsCom(static_cast<int>(com))) {
    std::cerr << "modbus-test-sim: " << line.LastError() << "\n";
    status = kExitCreate;
  }
  for (const std::string& l : links) {
    if (status == 0 && !line.LinkAt(l)) {
      std::cerr << "modbus-test-sim: " << line.LastError() << "\n";
      status = kExitCreate;
    }
  }
  int controlFd = -1;
  bool madeFifo = false;
  if (status == 0 && !controlPath.empty()) {
    struct stat st {};
    if (::stat(controlPath.c_str(), &st) != 0) {
      if (::mkfifo(controlPath.c_str(), 0600) == 0) madeFifo = true;
    } else if (!S_ISFIFO(st.st_mode)) {
      std::cerr << "modbus-test-sim: " << controlPath << " exists and is not a FIFO\n";
      status = kExitCreate;
    }
    if (status == 0) {
      // Opened for writing too, so that writers coming and going never end it.
      controlFd = ::open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (controlFd < 0) {
        std::cerr << "modbus-test-sim: cannot open control FIFO " << controlPath << ": " << std::strerror(errno) << "\n";
        status = kExitCreate;
      }
    }
  }
  if (status != 0) {
    line.Stop();
    if (madeFifo) ::unlink(controlPath.c_str());
    return status;
  }

  std::cout << "slave: " << line.SlavePath() << "\n";
  if (com != 0) std::cout << "link: " << TPosixComPortBackend::PortMapDir() << "/COM" << com << "\n";
  for (const std::string& l : links) std::cout << "link: " << l << "\n";
  for (std::uint8_t a : line.Addresses())
    std::cout << "instrument " << static_cast<int>(a) << ": " << line.Profile(a) << " \""
              << QvmUtils::Cp1251ToUtf8(line.IdTextRaw(a)) << "\"\n";
  std::cout << "ready; type help for commands" << std::endl;
  LogLine("started on " + line.SlavePath());

  std::string stdinBuf, fifoBuf;
  bool stdinOpen = true;
  while (!line.QuitRequested()) {
    pollfd fds[3] = {{gSignalPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {controlFd, POLLIN, 0}};
    const int rc = ::poll(fds, 3, 500);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents != 0) {
      char sig = 0;
      [[maybe_unused]] const ssize_t r = ::read(gSignalPipe[0], &sig, 1);
      LogLine("signal " + std::to_string(static_cast<int>(sig)) + ": stopping");
      break;
    }
    char buf[4096];
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        stdinBuf.append(buf, static_cast<std::size_t>(n));
        RunLines(line, stdinBuf, "stdin");
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdinOpen = false;  // end of input: keep serving, commands only from the FIFO
      }
    }
    if (controlFd >= 0 && fds[2].revents != 0) {
      ssize_t n;
      while ((n = ::read(controlFd, buf, sizeof buf)) > 0) fifoBuf.append(buf, static_cast<std::size_t>(n));
      RunLines(line, fifoBuf, "fifo");
    }
  }

  line.Stop();  // removes the links
  if (controlFd >= 0) ::close(controlFd);
  if (madeFifo) ::unlink(controlPath.c_str());
  if (!statePath.empty()) {
    std::string err;
    if (!line.SaveState(statePath, &err)) {
      std::cerr << "modbus-test-sim: " << err << "\n";
      status = kExitIo;
    }
  }
  LogLine("stopped");
  if (gLogFile != nullptr) std::fclose(gLogFile);
  return status;
}

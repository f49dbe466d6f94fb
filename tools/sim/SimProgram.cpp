/*
 * Runs the simulator from parsed options in four steps. Prepare builds the instruments and state
 * file, sets the line, applies faults and opens the log; Open installs signal handling, starts the
 * pseudo-terminal, links, control FIFO and TCP servers and prints where they are; Console reads
 * commands until quit or a signal; Finish tears down and saves the state. The exit codes come from
 * SimOptions.h, and Complain prints a message and hands the code back. Signals reach the poll loop
 * through a pipe. Log takes a lock because the TCP servers call it through their loggers from
 * their own threads.
 */
#include "SimProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "QvmCp1251.h"
#include "QvmText.h"
#include "SimStateFile.h"

namespace {

// Global because the signal handler can reach only static state; Open fills it, and Console polls
// the read end.
int gSignalPipe[2] = {-1, -1};

// Only write(), which may be called in a signal handler, is used. The signal number travels as one
// byte. A failed write is ignored, since any byte already in the pipe wakes the poll.
void OnSignal(int sig) {
  const char c = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t w = ::write(gSignalPipe[1], &c, 1);
}

// The milliseconds are the epoch milliseconds modulo 1000: a count ending in 5042 gives ".042".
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

// Returns the status so callers can write "return Complain(...)"; Prepare passes 0 to print a
// warning that does not stop the run.
int Complain(int status, const std::string& text) {
  std::cerr << "modbus-test-sim: " << text << "\n";
  return status;
}

// Longest control line; a longer run without a newline is not a command.
constexpr std::size_t kMaxControlLine = 65536;

}  // namespace

// FLine is declared before FControl, so the line exists when FControl's constructor is handed it.
TSimProgram::TSimProgram(const TSimOptions& options) : FOptions(options), FControl(FLine) {}

// Covers the paths where Finish is not reached, such as a Prepare failure after the log was
// opened. Finish sets FControlFd to -1, so the descriptor is not closed twice.
TSimProgram::~TSimProgram() {
  if (FLogFile != nullptr) std::fclose(FLogFile);
  if (FControlFd >= 0) ::close(FControlFd);
}

// A Prepare failure returns directly, since nothing is open yet. An Open failure still goes
// through Finish with its nonzero status, which undoes servers, links and FIFO but skips saving
// the state.
int TSimProgram::Run() {
  int status = Prepare();
  if (status != 0) return status;
  status = Open();
  if (status != 0) return Finish(status);
  Console();
  return Finish(0);
}

void TSimProgram::Log(const std::string& text) {
  std::lock_guard<std::mutex> lock(FLogLock);
  const std::string line = Stamp() + " " + text + "\n";
  if (FLogFile != nullptr) {
    std::fputs(line.c_str(), FLogFile);
    std::fflush(FLogFile);
  }
  if (FOptions.Verbose) std::fputs(line.c_str(), stderr);
}

// Order matters. Devices from --device come first. The state file is loaded next and is told
// whether any --device was given. The default instrument comes only if the line is still empty,
// and the state file is written once before the line settings and faults are applied.
int TSimProgram::Prepare() {
  const TSimOptions& o = FOptions;
  for (const auto& d : o.Devices)
    if (!FLine.AddDevice(d.first, d.second)) return Complain(kSimExitUsage, FLine.LastError() + "\n(see modbus-test-sim --help)");
  if (!o.StatePath.empty()) {
    struct stat st {};
    // A missing file (ENOENT) is fine, since it will be made; any other stat failure ends with
    // status 65.
    if (::stat(o.StatePath.c_str(), &st) == 0) {
      // A FIFO, a device or a folder is no state file (reading a FIFO would
      // wait for a writer that never comes).
      if (!S_ISREG(st.st_mode))
        return Complain(kSimExitUsage, "--state " + o.StatePath +
                                           ": not a regular file; give the path of a state file, or of one to be "
                                           "made");
      std::string notes;
      if (!SimStateFile::Load(FLine, o.StatePath, &notes, o.Devices.empty()))
        return Complain(kSimExitData, notes + "\nThe state file was left untouched; fix or remove it.");
      // Notes from a successful load are printed as a warning, and the status 0 is discarded.
      if (!notes.empty()) Complain(0, notes);
    } else if (errno != ENOENT) {
      return Complain(kSimExitData, "cannot read state file " + o.StatePath + ": " + std::strerror(errno));
    }
    // Set even when the file does not exist yet, so the control channel knows where to save.
    FControl.SetStateFile(o.StatePath);
  }
  // Added after the load, so the instruments in a state file take the place of this default.
  if (FLine.Addresses().empty()) FLine.AddDevice(1, "tdal2");
  if (!o.StatePath.empty()) {
    // Written once now, so that a path that cannot be written is found at
    // the start rather than after a session's work.
    std::string err;
    if (!SimStateFile::Save(FLine, o.StatePath, &err)) return Complain(kSimExitCreate, err);
  }
  FLine.SetBaud(o.Baud);
  // Per the usage text, parity and stop bits make a character 10, 11 or 12 bits for the pace and
  // the frame gap.
  TComLineSettings framing;
  framing.Parity = o.Parity;
  framing.StopBits = o.StopBits;
  FLine.SetCharBits(framing.CharBits());
  FLine.SetTurnaroundMs(o.TurnaroundMs);
  // 0 (the default) leaves the line's pace-derived gap untouched.
  if (o.FrameGapMs > 0) FLine.SetFrameGapMs(o.FrameGapMs);
  // Strict framing removes the grace a well-begun request has after a silence; otherwise the line
  // keeps its own value.
  if (o.StrictFraming) FLine.SetPartialGraceMs(0);
  FLine.Freeze(o.Freeze);
  // Faults run after the devices and line settings exist, so ADDR names a present instrument.
  // "1:silent:2" becomes "fault 1 silent 2", and "1:gap=300@5" becomes "fault 1 gap=300@5".
  for (const std::string& item : o.Faults) {
    // ADDR:FAULT[:N]  ->  "fault ADDR FAULT [N]"
    const std::size_t c1 = item.find(':');
    if (c1 == std::string::npos)
      return Complain(kSimExitUsage, "--fault \"" + item + "\": expected ADDR:FAULT[:N]\n(see modbus-test-sim --help)");
    std::string rest = item.substr(c1 + 1), count;
    const std::size_t c2 = rest.find(':');
    if (c2 != std::string::npos) {
      count = rest.substr(c2 + 1);
      rest = rest.substr(0, c2);
    }
    std::string reply;
    if (!FControl.Run("fault " + item.substr(0, c1) + " " + rest + (count.empty() ? "" : " " + count), &reply)) {
      // The control channel's answer without its "error: " in front.
      const std::string prefix = "error: ";
      // rfind with position 0 is a starts-with test.
      if (reply.rfind(prefix, 0) == 0) reply.erase(0, prefix.size());
      return Complain(kSimExitUsage, "--fault \"" + item + "\": " + reply + "\n(see modbus-test-sim --help)");
    }
  }
  if (!o.LogPath.empty()) {
    // Opened only after the faults are accepted, so a usage error leaves no new log file.
    FLogFile = std::fopen(o.LogPath.c_str(), "a");
    if (FLogFile == nullptr) return Complain(kSimExitCreate, "cannot open log " + o.LogPath + ": " + std::strerror(errno));
  }
  // The observer is installed only if there is a log file or verbose output to read it. A frame
  // with no bytes is logged as "--".
  if (FLogFile != nullptr || o.Verbose) {
    FLine.SetFrameObserver([this](bool incoming, const std::vector<std::uint8_t>& bytes, const std::string& note) {
      Log(std::string(incoming ? "<- " : "-> ") + (bytes.empty() ? std::string("--") : QvmText::HexWords(bytes)) +
          "  " + note);
    });
  }
  return 0;
}

int TSimProgram::Open() {
  const TSimOptions& o = FOptions;
  // The signal pipe exists before the handlers are installed, so the handler always has somewhere
  // to write. Close-on-exec keeps child processes from inheriting it.
  if (::pipe(gSignalPipe) != 0) return Complain(kSimExitOs, std::string("pipe: ") + std::strerror(errno));
  for (int fd : gSignalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sigaction sa {};
  // sa_flags stays 0, so there is no automatic restart: a signal interrupts poll with EINTR, which
  // Console handles.
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // From here on a failure returns through Run into Finish, which undoes whatever was already
  // opened.
  if (!FLine.Start()) return Complain(kSimExitOs, "cannot open a pseudo-terminal: " + FLine.LastError());
  if (o.Com != 0 && !FLine.LinkAsCom(o.Com)) return Complain(kSimExitCreate, FLine.LastError());
  for (const std::string& l : o.Links)
    if (!FLine.LinkAt(l)) return Complain(kSimExitCreate, FLine.LastError());
  if (!o.ControlPath.empty()) {
    struct stat st {};
    // If stat fails, a FIFO is made. If mkfifo fails too, FMadeFifo stays false and the open below
    // reports the error. Only a FIFO made by this run is removed in Finish.
    if (::stat(o.ControlPath.c_str(), &st) != 0) {
      if (::mkfifo(o.ControlPath.c_str(), 0600) == 0) FMadeFifo = true;
    } else if (!S_ISFIFO(st.st_mode)) {
      return Complain(kSimExitCreate, o.ControlPath + " exists and is not a FIFO");
    }
    // Opened for writing too, so that writers coming and going never end it.
    FControlFd = ::open(o.ControlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (FControlFd < 0)
      return Complain(kSimExitCreate, "cannot open control FIFO " + o.ControlPath + ": " + std::strerror(errno));
  }
  // The TCP servers; nothing listens unless asked for.
  const std::pair<int, TSimNetServer::TKind> servers[] = {{o.TcpPort, TSimNetServer::TKind::Raw},
                                                          {o.ModbusTcpPort, TSimNetServer::TKind::ModbusTcp}};
  for (const auto& [port, kind] : servers) {
    if (port < 0) continue;
    // A reference to the member, so make_unique fills FTcp or FModbusTcp.
    auto& server = kind == TSimNetServer::TKind::Raw ? FTcp : FModbusTcp;
    server = std::make_unique<TSimNetServer>(FLine, kind);
    const std::string name = kind == TSimNetServer::TKind::Raw ? "tcp" : "modbus-tcp";
    server->SetLogger([this, name](const std::string& text) { Log(name + ": " + text); });
    if (!server->Start(o.Bind, static_cast<std::uint16_t>(port)))
      return Complain(kSimExitOs, "cannot serve " + name + ": " + server->LastError());
  }
  std::cout << "slave: " << FLine.SlavePath() << "\n";
  // An address with a colon (IPv6) is bracketed for the URL: "::1" prints as "[::1]".
  const std::string host = o.Bind.find(':') != std::string::npos ? "[" + o.Bind + "]" : o.Bind;
  if (FTcp) std::cout << "tcp: tcp://" << host << ":" << FTcp->Port() << "\n";
  if (FModbusTcp) std::cout << "modbus-tcp: modbus-tcp://" << host << ":" << FModbusTcp->Port() << "\n";
  for (const std::string& l : FLine.LinkPaths()) std::cout << "link: " << l << "\n";
  for (std::uint8_t a : FLine.Addresses()) {
    auto d = FLine.Instrument(a);
    if (d)
      std::cout << "instrument " << static_cast<int>(a) << ": " << d->ProfileName() << " \""
                << QvmCp1251::ToUtf8(d->IdText()) << "\""
                << (d->Protocol() == TSimFrameKind::Meter ? " (meter protocol)" : "") << "\n";
  }
  // std::endl flushes, so a process reading stdout sees "ready" only after every location above.
  std::cout << "ready; type help for commands" << std::endl;
  Log("started on " + FLine.SlavePath());
  return 0;
}

// Runs each complete line and leaves the unfinished tail: "status\r\nhel" runs "status" and keeps
// "hel". Every line's reply is printed, even an empty line's. Only non-empty commands are logged,
// with the first line of the reply. A tail longer than kMaxControlLine is dropped.
void TSimProgram::RunLines(std::string& buf, const char* source) {
  std::size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    std::string cmd = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    std::string reply;
    FControl.Run(cmd, &reply);
    std::cout << reply << std::endl;
    if (!cmd.empty()) Log(std::string("control (") + source + "): " + cmd + " -> " + reply.substr(0, reply.find('\n')));
  }
  if (buf.size() > kMaxControlLine) buf.clear();
}

// The 500 ms timeout lets the loop recheck QuitRequested at least twice a second. poll skips
// negative descriptors, so stdin after end of input and an absent FIFO (-1) are ignored.
void TSimProgram::Console() {
  std::string stdinBuf, fifoBuf;
  bool stdinOpen = true;
  while (!FControl.QuitRequested()) {
    pollfd fds[3] = {{gSignalPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {FControlFd, POLLIN, 0}};
    const int rc = ::poll(fds, 3, 500);
    // Any poll error other than EINTR ends the console, and Run then finishes with status 0.
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    // A signal wins: input that arrived in the same round is not processed.
    if (fds[0].revents != 0) {
      char sig = 0;
      [[maybe_unused]] const ssize_t r = ::read(gSignalPipe[0], &sig, 1);
      Log("signal " + std::to_string(static_cast<int>(sig)) + ": stopping");
      break;
    }
    char buf[4096];
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        stdinBuf.append(buf, static_cast<std::size_t>(n));
        RunLines(stdinBuf, "stdin");
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdinOpen = false;  // end of input: keep serving, commands only from the FIFO
      }
    }
    if (FControlFd >= 0 && fds[2].revents != 0) {
      ssize_t n;
      while ((n = ::read(FControlFd, buf, sizeof buf)) > 0) fifoBuf.append(buf, static_cast<std::size_t>(n));
      RunLines(fifoBuf, "fifo");
    }
  }
}

// The servers are destroyed first because they hold a reference to FLine and must stop before the
// line does. The state is saved only after a normal run (status 0). A failed save turns the status
// into 74.
int TSimProgram::Finish(int status) {
  const bool served = status == 0;
  FTcp.reset();
  FModbusTcp.reset();
  FLine.Stop();  // removes the links
  if (FControlFd >= 0) ::close(FControlFd);
  FControlFd = -1;
  if (FMadeFifo) ::unlink(FOptions.ControlPath.c_str());
  if (served && !FOptions.StatePath.empty()) {
    std::string err;
    if (!SimStateFile::Save(FLine, FOptions.StatePath, &err)) status = Complain(kSimExitIo, err);
  }
  if (served) Log("stopped");
  return status;
}

#include "SimLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "QvmPortMap.h"
#include "SimFraming.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TSpeed {
  speed_t Speed;
  std::uint32_t Baud;
};
constexpr TSpeed kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
    {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

// The pace when neither the simulator nor the master set one.
constexpr std::uint32_t kDefaultBaud = 9600;
// Least time between two writes of one reply; a reply that the line
// carries within kOneWriteMs goes in one write, when its last byte is due.
constexpr double kPaceStepMs = 5;
constexpr double kOneWriteMs = 10;

std::uint32_t BaudOf(speed_t s) {
  for (const TSpeed& e : kSpeeds)
    if (e.Speed == s) return e.Baud;
  return 0;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void SetCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

timespec Timespec(double ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1e6);
  return ts;
}

}  // namespace

struct TSimLine::TImpl {
  explicit TImpl(TSimLine& owner) : Owner(owner) {}
  TSimLine& Owner;

  std::atomic<std::uint32_t> Baud{0};
  std::atomic<std::uint32_t> CharBits{10};
  std::atomic<std::uint32_t> TurnaroundMs{5};
  std::atomic<double> FrameGapMs{0};
  std::atomic<std::uint32_t> GraceMs{100};

  mutable std::mutex M;  // guards what follows
  TFrameObserver Observer;
  int MasterFd = -1;
  int SlaveFd = -1;
  int WakeFd[2] = {-1, -1};
  std::string SlavePath;
  std::vector<std::string> Links;
  std::thread Thread;
  std::atomic<bool> StopFlag{false};
  std::atomic<std::uint64_t> Served{0};
  std::atomic<double> MostLateMs{0};

  // The speed the master set on the line; 0 when unknown. With M held.
  std::uint32_t LineBaud() const {
    if (SlaveFd < 0) return 0;
    termios t{};
    if (::tcgetattr(SlaveFd, &t) != 0) return 0;
    return BaudOf(::cfgetospeed(&t));
  }

  void Observe(bool incoming, const std::vector<std::uint8_t>& bytes, const std::string& note) {
    TFrameObserver obs;
    {
      std::lock_guard<std::mutex> lock(M);
      obs = Observer;
    }
    if (obs) obs(incoming, bytes, note);
  }

  // Waits up to ms, or less when Stop is asked for. False when stopping.
  bool Sleep(double ms) {
    if (StopFlag) return false;
    if (ms <= 0) return true;
    pollfd p{WakeFd[0], POLLIN, 0};
    const timespec ts = Timespec(ms);
    ::ppoll(&p, 1, &ts, nullptr);
    return !StopFlag;
  }

  // Bytes that came before a reply began: requests of their own, handed to
  // the framer once the reply is out. Serving thread only.
  std::vector<std::uint8_t> Held;
  // When the last reply's last byte left, and where the turnaround of the
  // reply under way counts from when that is not now: a request held while
  // the instrument waited to reply is taken as soon as that reply has left.
  // Serving thread only.
  SteadyClock::time_point LastReplyEnd{};
  SteadyClock::time_point TurnaroundFrom{};
  // Reads what the master has sent so far into Out (nothing waits).
  void ReadPending(std::vector<std::uint8_t>& out);

  void Serve();
  void HandleFrame(const TSimFrame& frame);
  void Transmit(const TSimTransmission& t, std::uint32_t baud, std::uint32_t turnaroundMs);
  std::string RemoveLinks();
};

void TSimLine::TImpl::Serve() {
  TSimFramer framer;
  framer.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  framer.AddProtocol(std::make_unique<TSimMeterRecogniser>());
  framer.SetListener([this](TSimFrameKind kind, std::uint8_t addr) { return Owner.Listens(kind, addr); });
  SteadyClock::time_point lastByte = SteadyClock::now();
  bool silenceSeen = false;
  std::uint8_t buf[512];
  // Whether the framer holds bytes that came in before a reply began (taken
  // at once, or at the silence that ends them).
  bool heldInFramer = false;
  auto deliver = [&](TSimFramer::TResult res) {
    while (true) {
      for (const auto& g : res.Garbage) Observe(true, g, "noise discarded");
      for (const auto& f : res.Frames) {
        if (heldInFramer) TurnaroundFrom = LastReplyEnd;
        HandleFrame(f);
        TurnaroundFrom = {};
        ++Served;
      }
      if (framer.Empty()) heldInFramer = false;
      if (Held.empty()) return;
      // What came in before the reply began, as if it arrived now.
      std::vector<std::uint8_t> held;
      held.swap(Held);
      lastByte = SteadyClock::now();
      heldInFramer = true;
      silenceSeen = false;
      framer.Feed(held.data(), held.size());
      res = framer.Take(false, false);
    }
  };
  while (!StopFlag) {
    double gapMs = FrameGapMs;
    const double graceMs = GraceMs;
    if (gapMs <= 0) {
      std::uint32_t baud = Baud;
      if (baud == 0) {
        std::lock_guard<std::mutex> lock(M);
        baud = LineBaud();
      }
      if (baud == 0) baud = kDefaultBaud;
      gapMs = baud > 19200 ? 1.75 : 3.5 * 1000.0 * CharBits / baud;
    }
    double waitMs = 500;
    if (!framer.Empty()) {
      const double quiet = std::chrono::duration<double, std::milli>(SteadyClock::now() - lastByte).count();
      waitMs = std::max(0.0, (silenceSeen ? std::max(graceMs, gapMs) : gapMs) - quiet);
    }
    pollfd fds[2] = {{MasterFd, POLLIN, 0}, {WakeFd[0], POLLIN, 0}};
    const timespec ts = Timespec(waitMs);
    const int rc = ::ppoll(fds, 2, &ts, nullptr);
    if (StopFlag) break;
    if (rc < 0) {
      if (errno != EINTR) Sleep(50);
      continue;
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(WakeFd[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(MasterFd, buf, sizeof buf);
      if (n > 0) {
        lastByte = SteadyClock::now();
        silenceSeen = false;
        framer.Feed(buf, static_cast<std::size_t>(n));
        deliver(framer.Take(false, false));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      Sleep(50);  // no slave side: nothing to serve, do not spin
      continue;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      Sleep(50);
      continue;
    }
    if (!framer.Empty()) {
      const double quiet = std::chrono::duration<double, std::milli>(SteadyClock::now() - lastByte).count();
      if (quiet + 0.01 < gapMs) continue;
      const bool keep = graceMs > 0 && quiet < graceMs && framer.PartialPending();
      deliver(framer.Take(true, keep));
      silenceSeen = !framer.Empty();
    }
  }
}

void TSimLine::TImpl::HandleFrame(const TSimFrame& frame) {
  const std::uint32_t fixed = Baud;
  std::uint32_t lineBaud;
  {
    std::lock_guard<std::mutex> lock(M);
    lineBaud = LineBaud();
  }
  std::string misheard;
  if (fixed != 0 && lineBaud != 0 && lineBaud != fixed)
    misheard = "sent at " + std::to_string(lineBaud) + " baud, instrument runs at " + std::to_string(fixed) +
               ": not understood";
  const TSimAnswer a = Owner.Answer(frame, misheard);
  Observe(true, frame.Bytes, a.Refused.empty() ? "request" : a.Refused);
  if (!a.Refused.empty()) return;
  if (a.Out.Silent) {
    Observe(false, {}, a.Out.Note.empty() ? "no reply" : "no reply (" + a.Out.Note + ")");
    return;
  }
  const std::uint32_t pace = fixed != 0 ? fixed : (lineBaud != 0 ? lineBaud : kDefaultBaud);
  Transmit(a.Out, pace, TurnaroundMs);
}

void TSimLine::TImpl::ReadPending(std::vector<std::uint8_t>& out) {
  std::uint8_t buf[512];
  while (true) {
    const ssize_t n = ::read(MasterFd, buf, sizeof buf);
    if (n <= 0) return;
    out.insert(out.end(), buf, buf + n);
  }
}

// A half-duplex instrument does not listen while it transmits: what the
// master sends from the first reply byte to the last is lost (logged), so a
// request repeated during a slow reply is never answered late.
void TSimLine::TImpl::Transmit(const TSimTransmission& t, std::uint32_t baud, std::uint32_t turnaroundMs) {
  using Ms = std::chrono::duration<double, std::milli>;
  auto after = [](SteadyClock::time_point from, double ms) {
    return from + std::chrono::duration_cast<SteadyClock::duration>(Ms(ms));
  };
  // The first byte goes on the line after the turnaround.
  const SteadyClock::time_point from =
      TurnaroundFrom != SteadyClock::time_point{} ? TurnaroundFrom : SteadyClock::now();
  const SteadyClock::time_point start = after(from, static_cast<double>(turnaroundMs) + t.ExtraTurnaroundMs);
  std::vector<std::uint8_t> dropped;
  struct TReportDropped {
    TImpl& Impl;
    std::vector<std::uint8_t>& Bytes;
    ~TReportDropped() {
      if (!Bytes.empty()) Impl.Observe(true, Bytes, "dropped: arrived while the instrument was replying");
    }
  } report{*this, dropped};
  struct TNoteEnd {
    SteadyClock::time_point& End;
    ~TNoteEnd() { End = SteadyClock::now(); }
  } noteEnd{LastReplyEnd};
  // Waits until Until, taking in what arrives: before the reply begins as
  // requests of their own (held), after that lost.
  auto listenUntil = [&](SteadyClock::time_point until) {
    while (!StopFlag) {
      const double left = Ms(until - SteadyClock::now()).count();
      if (left <= 0) return;
      pollfd fds[2] = {{MasterFd, POLLIN, 0}, {WakeFd[0], POLLIN, 0}};
      const timespec ts = Timespec(left);
      if (::ppoll(fds, 2, &ts, nullptr) > 0 && (fds[0].revents & POLLIN) != 0)
        ReadPending(SteadyClock::now() < start ? Held : dropped);
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) Sleep(left);  // nobody on the line
    }
  };
  const double byteMs = 1000.0 * CharBits / baud;
  // A gap's pause runs its whole length after the bytes before it have left,
  // however late a busy machine let them leave: the bytes after it move on by
  // that much.
  const bool gap = t.GapAfter != 0;
  SteadyClock::duration gapLate{};
  auto due = [&](std::size_t i) {
    double ms = byteMs * static_cast<double>(i);
    if (!gap || i < t.GapAfter) return after(start, ms);
    return after(start, ms + t.GapMs) + gapLate;
  };
  const std::string note = t.Note.empty() ? "reply" : "reply (" + t.Note + ")";
  std::size_t sent = 0;
  const std::size_t n = t.Bytes.size();
  if (n == 0) {
    listenUntil(start);
    Observe(false, t.Bytes, note);
    return;
  }
  // Bytes go out no earlier than their time on the line, gathered into
  // writes (a wake-up and a write for every byte cost more than the line's
  // pace is worth; the masters poll every 10 ms). A short reply goes whole
  // when its last byte is due; a longer one begins on time.
  const SteadyClock::time_point firstWrite = due(n - 1) <= after(start, kOneWriteMs) ? due(n - 1) : start;
  SteadyClock::time_point nextWrite = firstWrite;
  while (sent < n && !StopFlag) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::size_t upto = sent;
    // No write spans the gap.
    const std::size_t limit = gap && sent < t.GapAfter ? t.GapAfter : n;
    if (now >= nextWrite)
      while (upto < limit && due(upto) <= now) ++upto;
    if (upto == sent) {
      listenUntil(std::max(due(sent), nextWrite));
      continue;
    }
    if (sent == 0) {
      const double late = Ms(now - firstWrite).count();
      if (late > MostLateMs) MostLateMs = late;
      Observe(false, t.Bytes, note);
    }
    nextWrite = after(now, kPaceStepMs);
    // The bytes before a gap in the reply leave on time: the gap stays as long as asked.
    if (gap && upto < t.GapAfter) nextWrite = std::min(nextWrite, due(t.GapAfter - 1));
    const ssize_t w = ::write(MasterFd, t.Bytes.data() + sent, upto - sent);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      if (gap && sent == t.GapAfter)
        gapLate = std::max(SteadyClock::duration{}, after(SteadyClock::now(), t.GapMs) - due(t.GapAfter));
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{MasterFd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) return;  // nobody drains the line: drop the rest
      continue;
    }
    return;
  }
}

std::string TSimLine::TImpl::RemoveLinks() {
  std::string problems;
  for (const std::string& link : Links) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    if (SlavePath == target && ::unlink(link.c_str()) != 0) problems += ErrnoText("unlink " + link) + "; ";
  }
  Links.clear();
  return problems;
}

// ---------------------------------------------------------------------------

TSimLine::TSimLine() : P(std::make_unique<TImpl>(*this)) {}

TSimLine::~TSimLine() { Stop(); }

bool TSimLine::Start() {
  std::lock_guard<std::mutex> lock(P->M);
  if (P->MasterFd >= 0) {
    SetLastError("the line already runs");
    return false;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    SetLastError(ErrnoText("posix_openpt"));
    return false;
  }
  SetCloexec(master);
  char name[128] = {};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    SetLastError(ErrnoText("pseudo-terminal set-up"));
    ::close(master);
    return false;
  }
  // Our own slave descriptor, never read: it keeps the line up while the tool
  // opens and closes its side, and carries the raw settings from the start.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    SetLastError(ErrnoText(std::string("open ") + name));
    ::close(master);
    return false;
  }
  termios t{};
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  if (::pipe(P->WakeFd) != 0) {
    SetLastError(ErrnoText("pipe"));
    ::close(slave);
    ::close(master);
    return false;
  }
  for (int fd : P->WakeFd) {
    SetCloexec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  P->MasterFd = master;
  P->SlaveFd = slave;
  P->SlavePath = name;
  P->StopFlag = false;
  P->Thread = std::thread([impl = P.get()] { impl->Serve(); });
  return true;
}

void TSimLine::Stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(P->M);
    if (P->MasterFd < 0) return;
    P->StopFlag = true;
    const char c = 1;
    [[maybe_unused]] const ssize_t w = ::write(P->WakeFd[1], &c, 1);
    worker = std::move(P->Thread);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(P->M);
  P->RemoveLinks();
  for (int* fd : {&P->MasterFd, &P->SlaveFd, &P->WakeFd[0], &P->WakeFd[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool TSimLine::Running() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->MasterFd >= 0;
}

std::string TSimLine::SlavePath() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->MasterFd >= 0 ? P->SlavePath : std::string();
}

bool TSimLine::LinkAt(const std::string& path) {
  std::lock_guard<std::mutex> lock(P->M);
  if (P->MasterFd < 0) {
    SetLastError("start the line before linking it");
    return false;
  }
  if (path.empty()) {
    SetLastError("empty link path");
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      SetLastError(path + " exists and is not a symbolic link; not replaced");
      return false;
    }
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    struct stat ts {};
    if (P->SlavePath != target && ::stat(path.c_str(), &ts) == 0) {
      SetLastError(path + " already links to " + target + ", which exists (another simulator?); not replaced");
      return false;
    }
    ::unlink(path.c_str());  // dangling, left behind by an earlier run
  }
  if (::symlink(P->SlavePath.c_str(), path.c_str()) != 0) {
    SetLastError(ErrnoText("symlink " + path));
    return false;
  }
  P->Links.push_back(path);
  return true;
}

bool TSimLine::LinkAsCom(int comNumber) {
  if (comNumber < 1 || comNumber > 255) {
    SetLastError("COM number " + std::to_string(comNumber) + " is outside 1..255");
    return false;
  }
  const std::string dir = QvmPortMap::PortMapDir();
  // mkdir -p
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        SetLastError(ErrnoText("mkdir " + part));
        return false;
      }
    }
  }
  return LinkAt(dir + "/COM" + std::to_string(comNumber));
}

std::string TSimLine::LinkPath() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->Links.empty() ? std::string() : P->Links.front();
}

std::vector<std::string> TSimLine::LinkPaths() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->Links;
}

std::uint64_t TSimLine::RequestsServed() const { return P->Served; }

double TSimLine::MostLateMs() const { return P->MostLateMs; }

void TSimLine::ResetMostLate() { P->MostLateMs = 0; }

void TSimLine::SetBaud(std::uint32_t baud) { P->Baud = baud; }

std::uint32_t TSimLine::Baud() const { return P->Baud; }

void TSimLine::SetCharBits(std::uint32_t bits) { P->CharBits = bits < 10 ? 10 : bits > 12 ? 12 : bits; }

std::uint32_t TSimLine::CharBits() const { return P->CharBits; }

void TSimLine::SetTurnaroundMs(std::uint32_t ms) { P->TurnaroundMs = std::min<std::uint32_t>(ms, 60000); }

void TSimLine::SetFrameGapMs(double ms) { P->FrameGapMs = std::isfinite(ms) && ms > 0 ? std::min(ms, 10000.0) : 0; }

void TSimLine::SetPartialGraceMs(std::uint32_t ms) { P->GraceMs = std::min<std::uint32_t>(ms, 10000); }

void TSimLine::SetFrameObserver(TFrameObserver observer) {
  std::lock_guard<std::mutex> lock(P->M);
  P->Observer = std::move(observer);
}

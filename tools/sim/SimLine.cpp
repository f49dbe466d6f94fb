#include "SimLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "PosixComPortBackend.h"
#include "QvmCp1251.h"
#include "SimDevice.h"
#include "SimFraming.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TSpeed {
  speed_t Speed;
  std::uint32_t Baud;
};
constexpr TSpeed kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
    {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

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

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
    s += ' ';
  }
  if (!s.empty()) s.pop_back();
  return s;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = digits[i + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else return false;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Decimal or 0x hexadecimal, whole text, within [lo, hi].
bool ParseNumber(const std::string& text, std::uint64_t lo, std::uint64_t hi, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  int base = 10;
  std::size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v > (hi - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base) + 1) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > hi) return false;
  }
  if (v < lo) return false;
  out = v;
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string t;
  while (in >> t) w.push_back(t);
  return w;
}

}  // namespace

std::optional<TSimFaultKind> SimFaultKindFromName(const std::string& name) {
  static const std::map<std::string, TSimFaultKind> kNames = {
      {"silent", TSimFaultKind::NoAnswer},     {"badcrc", TSimFaultKind::BadCrc},
      {"stray", TSimFaultKind::StrayBytes},    {"gap", TSimFaultKind::Gap},
      {"truncate", TSimFaultKind::Truncate},   {"exception", TSimFaultKind::Exception},
      {"slow", TSimFaultKind::SlowTurnaround},
  };
  const auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

std::string SimFaultKindName(TSimFaultKind kind) {
  switch (kind) {
    case TSimFaultKind::NoAnswer: return "silent";
    case TSimFaultKind::BadCrc: return "badcrc";
    case TSimFaultKind::StrayBytes: return "stray";
    case TSimFaultKind::Gap: return "gap";
    case TSimFaultKind::Truncate: return "truncate";
    case TSimFaultKind::Exception: return "exception";
    case TSimFaultKind::SlowTurnaround: return "slow";
  }
  return "?";
}

struct TSimLine::TImpl {
  mutable std::mutex M;
  std::map<std::uint8_t, std::unique_ptr<TSimDevice>> Devices;
  std::string LastError;
  std::uint32_t Baud = 0;
  std::uint32_t TurnaroundMs = 5;
  double FrameGapMs = 0;
  std::uint32_t GraceMs = 100;
  bool Frozen = false;
  double ModelBase = 0;
  Clock::time_point Anchor = Clock::now();
  TFrameObserver Observer;

  int MasterFd = -1;
  int SlaveFd = -1;
  int WakeFd[2] = {-1, -1};
  std::string SlavePath;
  std::vector<std::string> Links;
  std::thread Thread;
  std::atomic<bool> StopFlag{false};
  std::atomic<bool> Quit{false};

  double ModelNow() const {
    if (Frozen) return ModelBase;
    return ModelBase + std::chrono::duration<double>(Clock::now() - Anchor).count();
  }
  TSimDevice* Dev(std::uint8_t addr) const {
    const auto it = Devices.find(addr);
    return it == Devices.end() ? nullptr : it->second.get();
  }
  TSimDevice* Synced(std::uint8_t addr) const {
    TSimDevice* d = Dev(addr);
    if (d != nullptr) d->AdvanceTo(ModelNow());
    return d;
  }
  std::uint32_t LineBaud() const {
    if (SlaveFd < 0) return 0;
    termios t{};
    if (::tcgetattr(SlaveFd, &t) != 0) return 0;
    return BaudOf(::cfgetospeed(&t));
  }
  void Fail(const std::string& text) { LastError = text; }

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
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1e6);
    ::ppoll(&p, 1, &ts, nullptr);
    return !StopFlag;
  }

  void Serve();
  void HandleFrame(const TSimFrame& frame);
  void Transmit(const TSimTransmission& t, std::uint32_t baud, std::uint32_t turnaroundMs);
  std::string RemoveLinks();
};

void TSimLine::TImpl::Serve() {
  TSimFramer framer;
  framer.AddProtocol(std::make_unique<TSimModbusRecogniser>());
  Clock::time_point lastByte = Clock::now();
  bool silenceSeen = false;
  std::uint8_t buf[512];
  while (!StopFlag) {
    double gapMs, graceMs;
    {
      std::lock_guard<std::mutex> lock(M);
      const std::uint32_t baud = Baud != 0 ? Baud : (LineBaud() != 0 ? LineBaud() : 9600);
      gapMs = FrameGapMs > 0 ? FrameGapMs : (baud > 19200 ? 1.75 : 35000.0 / baud);
      graceMs = GraceMs;
    }
    double waitMs = 500;
    if (!framer.Empty()) {
      const double quiet = std::chrono::duration<double, std::milli>(Clock::now() - lastByte).count();
      waitMs = std::max(0.0, (silenceSeen ? std::max(graceMs, gapMs) : gapMs) - quiet);
    }
    pollfd fds[2] = {{MasterFd, POLLIN, 0}, {WakeFd[0], POLLIN, 0}};
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(waitMs / 1000);
    ts.tv_nsec = static_cast<long>(std::fmod(waitMs, 1000.0) * 1e6);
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
        lastByte = Clock::now();
        silenceSeen = false;
        framer.Feed(buf, static_cast<std::size_t>(n));
        auto res = framer.Take(false, false);
        for (const auto& g : res.Garbage) Observe(true, g, "noise discarded");
        for (const auto& f : res.Frames) HandleFrame(f);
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
      const double quiet = std::chrono::duration<double, std::milli>(Clock::now() - lastByte).count();
      if (quiet + 0.01 < gapMs) continue;
      const bool keep = graceMs > 0 && quiet < graceMs && framer.PartialPending();
      auto res = framer.Take(true, keep);
      for (const auto& g : res.Garbage) Observe(true, g, "noise discarded");
      for (const auto& f : res.Frames) HandleFrame(f);
      silenceSeen = !framer.Empty();
    }
  }
}

void TSimLine::TImpl::HandleFrame(const TSimFrame& frame) {
  if (frame.Kind != TSimFrameKind::Modbus || frame.Bytes.empty()) return;
  const std::uint8_t addr = frame.Bytes[0];
  TSimTransmission t;
  std::uint32_t pace = 9600, turnaround = 0;
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(M);
    TSimDevice* d = Dev(addr);
    const std::uint32_t lineBaud = LineBaud();
    if (d == nullptr) {
      refused = "no instrument at " + std::to_string(addr);
    } else if (Baud != 0 && lineBaud != 0 && lineBaud != Baud) {
      refused = "sent at " + std::to_string(lineBaud) + " baud, instrument runs at " +
                std::to_string(Baud) + ": not understood";
    } else {
      d->AdvanceTo(ModelNow());
      t = d->Handle(frame.Bytes);
      pace = Baud != 0 ? Baud : (lineBaud != 0 ? lineBaud : 9600);
      turnaround = TurnaroundMs;
    }
  }
  Observe(true, frame.Bytes, refused.empty() ? "request" : refused);
  if (!refused.empty()) return;
  if (t.Silent) {
    Observe(false, {}, t.Note.empty() ? "no reply" : "no reply (" + t.Note + ")");
    return;
  }
  Transmit(t, pace, turnaround);
}

void TSimLine::TImpl::Transmit(const TSimTransmission& t, std::uint32_t baud, std::uint32_t turnaroundMs) {
  if (!Sleep(static_cast<double>(turnaroundMs) + t.ExtraTurnaroundMs)) return;
  Observe(false, t.Bytes, t.Note.empty() ? "reply" : "reply (" + t.Note + ")");
  const double byteMs = 10000.0 / baud;
  const Clock::time_point start = Clock::now();
  auto due = [&](std::size_t i) {
    double ms = byteMs * static_cast<double>(i);
    if (t.GapAfter != 0 && i >= t.GapAfter) ms += t.GapMs;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  std::size_t sent = 0;
  const std::size_t n = t.Bytes.size();
  while (sent < n && !StopFlag) {
    const Clock::time_point now = Clock::now();
    std::size_t upto = sent;
    while (upto < n && due(upto) <= now) ++upto;
    if (upto == sent) {
      Sleep(std::chrono::duration<double, std::milli>(due(sent) - now).count());
      continue;
    }
    const ssize_t w = ::write(MasterFd, t.Bytes.data() + sent, upto - sent);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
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

TSimLine::TSimLine() : P(std::make_unique<TImpl>()) {}

TSimLine::~TSimLine() { Stop(); }

bool TSimLine::AddDevice(std::uint8_t addr, const std::string& profile) {
  std::lock_guard<std::mutex> lock(P->M);
  if (addr > 127) {
    P->Fail("address " + std::to_string(addr) + " is outside 0..127");
    return false;
  }
  const TSimProfile* p = SimFindProfile(profile);
  if (p == nullptr) {
    std::string names;
    for (const auto& n : SimProfileNames()) names += (names.empty() ? "" : ", ") + n;
    P->Fail("unknown profile \"" + profile + "\" (one of: " + names + ")");
    return false;
  }
  if (P->Devices.count(addr) != 0) {
    P->Fail("address " + std::to_string(addr) + " already has an instrument");
    return false;
  }
  P->Devices[addr] = std::make_unique<TSimDevice>(addr, *p, P->ModelNow());
  return true;
}

bool TSimLine::HasDevice(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->Dev(addr) != nullptr;
}

std::vector<std::uint8_t> TSimLine::Addresses() const {
  std::lock_guard<std::mutex> lock(P->M);
  std::vector<std::uint8_t> out;
  for (const auto& kv : P->Devices) out.push_back(kv.first);
  return out;
}

std::string TSimLine::Profile(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr ? d->Profile().Name : std::string();
}

bool TSimLine::Start() {
  std::lock_guard<std::mutex> lock(P->M);
  if (P->MasterFd >= 0) {
    P->Fail("the line already runs");
    return false;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    P->Fail(ErrnoText("posix_openpt"));
    return false;
  }
  SetCloexec(master);
  char name[128] = {};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    P->Fail(ErrnoText("pseudo-terminal set-up"));
    ::close(master);
    return false;
  }
  // Our own slave descriptor, never read: it keeps the line up while the tool
  // opens and closes its side, and carries the raw settings from the start.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    P->Fail(ErrnoText(std::string("open ") + name));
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
    P->Fail(ErrnoText("pipe"));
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
    P->Fail("start the line before linking it");
    return false;
  }
  if (path.empty()) {
    P->Fail("empty link path");
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      P->Fail(path + " exists and is not a symbolic link; not replaced");
      return false;
    }
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    struct stat ts {};
    if (P->SlavePath != target && ::stat(path.c_str(), &ts) == 0) {
      P->Fail(path + " already links to " + target + ", which exists (another simulator?); not replaced");
      return false;
    }
    ::unlink(path.c_str());  // dangling, left behind by an earlier run
  }
  if (::symlink(P->SlavePath.c_str(), path.c_str()) != 0) {
    P->Fail(ErrnoText("symlink " + path));
    return false;
  }
  P->Links.push_back(path);
  return true;
}

bool TSimLine::LinkAsCom(int comNumber) {
  if (comNumber < 1 || comNumber > 255) {
    std::lock_guard<std::mutex> lock(P->M);
    P->Fail("COM number " + std::to_string(comNumber) + " is outside 1..255");
    return false;
  }
  const std::string dir = TPosixComPortBackend::PortMapDir();
  // mkdir -p
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        std::lock_guard<std::mutex> lock(P->M);
        P->Fail(ErrnoText("mkdir " + part));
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

std::string TSimLine::LastError() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->LastError;
}

void TSimLine::SetBaud(std::uint32_t baud) {
  std::lock_guard<std::mutex> lock(P->M);
  P->Baud = baud;
}

std::uint32_t TSimLine::Baud() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->Baud;
}

void TSimLine::SetTurnaroundMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(P->M);
  P->TurnaroundMs = std::min<std::uint32_t>(ms, 60000);
}

void TSimLine::SetFrameGapMs(double ms) {
  std::lock_guard<std::mutex> lock(P->M);
  P->FrameGapMs = std::isfinite(ms) && ms > 0 ? std::min(ms, 10000.0) : 0;
}

void TSimLine::SetPartialGraceMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(P->M);
  P->GraceMs = std::min<std::uint32_t>(ms, 10000);
}

void TSimLine::Freeze(bool frozen) {
  std::lock_guard<std::mutex> lock(P->M);
  if (frozen == P->Frozen) return;
  if (frozen) {
    P->ModelBase = P->ModelNow();
    P->Frozen = true;
  } else {
    P->Anchor = Clock::now();
    P->Frozen = false;
  }
}

bool TSimLine::Frozen() const {
  std::lock_guard<std::mutex> lock(P->M);
  return P->Frozen;
}

void TSimLine::Advance(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(P->M);
  P->ModelBase += ms / 1000.0;
}

bool TSimLine::SetWords(std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint16_t>& words) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Synced(addr);
  if (d == nullptr) {
    P->Fail("no instrument at " + std::to_string(addr));
    return false;
  }
  if (words.empty()) return true;
  const std::uint8_t code = d->WriteWords(reg, words);
  if (code != 0) {
    P->Fail(code == 2 ? "registers not writable there" : "value refused by the register");
    return false;
  }
  return true;
}

bool TSimLine::SetBytes(std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) {
    std::lock_guard<std::mutex> lock(P->M);
    P->Fail("an odd number of bytes does not fill whole registers");
    return false;
  }
  std::vector<std::uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return SetWords(addr, reg, words);
}

bool TSimLine::SetU32(std::uint8_t addr, std::uint16_t reg, std::uint32_t value) {
  return SetWords(addr, reg, {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value & 0xFFFF)});
}

bool TSimLine::SetFloat(std::uint8_t addr, std::uint16_t reg, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return SetU32(addr, reg, bits);
}

std::optional<std::vector<std::uint16_t>> TSimLine::GetWords(std::uint8_t addr, std::uint16_t reg,
                                                             std::uint16_t count) const {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Synced(addr);
  if (d == nullptr) return std::nullopt;
  std::vector<std::uint16_t> out(count);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = d->ReadWord(static_cast<std::uint16_t>(reg + i));
  return out;
}

std::optional<std::vector<std::uint8_t>> TSimLine::GetBytes(std::uint8_t addr, std::uint16_t reg,
                                                            std::uint16_t count) const {
  const auto words = GetWords(addr, reg, count);
  if (!words) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::uint16_t w : *words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return out;
}

std::optional<std::uint32_t> TSimLine::GetU32(std::uint8_t addr, std::uint16_t reg) const {
  const auto words = GetWords(addr, reg, 2);
  if (!words) return std::nullopt;
  return static_cast<std::uint32_t>((*words)[0]) << 16 | (*words)[1];
}

std::optional<float> TSimLine::GetFloat(std::uint8_t addr, std::uint16_t reg) const {
  const auto bits = GetU32(addr, reg);
  if (!bits) return std::nullopt;
  float f;
  std::memcpy(&f, &*bits, 4);
  return f;
}

bool TSimLine::IsMapped(std::uint8_t addr, std::uint16_t reg, std::uint16_t count) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr && d->IsMapped(reg, count);
}

bool TSimLine::SetIdText(std::uint8_t addr, const std::string& utf8) {
  return SetIdTextRaw(addr, QvmUtils::Utf8ToCp1251(utf8));
}

bool TSimLine::SetIdTextRaw(std::uint8_t addr, const std::vector<std::uint8_t>& cp1251) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Dev(addr);
  if (d == nullptr) return false;
  d->SetIdText(cp1251);
  return true;
}

std::vector<std::uint8_t> TSimLine::IdTextRaw(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr ? d->IdText() : std::vector<std::uint8_t>();
}

bool TSimLine::SetArchiveBlock(std::uint8_t addr, std::uint16_t block, const std::array<std::uint8_t, 128>& data) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Dev(addr);
  if (d == nullptr || block >= kSimArchiveBlocks) return false;
  d->SetArchiveBlock(block, data);
  return true;
}

std::optional<std::array<std::uint8_t, 128>> TSimLine::ArchiveBlock(std::uint8_t addr, std::uint16_t block) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  if (d == nullptr || block >= kSimArchiveBlocks) return std::nullopt;
  return d->ArchiveBlock(block);
}

bool TSimLine::SetDoseError(std::uint8_t addr, std::uint16_t stateCode) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Synced(addr);
  return d != nullptr && d->ForceDoseError(stateCode);
}

bool TSimLine::SetDoseRate(std::uint8_t addr, std::uint32_t tenthsPerSecond) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Synced(addr);
  if (d == nullptr) return false;
  d->SetDoseRate(tenthsPerSecond);
  return true;
}

std::optional<std::uint16_t> TSimLine::DoseState(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Synced(addr);
  if (d == nullptr) return std::nullopt;
  return d->DoseState();
}

bool TSimLine::SetFault(std::uint8_t addr, const TSimFault& fault) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Dev(addr);
  if (d == nullptr) return false;
  d->SetFault(fault);
  return true;
}

bool TSimLine::ClearFault(std::uint8_t addr, TSimFaultKind kind) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Dev(addr);
  if (d == nullptr) return false;
  d->ClearFault(kind);
  return true;
}

bool TSimLine::ClearFaults(std::uint8_t addr) {
  std::lock_guard<std::mutex> lock(P->M);
  TSimDevice* d = P->Dev(addr);
  if (d == nullptr) return false;
  d->ClearFaults();
  return true;
}

std::vector<TSimFault> TSimLine::Faults(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr ? d->Faults() : std::vector<TSimFault>();
}

bool TSimLine::QuitRequested() const { return P->Quit; }

std::uint64_t TSimLine::RequestCount(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr ? d->RequestCount() : 0;
}

std::vector<std::uint8_t> TSimLine::LastRequest(std::uint8_t addr) const {
  std::lock_guard<std::mutex> lock(P->M);
  const TSimDevice* d = P->Dev(addr);
  return d != nullptr ? d->LastRequest() : std::vector<std::uint8_t>();
}

void TSimLine::SetFrameObserver(TFrameObserver observer) {
  std::lock_guard<std::mutex> lock(P->M);
  P->Observer = std::move(observer);
}

// --- control channel ---------------------------------------------------------

namespace {

const char* kHelp =
    "commands:\n"
    "  status                              instruments, line and faults\n"
    "  fault ADDR|all FAULT [N]            FAULT: silent | badcrc | stray[=BYTES] | gap=MS[@POS]\n"
    "                                      | truncate[=BYTES] | exception[=CODE] | slow=MS;\n"
    "                                      N: for the next N replies (default: until cleared)\n"
    "  clear ADDR|all [KIND]               clear one fault kind or all faults\n"
    "  set ADDR REG WORD...                write registers (decimal or 0x hex words)\n"
    "  setl ADDR REG U32 | setf ADDR REG FLOAT   a 32-bit value (high half first)\n"
    "  get ADDR REG [COUNT]                read registers (hex words)\n"
    "  text ADDR TEXT...                   identification text (UTF-8, stored as cp1251)\n"
    "  dose ADDR error [CODE] | dose ADDR rate TENTHS_PER_S | dose ADDR state\n"
    "  freeze | run | advance MS           stop / restart / step the live values\n"
    "  save FILE                           write the instruments' memory to FILE now\n"
    "  quit                                stop the simulator";

// "gap=300@5" -> kind gap, param 300, at 5
bool ParseFault(const std::string& text, TSimFault& f, std::string& why) {
  std::string name = text, value;
  const std::size_t eq = text.find('=');
  if (eq != std::string::npos) {
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  const auto kind = SimFaultKindFromName(name);
  if (!kind) {
    why = "unknown fault \"" + name + "\"";
    return false;
  }
  f = TSimFault{};
  f.Kind = *kind;
  std::string at;
  const std::size_t atPos = value.find('@');
  if (atPos != std::string::npos) {
    at = value.substr(atPos + 1);
    value = value.substr(0, atPos);
    if (f.Kind != TSimFaultKind::Gap) {
      why = "only gap takes @POS";
      return false;
    }
  }
  const bool needsValue = f.Kind == TSimFaultKind::Gap || f.Kind == TSimFaultKind::SlowTurnaround;
  const bool takesValue = needsValue || f.Kind == TSimFaultKind::StrayBytes ||
                          f.Kind == TSimFaultKind::Truncate || f.Kind == TSimFaultKind::Exception;
  if (needsValue && value.empty()) {
    why = name + " needs a value in ms (" + name + "=MS)";
    return false;
  }
  if (!takesValue && !value.empty()) {
    why = name + " takes no value";
    return false;
  }
  std::uint64_t v = 0;
  const std::uint64_t hi = f.Kind == TSimFaultKind::Exception ? 255
                           : (f.Kind == TSimFaultKind::StrayBytes || f.Kind == TSimFaultKind::Truncate) ? 256
                                                                                                        : 60000;
  if (!value.empty() && !ParseNumber(value, 1, hi, v)) {
    why = "bad value \"" + value + "\" for " + name + " (1.." + std::to_string(hi) + ")";
    return false;
  }
  f.Param = static_cast<std::uint32_t>(v);
  if (!at.empty()) {
    if (!ParseNumber(at, 1, 300, v)) {
      why = "bad position \"" + at + "\" (1..300)";
      return false;
    }
    f.At = static_cast<std::uint32_t>(v);
  }
  return true;
}

std::string FaultText(const TSimFault& f) {
  std::string s = SimFaultKindName(f.Kind);
  if (f.Param != 0) s += "=" + std::to_string(f.Param);
  if (f.At != 0) s += "@" + std::to_string(f.At);
  s += f.Count < 0 ? " (until cleared)" : " (" + std::to_string(f.Count) + " more)";
  return s;
}

}  // namespace

bool TSimLine::Command(const std::string& line, std::string* reply) {
  std::string out;
  const auto w = Words(line);
  bool ok = true;
  auto fail = [&](const std::string& why) {
    out = "error: " + why;
    ok = false;
  };
  auto addrOf = [&](const std::string& text, std::uint8_t& a) {
    std::uint64_t v;
    if (!ParseNumber(text, 0, 127, v)) {
      fail("bad address \"" + text + "\" (0..127)");
      return false;
    }
    a = static_cast<std::uint8_t>(v);
    if (!HasDevice(a)) {
      fail("no instrument at address " + text);
      return false;
    }
    return true;
  };
  auto targets = [&](const std::string& text, std::vector<std::uint8_t>& list) {
    if (text == "all") {
      list = Addresses();
      return true;
    }
    std::uint8_t a;
    if (!addrOf(text, a)) return false;
    list = {a};
    return true;
  };
  const std::string cmd = w.empty() ? std::string() : w[0];
  if (cmd.empty() || cmd[0] == '#') {
    out = "ok";
  } else if (cmd == "help") {
    out = std::string("ok\n") + kHelp;
  } else if (cmd == "quit" || cmd == "exit") {
    P->Quit = true;
    out = "ok bye";
  } else if (cmd == "status") {
    std::ostringstream s;
    s << "ok line " << (SlavePath().empty() ? "(not started)" : SlavePath());
    const std::uint32_t baud = Baud();
    s << ", " << (baud != 0 ? std::to_string(baud) + " baud" : "baud as set by the master")
      << (Frozen() ? ", frozen" : ", running");
    for (std::uint8_t a : Addresses()) {
      s << "\n  " << static_cast<int>(a) << ": " << Profile(a) << ", " << RequestCount(a) << " requests";
      for (const auto& f : Faults(a)) s << ", fault " << FaultText(f);
    }
    out = s.str();
  } else if (cmd == "fault") {
    std::vector<std::uint8_t> list;
    TSimFault f;
    std::string why;
    std::uint64_t n = 0;
    if (w.size() < 3 || w.size() > 4) fail("usage: fault ADDR|all FAULT [N]");
    else if (!targets(w[1], list)) {}
    else if (!ParseFault(w[2], f, why)) fail(why);
    else if (w.size() == 4 && !ParseNumber(w[3], 1, 1000000, n)) fail("bad count \"" + w[3] + "\"");
    else {
      f.Count = w.size() == 4 ? static_cast<int>(n) : -1;
      for (std::uint8_t a : list) SetFault(a, f);
      out = "ok " + FaultText(f);
    }
  } else if (cmd == "clear") {
    std::vector<std::uint8_t> list;
    if (w.size() < 2 || w.size() > 3) fail("usage: clear ADDR|all [KIND]");
    else if (!targets(w[1], list)) {}
    else if (w.size() == 3 && w[2] != "all") {
      const auto kind = SimFaultKindFromName(w[2]);
      if (!kind) fail("unknown fault \"" + w[2] + "\"");
      else {
        for (std::uint8_t a : list) ClearFault(a, *kind);
        out = "ok";
      }
    } else {
      for (std::uint8_t a : list) ClearFaults(a);
      out = "ok";
    }
  } else if (cmd == "set" || cmd == "setl" || cmd == "setf") {
    std::uint8_t a;
    std::uint64_t reg;
    if (w.size() < 4 || (cmd != "set" && w.size() != 4)) fail("usage: " + cmd + " ADDR REG VALUE" + (cmd == "set" ? "..." : ""));
    else if (!addrOf(w[1], a)) {}
    else if (!ParseNumber(w[2], 0, 65535, reg)) fail("bad register \"" + w[2] + "\"");
    else if (cmd == "set") {
      std::vector<std::uint16_t> words;
      for (std::size_t i = 3; i < w.size() && ok; ++i) {
        std::uint64_t v;
        if (!ParseNumber(w[i], 0, 65535, v)) fail("bad word \"" + w[i] + "\" (0..65535)");
        else words.push_back(static_cast<std::uint16_t>(v));
      }
      if (ok && !SetWords(a, static_cast<std::uint16_t>(reg), words)) fail(LastError());
      else if (ok) out = "ok";
    } else if (cmd == "setl") {
      std::uint64_t v;
      if (!ParseNumber(w[3], 0, 0xFFFFFFFFu, v)) fail("bad value \"" + w[3] + "\"");
      else if (!SetU32(a, static_cast<std::uint16_t>(reg), static_cast<std::uint32_t>(v))) fail(LastError());
      else out = "ok";
    } else {
      char* end = nullptr;
      const double v = std::strtod(w[3].c_str(), &end);
      if (end == w[3].c_str() || *end != 0) fail("bad number \"" + w[3] + "\"");
      else if (!SetFloat(a, static_cast<std::uint16_t>(reg), static_cast<float>(v))) fail(LastError());
      else out = "ok";
    }
  } else if (cmd == "get") {
    std::uint8_t a;
    std::uint64_t reg, count = 1;
    if (w.size() < 3 || w.size() > 4) fail("usage: get ADDR REG [COUNT]");
    else if (!addrOf(w[1], a)) {}
    else if (!ParseNumber(w[2], 0, 65535, reg)) fail("bad register \"" + w[2] + "\"");
    else if (w.size() == 4 && !ParseNumber(w[3], 1, 125, count)) fail("bad count \"" + w[3] + "\" (1..125)");
    else {
      const auto bytes = GetBytes(a, static_cast<std::uint16_t>(reg), static_cast<std::uint16_t>(count));
      out = "ok " + Hex(bytes ? *bytes : std::vector<std::uint8_t>());
    }
  } else if (cmd == "text") {
    std::uint8_t a;
    if (w.size() < 3) fail("usage: text ADDR TEXT...");
    else if (!addrOf(w[1], a)) {}
    else {
      // The text is the rest of the line after the address, as typed.
      std::size_t pos = line.find(w[1], line.find("text") + 4) + w[1].size();
      while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      std::string text = line.substr(pos);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
      SetIdText(a, text);
      out = "ok";
    }
  } else if (cmd == "dose") {
    std::uint8_t a;
    std::uint64_t v = kSimDoseError;
    if (w.size() < 3) fail("usage: dose ADDR error [CODE] | rate TENTHS_PER_S | state");
    else if (!addrOf(w[1], a)) {}
    else if (w[2] == "error") {
      if (w.size() == 4 && !ParseNumber(w[3], 3, 65535, v)) fail("bad error state \"" + w[3] + "\" (3..65535)");
      else if (w.size() > 4) fail("usage: dose ADDR error [CODE]");
      else {
        SetDoseError(a, static_cast<std::uint16_t>(v));
        out = "ok";
      }
    } else if (w[2] == "rate") {
      if (w.size() != 4 || !ParseNumber(w[3], 0, 1000000, v)) fail("usage: dose ADDR rate TENTHS_PER_S");
      else {
        SetDoseRate(a, static_cast<std::uint32_t>(v));
        out = "ok";
      }
    } else if (w[2] == "state") {
      out = "ok " + std::to_string(DoseState(a).value_or(0));
    } else {
      fail("unknown dose command \"" + w[2] + "\"");
    }
  } else if (cmd == "save") {
    std::string why;
    if (w.size() != 2) fail("usage: save FILE");
    else if (!SaveState(w[1], &why)) fail(why);
    else out = "ok saved " + w[1];
  } else if (cmd == "freeze") {
    Freeze(true);
    out = "ok frozen";
  } else if (cmd == "run") {
    Freeze(false);
    out = "ok running";
  } else if (cmd == "advance") {
    std::uint64_t ms;
    if (w.size() != 2 || !ParseNumber(w[1], 0, 86400000ull * 366, ms)) fail("usage: advance MS");
    else {
      // Steps of at most a day keep the arithmetic exact enough.
      while (ms > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(ms, 86400000ull);
        Advance(static_cast<std::uint32_t>(step));
        ms -= step;
      }
      out = "ok";
    }
  } else {
    fail("unknown command \"" + cmd + "\" (try help)");
  }
  if (reply != nullptr) *reply = out;
  return ok;
}

// --- persistence ---------------------------------------------------------------

namespace {

struct TStateDevice {
  std::uint8_t Addr = 0;
  std::string Profile;
  std::optional<std::vector<std::uint8_t>> Text;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> Regs;
  std::map<std::uint16_t, std::array<std::uint8_t, 128>> Archive;
};

constexpr const char* kStateHeader = "# modbus-test-sim state 1";

}  // namespace

bool TSimLine::SaveState(const std::string& path, std::string* error) const {
  std::ostringstream s;
  s << kStateHeader << "\n";
  {
    std::lock_guard<std::mutex> lock(P->M);
    for (const auto& kv : P->Devices) {
      TSimDevice& d = *kv.second;
      d.AdvanceTo(P->ModelNow());
      const int a = kv.first;
      s << "device " << a << " " << d.Profile().Name << "\n";
      s << "text " << a << " " << Hex(d.IdText()) << "\n";
      for (const auto& r : TSimDevice::MappedRanges()) {
        std::vector<std::uint16_t> run;
        std::uint32_t runStart = r.First;
        auto flush = [&] {
          if (run.empty()) return;
          s << "regs " << a << " " << runStart;
          char w[8];
          for (std::uint16_t v : run) {
            std::snprintf(w, sizeof w, " %04X", v);
            s << w;
          }
          s << "\n";
          run.clear();
        };
        for (std::uint32_t reg = r.First; reg < r.End; ++reg) {
          if (TSimDevice::IsDosingRuntime(static_cast<std::uint16_t>(reg))) {
            flush();
            continue;
          }
          if (run.empty()) runStart = reg;
          run.push_back(d.ReadWord(static_cast<std::uint16_t>(reg)));
          if (run.size() == 16) flush();
        }
        flush();
      }
      for (const auto& blk : d.ArchiveOverrides())
        s << "archive " << a << " " << blk.first << " "
          << Hex(std::vector<std::uint8_t>(blk.second.begin(), blk.second.end())) << "\n";
    }
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) {
      if (error != nullptr) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      return false;
    }
    f << s.str();
    f.flush();
    if (!f) {
      if (error != nullptr) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error != nullptr) *error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool TSimLine::LoadState(const std::string& path, std::string* error, bool addMissing) {
  auto bad = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return bad("cannot read state file " + path + ": " + std::strerror(errno));
  std::vector<TStateDevice> devs;
  std::map<std::uint8_t, std::size_t> index;
  std::string line;
  int lineNo = 0;
  std::size_t total = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    total += line.size();
    if (total > (8u << 20)) return bad(path + ": file too large for a state file");
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (lineNo == 1) {
      if (line.rfind("# modbus-test-sim state", 0) != 0)
        return bad(where + "not a modbus-test-sim state file (first line must be \"" + kStateHeader + "\")");
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::uint64_t addr;
    if (w.size() < 2 || !ParseNumber(w[1], 0, 127, addr))
      return bad(where + "expected \"" + w[0] + " ADDR ...\" with ADDR 0..127");
    const auto a = static_cast<std::uint8_t>(addr);
    if (w[0] == "device") {
      if (w.size() != 3 || SimFindProfile(w[2]) == nullptr) return bad(where + "expected \"device ADDR PROFILE\" with a known profile");
      if (index.count(a) != 0) return bad(where + "address " + w[1] + " appears twice");
      index[a] = devs.size();
      TStateDevice d;
      d.Addr = a;
      d.Profile = w[2];
      devs.push_back(std::move(d));
      continue;
    }
    if (index.count(a) == 0) return bad(where + "address " + w[1] + " used before its \"device\" line");
    TStateDevice& d = devs[index[a]];
    if (w[0] == "text") {
      std::vector<std::uint8_t> bytes;
      std::string hex;
      for (std::size_t i = 2; i < w.size(); ++i) hex += w[i];
      if (!ParseHexBytes(hex, bytes) || bytes.size() > 250) return bad(where + "text must be hexadecimal bytes (at most 250)");
      d.Text = bytes;
    } else if (w[0] == "regs") {
      std::uint64_t start;
      if (w.size() < 4 || !ParseNumber(w[2], 0, 65535, start)) return bad(where + "expected \"regs ADDR START WORD...\"");
      std::vector<std::uint16_t> words;
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::vector<std::uint8_t> b;
        if (w[i].size() != 4 || !ParseHexBytes(w[i], b)) return bad(where + "register value \"" + w[i] + "\" is not 4 hexadecimal digits");
        words.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
      }
      if (!TSimDevice::IsMapped(static_cast<std::uint16_t>(start), static_cast<std::uint32_t>(words.size())))
        return bad(where + "registers " + w[2] + ".." + std::to_string(start + words.size() - 1) + " do not exist in the instrument");
      for (std::size_t i = 0; i < words.size(); ++i)
        if (TSimDevice::IsDosingRuntime(static_cast<std::uint16_t>(start + i)))
          return bad(where + "register " + std::to_string(start + i) + " is run-time state and cannot be stored");
      d.Regs.emplace_back(static_cast<std::uint16_t>(start), std::move(words));
    } else if (w[0] == "archive") {
      std::uint64_t block;
      if (w.size() < 4 || !ParseNumber(w[2], 0, kSimArchiveBlocks - 1, block)) return bad(where + "expected \"archive ADDR BLOCK HEX\"");
      std::string hex;
      for (std::size_t i = 3; i < w.size(); ++i) hex += w[i];
      std::vector<std::uint8_t> bytes;
      if (!ParseHexBytes(hex, bytes) || bytes.size() != 128) return bad(where + "an archive block is 128 hexadecimal bytes");
      std::array<std::uint8_t, 128> blk{};
      std::copy(bytes.begin(), bytes.end(), blk.begin());
      d.Archive[static_cast<std::uint16_t>(block)] = blk;
    } else {
      return bad(where + "unknown entry \"" + w[0] + "\"");
    }
  }
  if (lineNo == 0) return bad(path + ": empty file, not a state file");

  std::string notes;
  std::lock_guard<std::mutex> lock(P->M);
  for (const TStateDevice& sd : devs) {
    TSimDevice* d = P->Dev(sd.Addr);
    if (d == nullptr) {
      if (!addMissing || P->MasterFd >= 0) continue;
      P->Devices[sd.Addr] = std::make_unique<TSimDevice>(sd.Addr, *SimFindProfile(sd.Profile), P->ModelNow());
      d = P->Dev(sd.Addr);
    } else if (sd.Profile != d->Profile().Name) {
      notes += "address " + std::to_string(sd.Addr) + " was stored as " + sd.Profile + ", now " +
               d->Profile().Name + ": its stored memory is not used; ";
      continue;
    }
    d->AdvanceTo(P->ModelNow());
    if (sd.Text) d->SetIdText(*sd.Text);
    for (const auto& r : sd.Regs) d->WriteWords(r.first, r.second);
    for (const auto& blk : sd.Archive) d->SetArchiveBlock(blk.first, blk.second);
  }
  if (error != nullptr) *error = notes;
  return true;
}

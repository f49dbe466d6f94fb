// The meter protocol master's reception and operations, through the scripted
// line on a virtual clock. The input chooses the master's settings, a few
// operations of every kind (with the port closed or reopened between them)
// and, for every request, the reply: raw bytes, a well-formed reply (its
// address, command and data length as asked or not), noise before it, a
// length above the limit, each perhaps corrupted, cut, followed by more
// bytes, and with any timing.
//
// The oracle, written here apart from the master: the checks made before
// anything is sent (count 7, port 6, writes switched off) send nothing; each
// attempt sends exactly the operation's request; there are 1..RepeatCount of
// them, and all of them unless one got a whole frame; success needs a frame
// from the address asked whose complement, length and checksum are right and whose data length is
// the one asked for; the caller's buffer gets exactly those data bytes and
// nothing beyond them. While every reply was clean (see FuzzLine.h) the code,
// the attempt count and the result are predicted exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <string>

#include "FuzzLine.h"
#include "FuzzSupport.h"
#include "QvmClock.h"
#include "qvmZetProtocol.h"

namespace {

constexpr std::uint8_t kCanary = 0xC5;

enum class TOpKind {
  ReadRAM, ReadCfg, ReadRtc2k, ReadRtc2kP, ReadRtc128, ReadDataFlash, GetSfrTek,
  WriteCfg, WriteRtc2k, WriteRtc2kP, CustomWrite, WriteRtc128, SetDateTime,
  GetDevID, GetSoftVer, UnlockWrite, SendCmd, DetectDevice, Reopen, Close, Last = Close
};

struct TOp {
  TOpKind Kind = TOpKind::ReadRAM;
  std::uint32_t Address = 0;
  std::uint16_t Command = 0;
  std::uint8_t Count = 0;
  std::size_t Room = 0;  // the caller's buffer
  TFuzzBytes Data;       // what writes send (Room bytes)
  bool EWrite = true;
  bool AutoOpen = false;
};

bool IsRead(TOpKind k) { return k <= TOpKind::ReadDataFlash; }
bool IsWrite(TOpKind k) { return k >= TOpKind::WriteCfg && k <= TOpKind::SetDateTime; }

// The fixed local time SetDateTime writes, and its clock record.
const QvmClock::TLocalTime kTime{2031, 12, 24, 3, 23, 59, 58, 0};
std::uint8_t Bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }
TFuzzBytes ClockRecord() {
  // seconds, alarm, minutes, alarm, hours, alarm, day of week (1 = Sunday), day, month, year
  return {Bcd(kTime.Second), 0, Bcd(kTime.Minute), 0, Bcd(kTime.Hour), 0,
          static_cast<std::uint8_t>(kTime.DayOfWeek + 1), Bcd(kTime.Day), Bcd(kTime.Month), Bcd(kTime.Year % 100)};
}

// Command and data of the operation's request.
std::pair<std::uint16_t, TFuzzBytes> RequestBody(const TOp& op) {
  const std::uint8_t hi = static_cast<std::uint8_t>(op.Address >> 8), lo = static_cast<std::uint8_t>(op.Address);
  auto withData = [&](TFuzzBytes head) {
    head.insert(head.end(), op.Data.begin(), op.Data.begin() + op.Count);
    return head;
  };
  switch (op.Kind) {
    case TOpKind::ReadRAM: return {0x0C01, {hi, lo, op.Count}};
    case TOpKind::ReadCfg: case TOpKind::ReadRtc2k: case TOpKind::ReadRtc2kP: return {0x0F01, {hi, lo, op.Count}};
    case TOpKind::ReadRtc128: return {0x0F02, {lo, op.Count}};
    case TOpKind::ReadDataFlash:
      return {0x0F03, {op.Count, static_cast<std::uint8_t>(op.Address >> 24), static_cast<std::uint8_t>(op.Address >> 16), hi, lo}};
    case TOpKind::GetSfrTek: return {0x0C00, {}};
    case TOpKind::WriteCfg: case TOpKind::WriteRtc2k: case TOpKind::WriteRtc2kP: return {0x0F81, withData({hi, lo})};
    case TOpKind::CustomWrite: return {op.Command, withData({hi, lo})};
    case TOpKind::WriteRtc128: return {0x0F82, withData({lo})};
    case TOpKind::SetDateTime: {
      TFuzzBytes d{0};
      const TFuzzBytes r = ClockRecord();
      d.insert(d.end(), r.begin(), r.end());
      return {0x0F82, d};
    }
    case TOpKind::GetDevID: case TOpKind::DetectDevice: return {0x0000, {}};
    case TOpKind::GetSoftVer: return {0x0001, {}};
    case TOpKind::UnlockWrite: return {0x0FF1, {}};
    default: return {op.Command, {}};
  }
}

TFuzzBytes Frame(std::uint8_t start, std::uint8_t addr, std::uint16_t command, const TFuzzBytes& data) {
  TFuzzBytes f{start, addr, static_cast<std::uint8_t>(~addr), static_cast<std::uint8_t>(command >> 8),
               static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(FuzzMeterSum(f.data(), f.size()));
  return f;
}

// The data length an operation's reply must have (for the reply drawing).
std::size_t WantedLength(const TFuzzBytes& request) {
  if (request.size() < 7) return 0;
  const std::uint16_t cmd = static_cast<std::uint16_t>(request[3] << 8 | request[4]);
  const std::size_t n = request[5];
  switch (cmd) {
    case 0x0C01: case 0x0F01: return n >= 3 ? request[8] : 0;
    case 0x0F02: return n >= 2 ? request[7] : 0;
    case 0x0F03: return n >= 1 ? request[6] : 0;
    case 0x0F82: return n >= 1 ? n - 1 : 0;
    case 0x0C00: return 16;
    default: return 1;
  }
}

TFuzzPlan DrawReply(FuzzedDataProvider& in, const TFuzzBytes& request, std::uint32_t packetMs, std::uint32_t byteMs) {
  TFuzzPlan p;
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  TFuzzBytes& r = p.Bytes;
  const std::uint8_t addr = request.size() > 1 ? request[1] : 1;
  const std::uint16_t cmd = request.size() > 4 ? static_cast<std::uint16_t>(request[3] << 8 | request[4]) : 0;
  switch (mode & 3) {
    case 0:
      r = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
      break;
    case 1:
    case 2: {  // well-formed, with the data length asked for or any
      std::size_t n = WantedLength(request);
      if (in.ConsumeBool()) n = in.ConsumeIntegralInRange<std::size_t>(0, 248);
      TFuzzBytes data = in.ConsumeBytes<std::uint8_t>(n);
      data.resize(n, 0x20);
      r = Frame(0xAA, in.ConsumeBool() ? addr : in.ConsumeIntegral<std::uint8_t>(),
                in.ConsumeBool() ? cmd : in.ConsumeIntegral<std::uint16_t>(), data);
      break;
    }
    default: {  // a head with any length byte, then whatever follows
      r = Frame(0xAA, addr, cmd, {});
      r.pop_back();
      r[5] = in.ConsumeIntegral<std::uint8_t>();
      const TFuzzBytes rest = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 260));
      r.insert(r.end(), rest.begin(), rest.end());
      break;
    }
  }
  // Bits 2..7: noise before it, corrupted, cut, followed by more bytes, silent.
  if (mode & 0x04) {
    TFuzzBytes noise = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 300));
    noise.insert(noise.end(), r.begin(), r.end());
    r.swap(noise);
  }
  if ((mode & 0x08) && !r.empty())
    r[in.ConsumeIntegralInRange<std::size_t>(0, r.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
  if ((mode & 0x30) == 0x30 && !r.empty()) r.resize(r.size() - in.ConsumeIntegralInRange<std::size_t>(1, r.size()));
  if (mode & 0x40) {
    const TFuzzBytes more = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 20));
    r.insert(r.end(), more.begin(), more.end());
  }
  if ((mode & 0x81) == 0x81) r.clear();
  p.Timing = FuzzDrawTiming(in, packetMs, byteMs);
  return p;
}

// What one attempt makes of a clean reply: its code and the bytes it took
// (stray bytes included), and the frame when it got one.
struct TAttempt {
  std::uint32_t Code = qvmErrTimeout;
  std::size_t Taken = 0;
  TFuzzBytes Frame;
};
TAttempt ModelReception(const TFuzzBytes& r) {
  TAttempt a;
  std::size_t length = 7, dropped = 0;
  while (a.Frame.size() < length) {
    if (a.Taken >= r.size()) return a;
    const std::uint8_t b = r[a.Taken++];
    const std::size_t p = a.Frame.size();
    if (p == 0 && b != 0xAA) {
      if (++dropped == 255) return a;
      continue;
    }
    a.Frame.push_back(b);
    if (p == 2 && b != static_cast<std::uint8_t>(~a.Frame[1])) {
      a.Code = qvmErrBadComplement;
      return a;
    }
    if (p == 5) {
      if (b > 248) {
        a.Code = qvmErrCrc;
        return a;
      }
      length = b + 7u;
    }
  }
  a.Code = FuzzMeterSum(a.Frame.data(), length - 1) == a.Frame[length - 1] ? qvmErrOk : qvmErrCrc;
  return a;
}

bool Clean(const TFuzzPlan& p, std::uint8_t addr) {
  const TAttempt read = ModelReception(p.Bytes);
  // A valid frame from another address: the master drops it and waits on.
  if (read.Code == qvmErrOk && read.Frame[1] != addr) return false;
  if (p.Timing.Kind == 0) return true;
  if (p.Timing.Kind == 2) return false;
  return p.Timing.GapMs == 0 || read.Taken >= p.Bytes.size();
}

TOp DrawOp(FuzzedDataProvider& in) {
  TOp op;
  op.Kind = static_cast<TOpKind>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(TOpKind::Last)));
  op.Address = in.ConsumeIntegral<std::uint32_t>();
  if (op.Kind != TOpKind::ReadDataFlash) op.Address &= op.Kind == TOpKind::ReadRtc128 || op.Kind == TOpKind::WriteRtc128 ? 0xFF : 0xFFFF;
  op.Command = in.ConsumeIntegral<std::uint16_t>();
  op.Count = in.ConsumeIntegral<std::uint8_t>();
  op.Room = in.ConsumeIntegralInRange<std::size_t>(0, 256);
  op.Data = in.ConsumeBytes<std::uint8_t>(op.Room);
  op.Data.resize(op.Room, 0x5A);
  op.EWrite = !in.ConsumeBool() || in.ConsumeBool();
  op.AutoOpen = in.ConsumeBool();
  return op;
}

// The count limit of an operation that has one (0: none).
std::size_t CountLimit(TOpKind k) {
  if (IsRead(k)) return 248;
  if (k == TOpKind::WriteRtc128) return 247;
  if (k == TOpKind::SetDateTime) return 0;
  return IsWrite(k) ? 246 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const QvmClock::TFixedClock fixedTime(kTime);
  TqvmZetProtocol zet;
  const std::uint32_t packetMs = 10 * in.ConsumeIntegralInRange<std::uint32_t>(1, 10);
  const std::uint32_t byteMs = 10 * in.ConsumeIntegralInRange<std::uint32_t>(1, 5);
  const std::uint8_t repeat = in.ConsumeIntegralInRange<std::uint8_t>(1, 3);
  const std::uint8_t addr = in.ConsumeIntegralInRange<std::uint8_t>(0, 127);
  TFuzzLine line([&](const TFuzzBytes& request) { return DrawReply(in, request, packetMs, byteMs); });
  zet.SetComPort(line.Port.get());
  zet.SetPacketTimeout(packetMs);
  zet.SetByteTimeout(byteMs);
  zet.SetRepeatCount(repeat);
  zet.SetNetAddr(addr);

  std::vector<TFuzzBytes> sent, received;
  zet.SetFrameObserver([&](bool isSent, std::span<const std::uint8_t> b) {
    (isSent ? sent : received).emplace_back(b.begin(), b.end());
  });

  bool clean = true;
  const int ops = in.ConsumeIntegralInRange<int>(1, 4);
  for (int k = 0; k < ops; ++k) {
    TOp op = DrawOp(in);
    if (op.Kind == TOpKind::Reopen || op.Kind == TOpKind::Close) {
      line.Port->Close();
      if (op.Kind == TOpKind::Reopen) line.Port->Open();
      continue;
    }
    const bool wasOpen = line.Port->Opened();
    const std::size_t plansBefore = line.Plans.size();
    sent.clear();
    received.clear();
    zet.SetEWrite(op.EWrite);
    zet.SetAutoOpenPort(op.AutoOpen);
    std::array<std::uint8_t, 512> dest;
    dest.fill(kCanary);
    if (op.Kind == TOpKind::WriteRtc128) std::copy(op.Data.begin(), op.Data.end(), dest.begin());  // and the reply back
    const std::span<std::uint8_t> room(dest.data(), op.Room);
    const std::span<const std::uint8_t> src(op.Data);

    bool ok = false;
    std::string text;
    TqvmZetProtocol::TSfrTek sfr{};
    std::uint8_t answer = 0;
    const std::uint16_t a16 = static_cast<std::uint16_t>(op.Address);
    const std::uint8_t a8 = static_cast<std::uint8_t>(op.Address);
    switch (op.Kind) {
      case TOpKind::ReadRAM: ok = zet.ReadRAM(a16, room, op.Count); break;
      case TOpKind::ReadCfg: ok = zet.ReadCfg(a16, room, op.Count); break;
      case TOpKind::ReadRtc2k: ok = zet.ReadRtc2k(a16, room, op.Count); break;
      case TOpKind::ReadRtc2kP:
        // The pointer form trusts the caller for Count bytes: give it that many.
        op.Room = std::max<std::size_t>(op.Room, op.Count);
        ok = zet.ReadRtc2kP(a16, dest.data(), op.Count);
        break;
      case TOpKind::ReadRtc128: ok = zet.ReadRtc128(a8, room, op.Count); break;
      case TOpKind::ReadDataFlash: ok = zet.ReadDataFlash(op.Address, room, op.Count); break;
      case TOpKind::GetSfrTek: ok = zet.GetSfrTek(sfr); break;
      case TOpKind::WriteCfg: ok = zet.WriteCfg(a16, src, op.Count); break;
      case TOpKind::WriteRtc2k: ok = zet.WriteRtc2k(a16, src, op.Count); break;
      case TOpKind::WriteRtc2kP:
        op.Data.resize(std::max<std::size_t>(op.Room, op.Count), 0x5A);
        op.Room = op.Data.size();
        ok = zet.WriteRtc2kP(a16, op.Data.data(), op.Count);
        break;
      case TOpKind::CustomWrite: ok = zet.CustomWriteRtc2k(op.Command, a16, src, op.Count); break;
      case TOpKind::WriteRtc128: ok = zet.WriteRtc128(a8, room, op.Count); break;
      case TOpKind::SetDateTime: ok = zet.SetDateTime(); break;
      case TOpKind::GetDevID: text = zet.GetDevID(); ok = zet.LastError() == qvmErrOk; break;
      case TOpKind::GetSoftVer: text = zet.GetSoftVer(); ok = zet.LastError() == qvmErrOk; break;
      case TOpKind::UnlockWrite: text = zet.UnlockWrite(); ok = zet.LastError() == qvmErrOk; break;
      case TOpKind::SendCmd: answer = zet.SendCmd(op.Command); ok = zet.LastError() == qvmErrOk; break;
      case TOpKind::DetectDevice: answer = static_cast<std::uint8_t>(zet.DetectDevice()); ok = zet.LastError() == qvmErrOk; break;
      default: break;
    }
    const std::uint32_t code = zet.LastError();
    FUZZ_CHECK(ok == (code == qvmErrOk), "result %d with code %u", ok, code);
    const bool readsInto = IsRead(op.Kind) || op.Kind == TOpKind::WriteRtc128;
    for (std::size_t i = op.Room; i < dest.size(); ++i)
      FUZZ_CHECK(dest[i] == kCanary, "byte %zu beyond the caller's %zu-byte buffer written", i, op.Room);

    // The checks before anything is sent.
    const std::size_t limit = CountLimit(op.Kind);
    if (limit != 0 && (op.Count == 0 || op.Count > limit || op.Count > op.Room)) {
      FUZZ_CHECK(code == qvmErrBadCount && sent.empty(), "count %u of %zu: code %u, %zu sent", op.Count, op.Room, code,
                 sent.size());
      continue;
    }
    const bool checkOnly = op.Kind == TOpKind::GetSoftVer || op.Kind == TOpKind::SendCmd;
    if (op.Kind != TOpKind::GetSfrTek && !wasOpen && (checkOnly || !op.AutoOpen)) {
      FUZZ_CHECK(code == qvmErrPortClosed && sent.empty(), "closed port: code %u, %zu sent", code, sent.size());
      continue;
    }
    if (IsWrite(op.Kind) && !op.EWrite) {
      FUZZ_CHECK(ok && sent.empty(), "writes off: code %u, %zu sent", code, sent.size());
      continue;
    }

    const bool open = line.Port->Opened();
    FUZZ_CHECK(code == 0 || code == 2 || code == 4 || code == 5 || code == 8, "code %u", code);
    FUZZ_CHECK(!sent.empty() && sent.size() <= repeat, "%zu requests for %u attempts", sent.size(), repeat);
    // A valid frame from another address is one reception more.
    FUZZ_CHECK(received.size() >= sent.size(), "%zu receptions for %zu requests", received.size(), sent.size());
    const auto [command, body] = RequestBody(op);
    const TFuzzBytes request = Frame(0x55, addr, command, body);
    for (const TFuzzBytes& s : sent)
      FUZZ_CHECK(s == (open ? request : TFuzzBytes{}), "sent %s, expected %s", FuzzHex(s).c_str(),
                 FuzzHex(request).c_str());
    if (open) FUZZ_CHECK(zet.LastSent() == FuzzHex(request), "LastSent %s", zet.LastSent().c_str());
    if (code == qvmErrTimeout || code == qvmErrCrc || code == qvmErrBadComplement)
      FUZZ_CHECK(sent.size() == repeat, "code %u after %zu of %u attempts", code, sent.size(), repeat);

    // The frame the operation ended with: what follows the last stray byte.
    const TFuzzBytes& seen = received.back();
    const auto start = std::find(seen.begin(), seen.end(), 0xAA);
    const TFuzzBytes frame(start, seen.end());
    const bool framed = code == qvmErrOk || code == qvmErrDataLength;
    TFuzzBytes replyData;
    if (framed) {
      FUZZ_CHECK(frame.size() >= 7 && frame[5] <= 248 && frame.size() == frame[5] + 7u, "framed %s",
                 FuzzHex(seen).c_str());
      FUZZ_CHECK(frame[2] == static_cast<std::uint8_t>(~frame[1]), "complement in %s", FuzzHex(frame).c_str());
      FUZZ_CHECK(frame[1] == addr, "a frame from address %u taken", frame[1]);
      FUZZ_CHECK(FuzzMeterSum(frame.data(), frame.size() - 1) == frame.back(), "checksum in %s", FuzzHex(frame).c_str());
      replyData.assign(frame.begin() + 6, frame.end() - 1);
    }
    // What the caller gets.
    const bool wantsCount = readsInto;
    if (ok && wantsCount) FUZZ_CHECK(replyData.size() == op.Count, "%zu data bytes for %u", replyData.size(), op.Count);
    for (std::size_t i = 0; readsInto && i < op.Room; ++i) {
      const std::uint8_t before = op.Kind == TOpKind::WriteRtc128 ? op.Data[i] : kCanary;
      const std::uint8_t want = ok && i < op.Count ? replyData[i] : before;
      FUZZ_CHECK(dest[i] == want, "caller's byte %zu is %02X, expected %02X", i, dest[i], want);
    }
    if (op.Kind == TOpKind::GetSfrTek && ok) {
      FUZZ_CHECK(replyData.size() == 16, "SFR from %zu bytes", replyData.size());
      for (int w = 0; w < 4; ++w) {
        const std::uint32_t v = std::uint32_t{replyData[4 * w]} << 24 | std::uint32_t{replyData[4 * w + 1]} << 16 |
                                std::uint32_t{replyData[4 * w + 2]} << 8 | replyData[4 * w + 3];
        FUZZ_CHECK(sfr[w] == v, "SFR word %d", w);
      }
    }
    if (code == qvmErrDataLength)
      FUZZ_CHECK(readsInto || op.Kind == TOpKind::GetSfrTek || op.Kind == TOpKind::SetDateTime, "code 8 from op %d",
                 static_cast<int>(op.Kind));
    if (ok && (op.Kind == TOpKind::GetDevID || op.Kind == TOpKind::GetSoftVer))
      FUZZ_CHECK(text == std::string(replyData.begin(), replyData.end()), "text differs from the reply's data");
    if (op.Kind == TOpKind::UnlockWrite)
      FUZZ_CHECK(text == (ok && !replyData.empty() ? std::to_string(replyData[0]) : std::string()), "unlock answer");
    if (op.Kind == TOpKind::SendCmd)
      FUZZ_CHECK(answer == (ok && replyData.size() == 1 ? replyData[0] : 255), "command answer %u", answer);
    if (op.Kind == TOpKind::DetectDevice) {
      const std::string id(replyData.begin(), replyData.end());
      std::uint8_t type = 0;
      if (ok && id.find("ZOR-340") != std::string::npos) type = 1;
      else if (ok && id.find("DAL-350") != std::string::npos) type = 3;
      else if (ok && id.find("DAL-370") != std::string::npos) type = 5;
      FUZZ_CHECK(answer == type && zet.DeviceType() == type, "device type %u from \"%s\"", answer, id.c_str());
    }

    // While every reply was clean, the outcome is known in full.
    for (std::size_t p = plansBefore; p < line.Plans.size(); ++p) clean = clean && Clean(line.Plans[p], addr);
    if (!clean || !open) continue;
    const TAttempt last = FuzzCheckAttempts(line, plansBefore, received, sent.size(), ModelReception);
    std::uint32_t want = last.Code;
    if (want == qvmErrOk) {
      const std::size_t n = last.Frame[5];
      std::size_t need = 0;
      if (readsInto) need = op.Count;
      if (op.Kind == TOpKind::GetSfrTek) need = 16;
      if (op.Kind == TOpKind::SetDateTime) need = 10;
      if (need != 0 && n != need) want = qvmErrDataLength;
    }
    FUZZ_CHECK(code == want, "code %u, expected %u", code, want);
  }
  return 0;
}

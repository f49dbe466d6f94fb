// The Modbus master's reception, for every function, through the scripted
// line on a virtual clock. The input chooses the master's settings, a few
// operations (with a port closed or reopened between them) and, for every
// request, the reply: raw bytes, a well-formed reply to that request, a
// frame of any function, or an exception, each perhaps corrupted, cut,
// followed by more bytes, and with any timing.
//
// The oracle, written here apart from the master: each attempt sends exactly
// the request the operation stands for; there are 1..RepeatCount of them,
// and all of them unless one got a whole CRC-valid reply; the return value
// agrees with LastError; success means the last reply passes the CRC and
// the address, function (and echo) checks, and a register read carries two
// bytes a register; the caller's buffer gets exactly the
// reply's data bytes its rule allows, and not a byte outside them or beyond
// the buffer. While every reply was clean (see FuzzLine.h) the code, the
// exception, the attempt count and the data are predicted exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "FuzzLine.h"
#include "FuzzSupport.h"
#include "qvmModBusProtocol.h"

namespace {

constexpr std::uint8_t kCanary = 0xC5;
constexpr std::size_t kDestRoom = 300;

enum class TOpKind { Read, Archive, Write, WriteMany, Identify, Reopen, Close };

struct TOp {
  TOpKind Kind = TOpKind::Read;
  std::uint16_t A = 0, B = 0;  // start/block/register and count/quantity/value
  std::size_t Room = 0;        // the caller's buffer (reads) or data (writes)
  TFuzzBytes Data;             // function 16 data
  bool EWrite = true;
  bool AutoOpen = false;
};

// Length of a reply the way the master works it out, from the first bytes.
std::size_t ModelLength(const TFuzzBytes& r, std::size_t have) {
  if (have < 3) return 5;
  switch (r[1]) {
    case 3: return r[2] + 5u;
    case 6: case 16: return 8;
    case 17: return have > 3 ? r[3] + 6u : 6;
    case 65: return 133;
    default: return 5;
  }
}

// What one attempt reads from a clean reply: its code (0, 2 or 5) and how
// many bytes it took.
struct TAttempt {
  std::uint32_t Code = qvmErrTimeout;
  std::size_t Taken = 0;
};
TAttempt ModelReception(const TFuzzBytes& r) {
  std::size_t n = 5, i = 0;
  while (i < n) {
    if (i >= r.size()) return {qvmErrTimeout, i};
    ++i;
    if (i == 3 || i == 4) n = ModelLength(r, i);
  }
  return {FuzzCrcOk(r.data(), n) ? qvmErrOk : qvmErrCrc, n};
}

TFuzzBytes ExpectedRequest(const TOp& op, std::uint8_t addr) {
  TFuzzBytes q{addr};
  auto put16 = [&](std::uint16_t v) {
    q.push_back(static_cast<std::uint8_t>(v >> 8));
    q.push_back(static_cast<std::uint8_t>(v));
  };
  switch (op.Kind) {
    case TOpKind::Read: q.push_back(3); put16(op.A); put16(op.B); break;
    case TOpKind::Archive: q.push_back(65); put16(op.A); put16(op.B); break;
    case TOpKind::Write: q.push_back(6); put16(op.A); put16(op.B); break;
    case TOpKind::WriteMany:
      q.push_back(16);
      put16(op.A);
      put16(op.B);
      q.push_back(static_cast<std::uint8_t>(op.B * 2));
      q.insert(q.end(), op.Data.begin(), op.Data.begin() + op.B * 2);
      break;
    default: q.push_back(17); break;
  }
  FuzzAppendCrc(q);
  return q;
}

std::uint8_t FunctionOf(TOpKind k) {
  switch (k) {
    case TOpKind::Read: return 3;
    case TOpKind::Archive: return 65;
    case TOpKind::Write: return 6;
    case TOpKind::WriteMany: return 16;
    default: return 17;
  }
}

// A reply for Request as the input describes it.
TFuzzPlan DrawReply(FuzzedDataProvider& in, const TFuzzBytes& request, std::uint32_t packetMs, std::uint32_t byteMs) {
  TFuzzPlan p;
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  TFuzzBytes& r = p.Bytes;
  const std::uint8_t addr = request.empty() ? 1 : request[0];
  const std::uint8_t fn = request.size() > 1 ? request[1] : 3;
  switch (mode & 3) {
    case 0:
      r = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
      break;
    case 1: {  // well-formed reply of the request's own function
      r = {addr, fn};
      if (fn == 3) {
        const std::uint8_t n = in.ConsumeIntegral<std::uint8_t>();
        r.push_back(n);
        for (int k = 0; k < n; ++k) r.push_back(in.ConsumeIntegral<std::uint8_t>());
      } else if (fn == 6 || fn == 16) {
        r.insert(r.end(), request.begin() + 2, request.begin() + 6);
        if (in.ConsumeBool()) r[in.ConsumeIntegralInRange<std::size_t>(2, 5)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
      } else if (fn == 17) {
        r.push_back(in.ConsumeIntegral<std::uint8_t>());
        const std::uint8_t n = in.ConsumeIntegral<std::uint8_t>();
        r.push_back(n);
        for (int k = 0; k < n; ++k) r.push_back(in.ConsumeIntegral<std::uint8_t>());
      } else {
        r.push_back(in.ConsumeIntegral<std::uint8_t>());
        for (int k = 0; k < 128; ++k) r.push_back(in.ConsumeIntegral<std::uint8_t>());
      }
      FuzzAppendCrc(r);
      break;
    }
    case 2: {  // a valid frame of any function
      r = {in.ConsumeBool() ? addr : in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>()};
      const TFuzzBytes body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 140));
      r.insert(r.end(), body.begin(), body.end());
      FuzzAppendCrc(r);
      break;
    }
    default:  // exception reply
      r = {addr, static_cast<std::uint8_t>((in.ConsumeBool() ? fn : in.ConsumeIntegral<std::uint8_t>()) | 0x80),
           in.ConsumeIntegral<std::uint8_t>()};
      FuzzAppendCrc(r);
      break;
  }
  // Bits 2..7: corrupted, cut, followed by more bytes, silent.
  if ((mode & 0x04) && !r.empty())
    r[in.ConsumeIntegralInRange<std::size_t>(0, r.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
  if ((mode & 0x18) == 0x18 && !r.empty()) r.resize(r.size() - in.ConsumeIntegralInRange<std::size_t>(1, r.size()));
  if (mode & 0x20) {
    const TFuzzBytes more = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 20));
    r.insert(r.end(), more.begin(), more.end());
  }
  if ((mode & 0xC0) == 0xC0) r.clear();
  p.Timing = FuzzDrawTiming(in, packetMs, byteMs);
  return p;
}

// True when every byte of the plan is in before the attempt that reads it
// ends, and it is no valid reply from another address than Addr (which the
// master drops to wait on).
bool Clean(const TFuzzPlan& p, std::uint8_t addr) {
  const TAttempt read = ModelReception(p.Bytes);
  if (read.Code == qvmErrOk && p.Bytes[0] != addr) return false;
  if (p.Timing.Kind == 0) return true;
  if (p.Timing.Kind == 2) return false;
  return p.Timing.GapMs == 0 || read.Taken >= p.Bytes.size();
}

TOp DrawOp(FuzzedDataProvider& in) {
  TOp op;
  op.Kind = static_cast<TOpKind>(in.ConsumeIntegralInRange<int>(0, 6));
  op.A = in.ConsumeIntegral<std::uint16_t>();
  op.B = in.ConsumeIntegral<std::uint16_t>();
  op.Room = in.ConsumeIntegralInRange<std::size_t>(0, kDestRoom);
  op.EWrite = !in.ConsumeBool() || in.ConsumeBool();
  op.AutoOpen = in.ConsumeBool();
  if (op.Kind == TOpKind::WriteMany) {
    op.B = in.ConsumeIntegralInRange<std::uint16_t>(0, 130);
    op.Room = in.ConsumeIntegralInRange<std::size_t>(0, 2u * op.B + 2);
    op.Data = in.ConsumeBytes<std::uint8_t>(op.Room);
    op.Data.resize(op.Room, 0x5A);
  }
  return op;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TqvmModBusProtocol mb;
  const std::uint32_t packetMs = 10 * in.ConsumeIntegralInRange<std::uint32_t>(1, 10);
  const std::uint32_t byteMs = 10 * in.ConsumeIntegralInRange<std::uint32_t>(1, 5);
  const std::uint8_t repeat = in.ConsumeIntegralInRange<std::uint8_t>(1, 3);
  const std::uint8_t addr = in.ConsumeIntegralInRange<std::uint8_t>(0, 127);
  TFuzzLine line([&](const TFuzzBytes& request) { return DrawReply(in, request, packetMs, byteMs); });
  mb.SetComPort(line.Port.get());
  mb.SetPacketTimeout(packetMs);
  mb.SetByteTimeout(byteMs);
  mb.SetRepeatCount(repeat);
  mb.SetNetAddr(addr);

  std::vector<TFuzzBytes> sent, received;
  mb.SetFrameObserver([&](bool isSent, std::span<const std::uint8_t> b) {
    (isSent ? sent : received).emplace_back(b.begin(), b.end());
  });

  bool clean = true;  // every reply so far was clean
  const int ops = in.ConsumeIntegralInRange<int>(1, 4);
  for (int k = 0; k < ops; ++k) {
    const TOp op = DrawOp(in);
    if (op.Kind == TOpKind::Reopen) {
      line.Port->Close();
      line.Port->Open();
      continue;
    }
    if (op.Kind == TOpKind::Close) {
      line.Port->Close();
      continue;
    }
    const bool wasOpen = line.Port->Opened();
    const std::size_t plansBefore = line.Plans.size();
    sent.clear();
    received.clear();
    mb.SetEWrite(op.EWrite);
    mb.SetAutoOpenPort(op.AutoOpen);
    std::array<std::uint8_t, 512> dest;
    dest.fill(kCanary);
    const std::span<std::uint8_t> room(dest.data(), op.Room);

    bool ok = false;
    std::string text;
    switch (op.Kind) {
      case TOpKind::Read: ok = mb.ReadRegisters(op.A, op.B, room); break;
      case TOpKind::Archive: ok = mb.ReadArchive(op.A, op.B, room); break;
      case TOpKind::Write: ok = mb.WriteRegister(op.A, op.B); break;
      case TOpKind::WriteMany: ok = mb.WriteRegisters(op.A, op.B, op.Data); break;
      default:
        text = mb.GetDevID();
        ok = mb.LastError() == qvmErrOk;
        FUZZ_CHECK(text.empty() || ok, "a text although the identification failed");
        break;
    }
    const std::uint32_t code = mb.LastError();
    FUZZ_CHECK(ok == (code == qvmErrOk), "result %d with code %u", ok, code);
    FUZZ_CHECK(mb.LastException() == 0 || code == qvmErrBadFunction, "exception %u with code %u",
               mb.LastException(), code);
    for (std::size_t i = op.Room; i < dest.size(); ++i)
      FUZZ_CHECK(dest[i] == kCanary, "byte %zu beyond the caller's %zu-byte buffer written", i, op.Room);

    // Nothing sent: a refused count, a suppressed write, a closed port.
    const bool refused = op.Kind == TOpKind::WriteMany && (op.B == 0 || op.B > 123 || op.Data.size() < 2u * op.B);
    if (refused) {
      FUZZ_CHECK(code == 7 && sent.empty(), "refused count: code %u, %zu sent", code, sent.size());
      continue;
    }
    if (op.Kind == TOpKind::WriteMany && !op.EWrite) {
      FUZZ_CHECK(ok && sent.empty(), "suppressed write: code %u, %zu sent", code, sent.size());
      continue;
    }
    if (op.Kind == TOpKind::Identify && !wasOpen && !op.AutoOpen) {
      FUZZ_CHECK(code == qvmErrPortClosed && sent.empty(), "closed port: code %u, %zu sent", code, sent.size());
      continue;
    }
    const bool open = line.Port->Opened();
    FUZZ_CHECK(code == 0 || code == 2 || code == 4 || code == 5 || code == 8, "code %u", code);
    FUZZ_CHECK(code != 8 || op.Kind == TOpKind::Read, "code 8 from op %d", static_cast<int>(op.Kind));
    FUZZ_CHECK(!sent.empty() && sent.size() <= repeat, "%zu requests for %u attempts", sent.size(), repeat);
    // A valid reply from another address is one reception more.
    FUZZ_CHECK(received.size() >= sent.size(), "%zu receptions for %zu requests", received.size(), sent.size());
    const TFuzzBytes request = ExpectedRequest(op, addr);
    for (const TFuzzBytes& s : sent)
      FUZZ_CHECK(s == (open ? request : TFuzzBytes{}), "sent %s, expected %s", FuzzHex(s).c_str(),
                 FuzzHex(request).c_str());
    if (open) FUZZ_CHECK(mb.LastSent() == FuzzHex(request), "LastSent %s", mb.LastSent().c_str());
    if (code == qvmErrTimeout || code == qvmErrCrc)
      FUZZ_CHECK(sent.size() == repeat, "code %u after %zu of %u attempts", code, sent.size(), repeat);

    // The reply the operation ended with, and what reached the caller.
    const TFuzzBytes& reply = received.back();
    const std::uint8_t fn = FunctionOf(op.Kind);
    if (ok) {
      FUZZ_CHECK(FuzzCrcOk(reply.data(), reply.size()), "success on %s", FuzzHex(reply).c_str());
      FUZZ_CHECK(reply[0] == addr, "success on a reply from address %u", reply[0]);
      FUZZ_CHECK(reply[1] == fn, "success on function %u", reply[1]);
      if (fn == 3) FUZZ_CHECK(reply[2] == 2u * op.B, "success on %u data bytes for %u registers", reply[2], op.B);
      if (fn == 6 || fn == 16)
        FUZZ_CHECK(std::equal(reply.begin() + 2, reply.begin() + 6, request.begin() + 2), "echo %s of %s",
                   FuzzHex(reply).c_str(), FuzzHex(request).c_str());
    }
    std::size_t copied = 0;
    if (ok && fn == 3) copied = std::min<std::size_t>(reply[2], op.Room);
    if (ok && fn == 65) copied = std::min<std::size_t>(128, op.Room);
    for (std::size_t i = 0; i < op.Room; ++i) {
      const std::uint8_t want = i < copied ? reply[3 + i] : kCanary;
      FUZZ_CHECK(dest[i] == want, "caller's byte %zu is %02X, expected %02X", i, dest[i], want);
    }
    if (ok && fn == 17) {
      std::string want;
      for (std::size_t i = 0; i < reply[3]; ++i)
        if (reply[4 + i] > 20) want.push_back(static_cast<char>(reply[4 + i]));
      FUZZ_CHECK(text == want, "identification text differs from the reply's");
    }

    // While every reply was clean, the outcome is known in full.
    for (std::size_t p = plansBefore; p < line.Plans.size(); ++p) clean = clean && Clean(line.Plans[p], addr);
    if (!clean || !open) continue;
    const TAttempt last = FuzzCheckAttempts(line, plansBefore, received, sent.size(), ModelReception);
    std::uint32_t want = last.Code;
    std::uint8_t exception = 0;
    if (want == qvmErrOk) {
      const TFuzzBytes& r = line.Plans.back().Bytes;
      if (r[1] == (fn | 0x80)) {
        want = qvmErrBadFunction;
        exception = r[2];
      } else if (r[1] != fn || ((fn == 6 || fn == 16) && !std::equal(r.begin() + 2, r.begin() + 6, request.begin() + 2))) {
        want = qvmErrBadFunction;
      } else if (fn == 3 && r[2] != 2u * op.B) {
        want = qvmErrDataLength;
      }
    }
    FUZZ_CHECK(code == want, "code %u, expected %u", code, want);
    FUZZ_CHECK(mb.LastException() == exception, "exception %u, expected %u", mb.LastException(), exception);
  }
  return 0;
}

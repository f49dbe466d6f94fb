#include "SimFraming.h"

#include "qvmModbusFrame.h"
#include "qvmZetFrame.h"

std::size_t TSimModbusRecogniser::RequestLength(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  switch (data[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 65:
      return 8;
    case 7: case 11: case 12: case 17:
      return 4;
    case 15: case 16:
      return size >= 7 ? 9u + data[6] : 0;
    default:
      return 0;
  }
}

TSimCheck TSimModbusRecogniser::Check(const std::uint8_t* data, std::size_t size) const {
  TSimCheck r;
  if (size == 0) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  if (data[0] > kSimMaxAddress) return r;  // no instrument can have this address
  if (size < 2) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  const std::uint8_t function = data[1];
  if (function == 0 || (function & QvmModbus::kExceptionBit) != 0) return r;  // a master never sends these
  const bool byteCounted = function == 15 || function == 16;
  const std::size_t length = RequestLength(data, size);
  if (length == 0) {
    r.Verdict = byteCounted ? TSimCheck::NeedMore : TSimCheck::LengthUnknown;
    return r;
  }
  r.Length = length;
  if (size < length) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  r.Verdict = QvmModbus::CrcOk({data, length}) ? TSimCheck::Complete : TSimCheck::Bad;
  return r;
}

bool TSimModbusRecogniser::AcceptWhole(const std::uint8_t* data, std::size_t size) const {
  return size >= 4 && data[0] <= kSimMaxAddress && QvmModbus::CrcOk({data, size});
}

std::optional<std::uint8_t> TSimModbusRecogniser::Addressee(const std::uint8_t* data, std::size_t size) const {
  if (size < 1) return std::nullopt;
  return data[0];
}

TSimCheck TSimMeterRecogniser::Check(const std::uint8_t* data, std::size_t size) const {
  TSimCheck r;
  if (size == 0) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  if (data[0] != QvmZet::kRequestStart) return r;
  if (size > QvmZet::kAddrPos && data[QvmZet::kAddrPos] > kSimMaxAddress) return r;
  if (size > QvmZet::kComplementPos &&
      data[QvmZet::kComplementPos] != static_cast<std::uint8_t>(~data[QvmZet::kAddrPos]))
    return r;
  if (size <= QvmZet::kLengthPos) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  const std::size_t n = data[QvmZet::kLengthPos];
  if (n > QvmZet::kMaxData) return r;  // no request is that long
  r.Length = QvmZet::FrameLength(n);
  if (size < r.Length) {
    r.Verdict = TSimCheck::NeedMore;
    return r;
  }
  r.Verdict = QvmZet::ChecksumOk({data, r.Length}) ? TSimCheck::Complete : TSimCheck::Bad;
  return r;
}

std::optional<std::uint8_t> TSimMeterRecogniser::Addressee(const std::uint8_t* data, std::size_t size) const {
  if (size <= QvmZet::kAddrPos) return std::nullopt;
  return data[QvmZet::kAddrPos];
}

TSimFramer::TSimFramer() = default;

void TSimFramer::AddProtocol(std::unique_ptr<TSimFrameProtocol> protocol) {
  if (protocol) FProtocols.push_back(std::move(protocol));
}

void TSimFramer::Feed(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  FBuf.insert(FBuf.end(), data, data + size);
}

namespace {

// How strongly a reading claims the bytes, strongest first.
enum TRank {
  kHeardComplete,    // complete, for an instrument that speaks the protocol
  kHeardArriving,    // still arriving for one
  kHeardUnknown,     // length unknown, for one
  kNobodyComplete,   // complete, but nobody at that address speaks the protocol
  kNobodyArriving,
  kNobodyUnknown,
  kBadChecksum,
  kNoReading,
};

}  // namespace

TSimCheck TSimFramer::CheckAt(std::size_t offset, const TSimFrameProtocol** who, int* rank) const {
  const std::uint8_t* data = FBuf.data() + offset;
  const std::size_t size = FBuf.size() - offset;
  TSimCheck best;
  int bestRank = kNoReading;
  *who = nullptr;
  for (const auto& p : FProtocols) {
    const TSimCheck r = p->Check(data, size);
    if (r.Verdict == TSimCheck::NotMine) continue;
    const auto to = p->Addressee(data, size);
    const bool heard = !FListener || !to || FListener(p->Kind(), *to);
    int k = kBadChecksum;
    switch (r.Verdict) {
      case TSimCheck::Complete: k = heard ? kHeardComplete : kNobodyComplete; break;
      case TSimCheck::NeedMore: k = heard ? kHeardArriving : kNobodyArriving; break;
      case TSimCheck::LengthUnknown: k = heard ? kHeardUnknown : kNobodyUnknown; break;
      default: break;
    }
    // Of two complete readings alike, the shorter: its sender waits for the reply.
    if (k < bestRank || (k == bestRank && r.Verdict == TSimCheck::Complete && r.Length < best.Length)) {
      best = r;
      bestRank = k;
      *who = p.get();
    }
  }
  if (rank != nullptr) *rank = bestRank;
  return best;
}

bool TSimFramer::PartialPending() const {
  if (FBuf.empty()) return false;
  const TSimFrameProtocol* who = nullptr;
  return CheckAt(0, &who).Verdict == TSimCheck::NeedMore;
}

TSimFramer::TResult TSimFramer::Take(bool silence, bool keepPartial) {
  TResult out;
  auto dropFront = [&](std::size_t n) {
    out.Garbage.emplace_back(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(n));
    FBuf.erase(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // A flood without any recognisable request is cut down to size first.
  if (FBuf.size() > kMaxPending) dropFront(FBuf.size() - kMaxPending);

  while (!FBuf.empty()) {
    const TSimFrameProtocol* who = nullptr;
    int frontRank = kNoReading;
    const TSimCheck c = CheckAt(0, &who, &frontRank);
    if (c.Verdict == TSimCheck::Complete) {
      TSimFrame f;
      f.Kind = who->Kind();
      f.Bytes.assign(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(c.Length));
      FBuf.erase(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(c.Length));
      out.Frames.push_back(std::move(f));
      continue;
    }
    // A request at the front that may still be arriving (its length not yet
    // reached, or known only from the silence) owns the bytes after it: its
    // data may look like another request (the write 01 06 01 11 C0 2C 89 EE
    // holds the identification request 01 11 C0 2C). Later offsets are
    // looked at only once the silence says it is not arriving any more.
    const bool arriving = c.Verdict == TSimCheck::NeedMore || c.Verdict == TSimCheck::LengthUnknown;
    if (arriving && !silence) break;
    if (c.Verdict == TSimCheck::NeedMore && keepPartial) break;
    if (c.Verdict == TSimCheck::LengthUnknown && who != nullptr &&
        who->AcceptWhole(FBuf.data(), FBuf.size())) {
      TSimFrame f;
      f.Kind = who->Kind();
      f.Bytes = FBuf;
      FBuf.clear();
      out.Frames.push_back(std::move(f));
      break;
    }
    // Resynchronise: a complete request further on means the bytes before it
    // were noise (or the remains of a request cut by a pause). Inside a
    // request cut short for an instrument, only a request to another
    // listener counts: data bytes may look like a request to nobody.
    std::size_t next = 0;
    for (std::size_t k = 1; k < FBuf.size() && next == 0; ++k) {
      const TSimFrameProtocol* w = nullptr;
      int rank = kNoReading;
      if (CheckAt(k, &w, &rank).Verdict == TSimCheck::Complete &&
          (frontRank != kHeardArriving || rank == kHeardComplete))
        next = k;
    }
    if (next != 0) {
      dropFront(next);
      continue;
    }
    if (!silence) break;
    dropFront(FBuf.size());
  }
  return out;
}

#include "NetworkComPortBackend.h"

#include <chrono>
#include <utility>
#include <vector>

namespace {
// The handle of an open network line: the connection behind it may change
// (a reconnect), the handle does not.
constexpr TComHandle kNetworkHandle = 1;
}  // namespace

TNetworkComPortBackend::TNetworkComPortBackend(TNetworkLine line, std::string text)
    : FLine(std::move(line)), FText(std::move(text)) {}

std::string TNetworkComPortBackend::LastOsError() const {
  std::lock_guard lock(FMutex);
  return FLastError;
}

std::uint64_t TNetworkComPortBackend::StaleReplies() const {
  std::lock_guard lock(FMutex);
  return FMbap.Stale();
}

void TNetworkComPortBackend::Drop(const std::string& why) {
  FSocket.Close();
  FLastError = FText + ": " + why;
}

bool TNetworkComPortBackend::Connect() {
  FIn.clear();
  FMbap.Reset();
  FTelnet.Reset();
  if (!FSocket.Connect(FLine.Host, FLine.Port, kNetConnectTimeoutMs)) {
    FLastError = FText + ": " + FSocket.Error();
    return false;
  }
  if (FLine.Kind == TComLineKind::Rfc2217) {
    std::vector<std::uint8_t> hello = FTelnet.Greeting();
    const std::vector<std::uint8_t> settings = FTelnet.LineSettings(FSettings);
    hello.insert(hello.end(), settings.begin(), settings.end());
    if (!FSocket.Send(hello.data(), hello.size(), kComWriteStallMs)) {
      Drop(FSocket.Error());
      return false;
    }
  }
  FLastError.clear();
  return true;
}

TComHandle TNetworkComPortBackend::Open(std::uint8_t, const TComLineSettings& line) {
  std::lock_guard lock(FMutex);
  FSettings = line;
  if (!Connect()) return kInvalidComHandle;
  FOpen = true;
  return kNetworkHandle;
}

void TNetworkComPortBackend::Close(TComHandle) {
  std::lock_guard lock(FMutex);
  FOpen = false;
  FSocket.Close();
  FIn.clear();
}

bool TNetworkComPortBackend::Pump() {
  std::uint8_t buf[512];
  for (;;) {
    std::size_t n = 0;
    const TNetReceive r = FSocket.Receive(buf, sizeof buf, n);
    if (r == TNetReceive::Empty) return true;
    if (r == TNetReceive::Closed) {
      FLastError = FText + ": " + FSocket.Error();
      return false;
    }
    switch (FLine.Kind) {
      case TComLineKind::ModbusTcp:
        if (!FMbap.Feed(buf, n, FIn)) {
          Drop("the server sends no Modbus TCP frames");
          return true;  // the bytes are read as they came; the next request connects anew
        }
        break;
      case TComLineKind::Rfc2217: {
        std::vector<std::uint8_t> reply;
        FTelnet.Feed(buf, n, FIn, reply);
        if (!reply.empty() && !FSocket.Send(reply.data(), reply.size(), kComWriteStallMs)) return false;
        break;
      }
      case TComLineKind::RawTcp:
      case TComLineKind::Serial:
        FIn.insert(FIn.end(), buf, buf + n);
        break;
    }
  }
}

void TNetworkComPortBackend::Purge(TComHandle) {
  std::lock_guard lock(FMutex);
  // What has come so far is read through the framing (a frame half received
  // keeps the stream in step) and then dropped.
  if (FSocket.Connected()) Pump();
  FIn.clear();
}

bool TNetworkComPortBackend::WriteByte(TComHandle handle, std::uint8_t value) {
  std::size_t accepted = 0;
  return WriteFrame(handle, &value, 1, accepted);
}

bool TNetworkComPortBackend::WriteFrame(TComHandle, const std::uint8_t* data, std::size_t count,
                                        std::size_t& accepted) {
  std::lock_guard lock(FMutex);
  accepted = 0;
  if (!FOpen) return false;
  // A connection that dropped since the last frame is made again first.
  if (!FSocket.Connected() && !Connect()) return false;
  std::vector<std::uint8_t> wire;
  switch (FLine.Kind) {
    case TComLineKind::ModbusTcp:
      wire = FMbap.Request(data, count);
      if (wire.empty()) {
        FLastError = FText + ": Modbus TCP carries whole Modbus requests only";
        return false;
      }
      break;
    case TComLineKind::Rfc2217:
      wire = TTelnetComPortCodec::EscapeData(data, count);
      break;
    case TComLineKind::RawTcp:
    case TComLineKind::Serial:
      wire.assign(data, data + count);
      break;
  }
  if (!FSocket.Send(wire.data(), wire.size(), kComWriteStallMs)) {
    FLastError = FText + ": " + FSocket.Error();
    return false;
  }
  accepted = count;
  return true;
}

TComReadResult TNetworkComPortBackend::ReadByte(TComHandle, std::uint8_t& value) {
  std::lock_guard lock(FMutex);
  if (FIn.empty() && FSocket.Connected()) Pump();
  if (!FIn.empty()) {
    value = FIn.front();
    FIn.pop_front();
    return TComReadResult::Byte;
  }
  return FSocket.Connected() ? TComReadResult::Empty : TComReadResult::Lost;
}

int TNetworkComPortBackend::Waiting(TComHandle) {
  std::lock_guard lock(FMutex);
  if (FSocket.Connected()) Pump();
  return static_cast<int>(FIn.size());
}

bool TNetworkComPortBackend::WaitWholeReply(TComHandle, int ms) {
  std::lock_guard lock(FMutex);
  // Only the MBAP framing hands on whole frames: a raw tunnel or an RFC 2217
  // line may deliver a reply in pieces, as a serial line does.
  if (FLine.Kind != TComLineKind::ModbusTcp || !FOpen) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!FIn.empty() || !FSocket.Connected()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !FSocket.WaitReadable(static_cast<int>(left))) return false;
    // Part of an MBAP unit goes on waiting for the rest.
    if (!Pump()) return true;
  }
}

bool TNetworkComPortBackend::IsLost(TComHandle) {
  std::lock_guard lock(FMutex);
  return !FSocket.Connected();
}

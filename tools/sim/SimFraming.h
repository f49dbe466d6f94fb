// Frame recognition on the simulated line. Every protocol that may share the
// line describes how its requests begin and how long they are; the framer
// asks each and cuts the incoming bytes into frames and garbage.
//
// Modbus and the meter protocol share the line, and a Modbus request to
// address 0x55 begins like a meter request. The framer weighs the readings:
// a complete request (its checksum or CRC good) addressed to an instrument
// that speaks that protocol wins; then a request still arriving for such an
// instrument; then a complete request to nobody; then the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Addresses an instrument can have on the line (0 is an ordinary address).
inline constexpr std::uint8_t kSimMaxAddress = 127;

enum class TSimFrameKind { None, Modbus, Meter };

struct TSimCheck {
  enum TVerdict {
    NotMine,      // these bytes cannot begin a request of this protocol
    NeedMore,     // a request may begin here; more bytes are needed
    Complete,     // Length bytes form a request with a good checksum
    Bad,          // a request of Length bytes would end here, but its checksum is wrong
    LengthUnknown // begins like a request whose length only the silence tells
  };
  TVerdict Verdict = NotMine;
  std::size_t Length = 0;
};

class TSimFrameProtocol {
 public:
  virtual ~TSimFrameProtocol() = default;
  virtual TSimFrameKind Kind() const = 0;
  virtual TSimCheck Check(const std::uint8_t* data, std::size_t size) const = 0;
  // A whole silence-delimited frame of a request whose length the protocol
  // could not tell: true when it is well formed (checksum) and should be handled.
  virtual bool AcceptWhole(const std::uint8_t* data, std::size_t size) const = 0;
  // The address the request is sent to, once enough bytes have arrived.
  virtual std::optional<std::uint8_t> Addressee(const std::uint8_t* data, std::size_t size) const = 0;
};

// Modbus RTU requests: address 0..127, function, fields, CRC-16 low byte first.
// Length by function: 1..6 and 65: 8; 7, 11, 12, 17: 4; 15, 16: 9 + byte count
// (position 6); any other function: up to the silence.
class TSimModbusRecogniser : public TSimFrameProtocol {
 public:
  TSimFrameKind Kind() const override { return TSimFrameKind::Modbus; }
  TSimCheck Check(const std::uint8_t* data, std::size_t size) const override;
  bool AcceptWhole(const std::uint8_t* data, std::size_t size) const override;
  std::optional<std::uint8_t> Addressee(const std::uint8_t* data, std::size_t size) const override;
  // Request length for a function, given at least the first 7 bytes when the
  // function carries a byte count; 0 when the length is unknown or not yet known.
  static std::size_t RequestLength(const std::uint8_t* data, std::size_t size);
};

// Meter protocol requests: 0x55, address 0..127, its complement, two command
// bytes, data length N (0..248), N data bytes, the inverted 8-bit sum.
class TSimMeterRecogniser : public TSimFrameProtocol {
 public:
  TSimFrameKind Kind() const override { return TSimFrameKind::Meter; }
  TSimCheck Check(const std::uint8_t* data, std::size_t size) const override;
  bool AcceptWhole(const std::uint8_t*, std::size_t) const override { return false; }  // length always known
  std::optional<std::uint8_t> Addressee(const std::uint8_t* data, std::size_t size) const override;
};

struct TSimFrame {
  TSimFrameKind Kind = TSimFrameKind::None;
  std::vector<std::uint8_t> Bytes;
};

// Cuts the byte stream into frames. Feed bytes as they arrive, call Take()
// after each arrival (Silence false) and once a silence of the frame gap has
// passed (Silence true). Garbage is handed back separately so it can be logged.
// While the bytes at the front may still be a request arriving, nothing after
// them is taken for a request: a request's data may look like another one.
class TSimFramer {
 public:
  TSimFramer();
  void AddProtocol(std::unique_ptr<TSimFrameProtocol> protocol);
  // Who is on the line: true when an instrument at Address speaks that
  // protocol. Without it every address counts as heard.
  using TListener = std::function<bool(TSimFrameKind kind, std::uint8_t address)>;
  void SetListener(TListener listener) { FListener = std::move(listener); }

  void Feed(const std::uint8_t* data, std::size_t size);
  bool Empty() const { return FBuf.empty(); }
  std::size_t Pending() const { return FBuf.size(); }

  struct TResult {
    std::vector<TSimFrame> Frames;
    std::vector<std::vector<std::uint8_t>> Garbage;
  };
  // KeepPartial: at a silence, a well-begun incomplete request is kept (the
  // caller decides how long); otherwise it is dropped as garbage.
  TResult Take(bool silence, bool keepPartial);
  // True when the pending bytes begin a request that is only incomplete.
  bool PartialPending() const;
  void Clear() { FBuf.clear(); }

  static constexpr std::size_t kMaxPending = 600;

 private:
  // The strongest reading of the bytes from Offset; *Rank: how strong.
  TSimCheck CheckAt(std::size_t offset, const TSimFrameProtocol** who, int* rank = nullptr) const;
  std::vector<std::unique_ptr<TSimFrameProtocol>> FProtocols;
  TListener FListener;
  std::vector<std::uint8_t> FBuf;
};

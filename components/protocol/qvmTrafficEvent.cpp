#include "qvmTrafficEvent.h"

#include "QvmText.h"
#include "qvmProtocolErrors.h"

namespace {

std::string HexByte(std::uint8_t b) { return QvmText::HexWords(std::span<const std::uint8_t>(&b, 1)); }

}  // namespace

std::string QvmAttemptOutcomeText(const TqvmTrafficEvent& e) {
  using O = TqvmAttemptOutcome;
  switch (e.Outcome) {
    case O::Ok: return "OK";
    case O::NotWritten:
      return "not written: " + std::to_string(e.Length) + " of " + std::to_string(e.Expected) +
             " bytes left the port";
    case O::FirstByteTimeout: return "timeout: no reply within " + std::to_string(e.TimeoutMs) + " ms";
    case O::LaterByteTimeout:
      return "timeout: reply cut short, no further byte within " + std::to_string(e.TimeoutMs) + " ms";
    case O::BadCrc: return "wrong CRC";
    case O::BadChecksum: return "wrong checksum";
    case O::BadComplement: return "wrong address complement";
    case O::BadLengthByte:
      return "wrong length byte " + HexByte(e.Bytes.empty() ? 0 : e.Bytes.back()) + ": no reply frame";
    case O::Noise: return "noise: no reply start among " + std::to_string(e.Bytes.size()) + " bytes";
    case O::Exception: return "exception " + QvmExceptionText(e.Code);
    case O::WrongFunction: return "wrong function: a reply of function " + HexByte(e.Code);
    case O::NotMatching: return "reply does not match the request";
    case O::WrongLength:
      return "wrong data length: " + std::to_string(e.Length) + " bytes, " + std::to_string(e.Expected) +
             " expected";
    case O::OtherAddress: return "from address " + std::to_string(e.Code) + ", not the request's: discarded";
    case O::Cancelled: return "cancelled";
    case O::DeviceLost: return "the port's device is gone";
  }
  return "unknown outcome";
}

std::string QvmTrafficText(const TqvmTrafficEvent& e) {
  std::string line = QvmClock::TimeOfDayText(e.Time);
  line += " #" + std::to_string(e.Attempt) + "/" + std::to_string(e.Attempts);
  line += e.Sent ? " > " : " < ";
  line += e.Bytes.empty() ? std::string("(none)") : QvmText::HexWords(e.Bytes);
  // A request that left whole needs no word; every reply gets one.
  if (!e.Sent || e.Outcome != TqvmAttemptOutcome::Ok) line += "  [" + QvmAttemptOutcomeText(e) + "]";
  return line;
}

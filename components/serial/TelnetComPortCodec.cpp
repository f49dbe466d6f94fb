/*
 * Speaks the client side of Telnet with the COM-PORT-CONTROL option. Greeting and LineSettings
 * build the bytes to send, EscapeData doubles 0xFF in user data, and Feed splits what the server
 * sends into data for the caller and replies to its option requests. Feed is a byte-at-a-time
 * state machine kept in FState, so a command split across two reads resumes where it stopped.
 * FWill and FDo record which options are agreed in each direction, FServerBaud holds the rate the
 * server reports, and Reset clears all of it for a new connection.
 */
#include "TelnetComPortCodec.h"

using namespace QvmTelnet;

namespace {

// Only binary, suppress-go-ahead and COM-PORT are accepted; every other option is refused.
bool Supported(std::uint8_t option) { return option == kOptBinary || option == kOptSga || option == kOptComPort; }

// A subnegotiation of COM-PORT-CONTROL with its value bytes escaped.
void AppendSub(std::vector<std::uint8_t>& out, std::uint8_t command, const std::vector<std::uint8_t>& value) {
  out.insert(out.end(), {kIac, kSb, kOptComPort, command});
  for (const std::uint8_t b : value) {
    out.push_back(b);
    // A value byte equal to IAC is doubled so the server does not read it as the start of IAC SE.
    if (b == kIac) out.push_back(kIac);
  }
  out.insert(out.end(), {kIac, kSe});
}

}  // namespace

std::vector<std::uint8_t> TTelnetComPortCodec::Greeting() {
  // Marks what the greeting offers as already agreed, so that Negotiate does not answer the
  // server's matching DO or WILL a second time.
  FWill[kOptComPort] = FWill[kOptBinary] = FWill[kOptSga] = true;
  FDo[kOptBinary] = FDo[kOptSga] = true;
  return {kIac, kWill, kOptComPort, kIac, kWill, kOptBinary, kIac, kDo, kOptBinary,
          kIac, kWill, kOptSga,     kIac, kDo,   kOptSga};
}

std::vector<std::uint8_t> TTelnetComPortCodec::LineSettings(const TComLineSettings& line) {
  std::vector<std::uint8_t> out;
  const std::uint32_t baud = line.BaudRate;
  // The baud rate goes as four bytes, most significant first: 9600 (0x00002580) is sent as 00 25
  // 80 preceded by a zero byte.
  AppendSub(out, kSetBaudRate,
            {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
             static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
  AppendSub(out, kSetDataSize, {8});
  const TComParity parity = line.ParityOrNone();
  // Parity is coded as Odd 2, Even 3, and 1 for anything else.
  AppendSub(out, kSetParity, {static_cast<std::uint8_t>(parity == TComParity::Odd ? 2 : parity == TComParity::Even ? 3 : 1)});
  AppendSub(out, kSetStopSize, {line.StopBitsOrOne()});
  AppendSub(out, kPurgeData, {3});
  return out;
}

std::vector<std::uint8_t> TTelnetComPortCodec::EscapeData(const std::uint8_t* data, std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(count + 4);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
  return out;
}

void TTelnetComPortCodec::Reset() {
  FState = TState::Data;
  FSub.clear();
  FSubOverflow = false;
  for (auto& b : FWill) b = false;
  for (auto& b : FDo) b = false;
  FServerBaud = 0;
  FComPortAccepted = false;
}

// Answers a request only when it changes what is agreed, so two sides never
// echo each other's answers for ever.
void TTelnetComPortCodec::Negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  switch (command) {
    case kDo:  // the server asks us to use an option
      if (Supported(option)) {
        // The server's DO COM-PORT is its acceptance of the option. It is recorded even when the
        // greeting's WILL already made the answer unnecessary.
        if (option == kOptComPort) FComPortAccepted = true;
        if (!FWill[option]) reply.insert(reply.end(), {kIac, kWill, option});
        FWill[option] = true;
      } else {
        reply.insert(reply.end(), {kIac, kWont, option});
      }
      break;
    case kDont:
      if (FWill[option]) reply.insert(reply.end(), {kIac, kWont, option});
      FWill[option] = false;
      break;
    case kWill:  // the server offers an option of its own
      // COM-PORT is an option this side uses, not one the server offers, so a WILL for it gets
      // neither DO nor DONT.
      if (Supported(option) && option != kOptComPort) {
        if (!FDo[option]) reply.insert(reply.end(), {kIac, kDo, option});
        FDo[option] = true;
      } else if (option != kOptComPort) {
        reply.insert(reply.end(), {kIac, kDont, option});
      }
      break;
    case kWont:
      if (FDo[option]) reply.insert(reply.end(), {kIac, kDont, option});
      FDo[option] = false;
      break;
    default:
      break;
  }
}

void TTelnetComPortCodec::Subnegotiation() {
  // The server's answer to a setting is its command + 100 with the value now in force.
  if (FSubOverflow || FSub.size() < 2 || FSub[0] != kOptComPort) return;
  // The answer to SET-BAUDRATE carries four value bytes: the rate now in force, most significant
  // byte first.
  if (FSub[1] == 100 + kSetBaudRate && FSub.size() >= 6)
    FServerBaud = (std::uint32_t{FSub[2]} << 24) | (std::uint32_t{FSub[3]} << 16) | (std::uint32_t{FSub[4]} << 8) |
                  FSub[5];
  // Line and modem state notifications and every other answer: nothing to do.
}

void TTelnetComPortCodec::Feed(const std::uint8_t* data, std::size_t count, std::deque<std::uint8_t>& out,
                               std::vector<std::uint8_t>& reply) {
  // A null Data is read as no bytes at all.
  for (std::size_t i = 0; data != nullptr && i < count; ++i) {
    const std::uint8_t b = data[i];
    switch (FState) {
      case TState::Data:
        if (b == kIac)
          FState = TState::Iac;
        else
          out.push_back(b);
        break;
      case TState::Iac:
        if (b == kIac) {
          out.push_back(kIac);
          FState = TState::Data;
        } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
          FCommand = b;
          FState = TState::Option;
        } else if (b == kSb) {
          FSub.clear();
          FSubOverflow = false;
          FState = TState::Sub;
        } else {
          FState = TState::Data;  // NOP, go-ahead, break and the like
        }
        break;
      case TState::Option:
        Negotiate(FCommand, b, reply);
        FState = TState::Data;
        break;
      case TState::Sub:
        if (b == kIac) {
          FState = TState::SubIac;
        } else if (FSub.size() < kMaxSubnegotiation) {
          FSub.push_back(b);
        } else {
          FSubOverflow = true;
        }
        break;
      case TState::SubIac:
        if (b == kSe) {
          Subnegotiation();
          FState = TState::Data;
        } else {
          // IAC IAC inside: one 0xFF of the value; anything else ends a broken one.
          if (b == kIac && FSub.size() < kMaxSubnegotiation) FSub.push_back(kIac);
          FState = b == kIac ? TState::Sub : TState::Data;
        }
        break;
    }
  }
}

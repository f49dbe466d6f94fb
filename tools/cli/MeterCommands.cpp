// The meter commands: one operation each, its outcome as printable lines.
#include "MeterCommands.h"

#include <cstdio>
#include <span>

#include "CliOutput.h"
#include "CommandAddress.h"
#include "QvmClock.h"
#include "QvmCp1251.h"
#include "QvmText.h"
#include "qvmZetMemory.h"
#include "qvmZetProtocol.h"

namespace {

constexpr std::size_t kDumpBytesPerLine = 16;

TCommandOutcome Failure(const TqvmZetProtocol& zet) { return CommandFailed(zet.LastError()); }

// The bytes, sixteen a line, and the whole run for JSON.
void AddDump(TCommandOutcome& o, std::span<const std::uint8_t> bytes) {
  // For example, 20 bytes give one line of 16 and one of 4, while DataHex holds all 20.
  for (std::size_t k = 0; k < bytes.size(); k += kDumpBytesPerLine)
    o.Lines.push_back(QvmText::HexText(bytes.subspan(k, std::min(kDumpBytesPerLine, bytes.size() - k))));
  o.DataHex = QvmText::HexText(bytes);
}

// Maps the type that DetectDevice returned to a model name; any other type shows as "unknown".
const char* ModelName(std::uint32_t deviceType) {
  using namespace QvmZetMemory;
  switch (deviceType) {
    case kDeviceTypeZor340: return kModelZor340.data();
    case kDeviceTypeDal350: return kModelDal350.data();
    case kDeviceTypeDal370: return kModelDal370.data();
    default: return "unknown";
  }
}

// The text was read by the caller as an argument before this runs; it is converted from CP1251 to
// UTF-8 for both the line and the JSON text.
TCommandOutcome Text(TqvmZetProtocol& zet, const std::string& text, const char* label) {
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  o.Text = QvmCp1251::ToUtf8(text);
  o.Lines.push_back(std::string(label) + " = " + *o.Text);
  return o;
}

TCommandOutcome Read(TqvmZetProtocol& zet, const TMeterCommand& cmd) {
  std::vector<std::uint8_t> buf(cmd.Count);
  // The parser bounds cfg and ram addresses to 0xFFFF and clock addresses to 0xFF, so the
  // narrowing casts keep the whole address; flash gets all 32 bits.
  const auto addr16 = static_cast<std::uint16_t>(cmd.Address);
  switch (cmd.Area) {
    case TMeterArea::Cfg: zet.ReadCfg(addr16, buf, cmd.Count); break;
    case TMeterArea::Clock: zet.ReadRtc128(static_cast<std::uint8_t>(cmd.Address), buf, cmd.Count); break;
    case TMeterArea::Ram: zet.ReadRAM(addr16, buf, cmd.Count); break;
    case TMeterArea::Flash: zet.ReadDataFlash(cmd.Address, buf, cmd.Count); break;
  }
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  AddDump(o, buf);
  return o;
}

TCommandOutcome Write(TqvmZetProtocol& zet, const TMeterCommand& cmd) {
  // This is a copy because the clock write puts the clock's answer into the buffer, which is then
  // dumped.
  std::vector<std::uint8_t> data = cmd.Data;
  const auto count = static_cast<std::uint8_t>(data.size());
  // Clock goes to WriteRtc128 and every other area goes to WriteCfg; the parser lets only cfg and
  // clock through.
  if (cmd.Area == TMeterArea::Clock)
    zet.WriteRtc128(static_cast<std::uint8_t>(cmd.Address), data, count);
  else
    zet.WriteCfg(static_cast<std::uint16_t>(cmd.Address), data, count);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  // A write the protocol held back for lack of EWrite is marked as Suppressed and reported as
  // refused, not as a success.
  o.Suppressed = !zet.EWrite();
  // The clock answers with the bytes it now holds.
  if (cmd.Area == TMeterArea::Clock && !o.Suppressed) AddDump(o, data);
  return o;
}

TCommandOutcome SetClock(TqvmZetProtocol& zet) {
  // The time shown is the time written: the clock is held still meanwhile.
  const QvmClock::TLocalTime now = QvmClock::Now();
  {
    // The fixed clock lasts only for this block, so the time is held at now just while SetDateTime
    // runs.
    QvmClock::TFixedClock fixed(now);
    zet.SetDateTime();
  }
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  o.Suppressed = !zet.EWrite();
  if (!o.Suppressed) {
    o.Lines.push_back("Clock = " + QvmClock::DateTimeText(now));
    o.Json.emplace_back("clock", JsonString(QvmClock::DateTimeText(now)));
  }
  return o;
}

TCommandOutcome Unlock(TqvmZetProtocol& zet) {
  const std::string text = zet.UnlockWrite();
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  // An empty reply text means the reply had no data byte; the JSON then gets null in place of a
  // value.
  if (text.empty()) {
    o.Lines.push_back("Unlock: the reply carried no data byte");
    o.Json.emplace_back("unlock", "null");
  } else {
    o.Lines.push_back("Unlock = " + text);
    o.Json.emplace_back("unlock", text);
  }
  return o;
}

TCommandOutcome Command(TqvmZetProtocol& zet, std::uint16_t code) {
  // The answer is one byte, shown in decimal in both the line and the JSON.
  const std::uint8_t answer = zet.SendCmd(code);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  o.Lines.push_back("Answer = " + std::to_string(answer));
  o.Json.emplace_back("answer", std::to_string(answer));
  return o;
}

TCommandOutcome Detect(TqvmZetProtocol& zet) {
  const std::uint32_t type = zet.DetectDevice();
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  o.Lines.push_back("DeviceType = " + std::to_string(type) + " (" + ModelName(type) + ")");
  o.Json.emplace_back("device_type", std::to_string(type));
  o.Json.emplace_back("model", JsonString(ModelName(type)));
  return o;
}

TCommandOutcome Sfr(TqvmZetProtocol& zet) {
  // The words start at zero. Each is printed as eight hex digits in the line and in decimal in the
  // JSON, e.g. 255 shows as " 0x000000FF" and 255.
  TqvmZetProtocol::TSfrTek words{};
  zet.GetSfrTek(words);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TCommandOutcome o = CommandSucceeded();
  std::string line = "SFR:";
  std::string json = "[";
  for (std::size_t k = 0; k < words.size(); ++k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " 0x%08X", static_cast<unsigned>(words[k]));
    line += buf;
    json += (k ? "," : "") + std::to_string(words[k]);
  }
  o.Lines.push_back(line);
  o.Json.emplace_back("words", json + "]");
  return o;
}

}  // namespace

TCommandOutcome RunMeterCommand(TqvmZetProtocol& zet, std::uint8_t netAddr, const TMeterCommand& cmd) {
  // An address the selection refuses ends the command before anything is sent.
  if (!SelectCommandAddress(zet, netAddr)) return CommandFailed(qvmErrBadCount);
  switch (cmd.Action) {
    case TMeterAction::Id: return Text(zet, zet.GetDevID(), "ID");
    case TMeterAction::SoftVer: return Text(zet, zet.GetSoftVer(), "SoftVer");
    case TMeterAction::Read: return Read(zet, cmd);
    case TMeterAction::Write: return Write(zet, cmd);
    case TMeterAction::Unlock: return Unlock(zet);
    case TMeterAction::SetClock: return SetClock(zet);
    case TMeterAction::Cmd: return Command(zet, cmd.Code);
    case TMeterAction::Detect: return Detect(zet);
    case TMeterAction::Sfr: return Sfr(zet);
  }
  // Reached only for an action outside the switch, and returns a default-built outcome.
  return {};
}

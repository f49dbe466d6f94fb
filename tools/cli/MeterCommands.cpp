// The meter commands: one operation each, its outcome as printable lines.
#include "MeterCommands.h"

#include <cstdio>
#include <span>

#include "CliOutput.h"
#include "QvmClock.h"
#include "QvmCp1251.h"
#include "QvmText.h"
#include "qvmZetMemory.h"
#include "qvmZetProtocol.h"

namespace {

constexpr std::size_t kDumpBytesPerLine = 16;

TMeterOutcome Failure(const TqvmZetProtocol& zet) {
  TMeterOutcome o;
  o.Log.ErrorCode = zet.LastError();
  o.Log.Lines = {"Failed", "ErrCode=" + std::to_string(o.Log.ErrorCode)};
  return o;
}

TMeterOutcome Success() {
  TMeterOutcome o;
  o.Log.Ok = true;
  o.Log.Lines = {"OK"};
  return o;
}

// The bytes, sixteen a line, and the whole run for JSON.
void AddDump(TMeterOutcome& o, std::span<const std::uint8_t> bytes) {
  for (std::size_t k = 0; k < bytes.size(); k += kDumpBytesPerLine)
    o.Log.Lines.push_back(QvmText::HexText(bytes.subspan(k, std::min(kDumpBytesPerLine, bytes.size() - k))));
  o.Log.DataHex = QvmText::HexText(bytes);
}

const char* ModelName(std::uint32_t deviceType) {
  using namespace QvmZetMemory;
  switch (deviceType) {
    case kDeviceTypeZor340: return kModelZor340.data();
    case kDeviceTypeDal350: return kModelDal350.data();
    case kDeviceTypeDal370: return kModelDal370.data();
    default: return "unknown";
  }
}

TMeterOutcome Text(TqvmZetProtocol& zet, const std::string& text, const char* label) {
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  o.Log.Text = QvmUtils::Cp1251ToUtf8(text);
  o.Log.Lines.push_back(std::string(label) + " = " + *o.Log.Text);
  return o;
}

TMeterOutcome Read(TqvmZetProtocol& zet, const TMeterCommand& cmd) {
  std::vector<std::uint8_t> buf(cmd.Count);
  const auto addr16 = static_cast<std::uint16_t>(cmd.Address);
  switch (cmd.Area) {
    case TMeterArea::Cfg: zet.ReadCfg(addr16, buf, cmd.Count); break;
    case TMeterArea::Clock: zet.ReadRtc128(static_cast<std::uint8_t>(cmd.Address), buf, cmd.Count); break;
    case TMeterArea::Ram: zet.ReadRAM(addr16, buf, cmd.Count); break;
    case TMeterArea::Flash: zet.ReadDataFlash(cmd.Address, buf, cmd.Count); break;
  }
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  AddDump(o, buf);
  return o;
}

TMeterOutcome Write(TqvmZetProtocol& zet, const TMeterCommand& cmd) {
  std::vector<std::uint8_t> data = cmd.Data;
  const auto count = static_cast<std::uint8_t>(data.size());
  if (cmd.Area == TMeterArea::Clock)
    zet.WriteRtc128(static_cast<std::uint8_t>(cmd.Address), data, count);
  else
    zet.WriteCfg(static_cast<std::uint16_t>(cmd.Address), data, count);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  o.Log.Suppressed = !zet.EWrite();
  // The clock answers with the bytes it now holds.
  if (cmd.Area == TMeterArea::Clock && !o.Log.Suppressed) AddDump(o, data);
  return o;
}

TMeterOutcome SetClock(TqvmZetProtocol& zet) {
  // The time shown is the time written: the clock is held still meanwhile.
  const QvmClock::TLocalTime now = QvmClock::Now();
  {
    QvmClock::TFixedClock fixed(now);
    zet.SetDateTime();
  }
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  o.Log.Suppressed = !zet.EWrite();
  if (!o.Log.Suppressed) {
    o.Log.Lines.push_back("Clock = " + QvmClock::DateTimeText(now));
    o.Json.emplace_back("clock", JsonString(QvmClock::DateTimeText(now)));
  }
  return o;
}

TMeterOutcome Unlock(TqvmZetProtocol& zet) {
  const std::string text = zet.UnlockWrite();
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  if (text.empty()) {
    o.Log.Lines.push_back("Unlock: the reply carried no data byte");
    o.Json.emplace_back("unlock", "null");
  } else {
    o.Log.Lines.push_back("Unlock = " + text);
    o.Json.emplace_back("unlock", text);
  }
  return o;
}

TMeterOutcome Command(TqvmZetProtocol& zet, std::uint16_t code) {
  const std::uint8_t answer = zet.SendCmd(code);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  o.Log.Lines.push_back("Answer = " + std::to_string(answer));
  o.Json.emplace_back("answer", std::to_string(answer));
  return o;
}

TMeterOutcome Detect(TqvmZetProtocol& zet) {
  const std::uint32_t type = zet.DetectDevice();
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  o.Log.Lines.push_back("DeviceType = " + std::to_string(type) + " (" + ModelName(type) + ")");
  o.Json.emplace_back("device_type", std::to_string(type));
  o.Json.emplace_back("model", JsonString(ModelName(type)));
  return o;
}

TMeterOutcome Sfr(TqvmZetProtocol& zet) {
  TqvmZetProtocol::TSfrTek words{};
  zet.GetSfrTek(words);
  if (zet.LastError() != qvmErrOk) return Failure(zet);
  TMeterOutcome o = Success();
  std::string line = "SFR:";
  std::string json = "[";
  for (std::size_t k = 0; k < words.size(); ++k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " 0x%08X", static_cast<unsigned>(words[k]));
    line += buf;
    json += (k ? "," : "") + std::to_string(words[k]);
  }
  o.Log.Lines.push_back(line);
  o.Json.emplace_back("words", json + "]");
  return o;
}

}  // namespace

TMeterOutcome RunMeterCommand(TqvmZetProtocol& zet, std::uint8_t netAddr, const TMeterCommand& cmd) {
  // The component keeps its old address for one above 127: refuse instead.
  if (netAddr > kQvmMaxNetAddr) {
    TMeterOutcome o;
    o.Log.ErrorCode = qvmErrBadCount;
    o.Log.Lines = {"Failed", "ErrCode=" + std::to_string(qvmErrBadCount)};
    return o;
  }
  zet.SetNetAddr(netAddr);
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
  return {};
}

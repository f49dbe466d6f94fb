/*
 * Turns the words after "meter" into a TMeterCommand and refuses anything else with a TUsageError
 * that names the command and, where it helps, its usage. The kAreas table is shared by ParseArea
 * and MeterAreaName. For each area it gives the name, the highest address, whether it can be
 * written and how many bytes one write carries. Actions without arguments are looked up in a small
 * name table; read, write and cmd check their own word counts and arguments.
 */
#include "MeterCliArgs.h"

#include "CliWords.h"
#include "qvmZetProtocol.h"

namespace {

constexpr const char* kMeterUsage =
    "meter id|softver|read AREA ADDR COUNT|write AREA ADDR HEXBYTE...|unlock|set-clock|cmd CODE|detect|sfr";

// MaxWrite is 0 for areas that cannot be written, and MaxAddress caps ADDR for both read and
// write.
struct TAreaRow {
  TMeterArea Area;
  const char* Name;
  std::uint32_t MaxAddress;  // by the width of the area's addresses
  bool Writable;
  std::uint8_t MaxWrite;
};

constexpr TAreaRow kAreas[] = {
    {TMeterArea::Cfg, "cfg", 0xFFFF, true, TqvmZetProtocol::kMaxWriteCount},
    {TMeterArea::Clock, "clock", 0xFF, true, TqvmZetProtocol::kMaxClockWriteCount},
    {TMeterArea::Ram, "ram", 0xFFFF, false, 0},
    {TMeterArea::Flash, "flash", 0xFFFFFFFF, false, 0},
};

// The match is exact and case-sensitive, so "CFG" is refused as an unknown area.
const TAreaRow& ParseArea(const std::string& text, const std::string& command) {
  for (const TAreaRow& row : kAreas) {
    if (text == row.Name) return row;
  }
  throw TUsageError(command + ": unknown area '" + text + "' (cfg, clock, ram or flash)");
}

}  // namespace

// An area not found in kAreas gives an empty string.
const char* MeterAreaName(TMeterArea area) {
  for (const TAreaRow& row : kAreas) {
    if (row.Area == area) return row.Name;
  }
  return "";
}

TMeterCommand ParseMeterCommand(const std::vector<std::string>& cmd) {
  // "meter" alone is refused with the full usage.
  if (cmd.size() < 2) throw TUsageError("meter: missing arguments; usage: " + std::string(kMeterUsage));
  const std::string& action = cmd[1];
  const std::string command = "meter " + action;
  TMeterCommand m;
  struct {
    const char* Name;
    TMeterAction Action;
  } static constexpr kBare[] = {
      {"id", TMeterAction::Id},         {"softver", TMeterAction::SoftVer},
      {"unlock", TMeterAction::Unlock}, {"set-clock", TMeterAction::SetClock},
      {"detect", TMeterAction::Detect}, {"sfr", TMeterAction::Sfr},
  };
  // The bare actions take exactly two words, so "meter id x" is refused by ExpectCliArgCount.
  for (const auto& b : kBare) {
    if (action == b.Name) {
      ExpectCliArgCount(cmd.size(), 2, command, command);
      m.Action = b.Action;
      return m;
    }
  }
  if (action == "read") {
    const std::string usage = "meter read AREA ADDR COUNT";
    ExpectCliArgCount(cmd.size(), 5, command, usage);
    const TAreaRow& area = ParseArea(cmd[2], command);
    m.Action = TMeterAction::Read;
    m.Area = area.Area;
    // ADDR is bounded by the area, e.g. clock accepts 0 to 255 and flash the full 32 bits.
    m.Address = ParseCliNumber(cmd[3], 0, area.MaxAddress, "ADDR");
    // COUNT runs from 1 to kMaxReadCount, and the cast to a byte relies on that bound.
    m.Count = static_cast<std::uint8_t>(ParseCliNumber(cmd[4], 1, TqvmZetProtocol::kMaxReadCount, "COUNT"));
    return m;
  }
  if (action == "write") {
    const std::string usage = "meter write AREA ADDR HEXBYTE...";
    // At least one byte is required, and every word from the fourth on is parsed as a hex byte.
    if (cmd.size() < 5) throw TUsageError(command + ": missing arguments; usage: " + usage);
    const TAreaRow& area = ParseArea(cmd[2], command);
    // ram and flash can be read but are refused for writing.
    if (!area.Writable)
      throw TUsageError(command + ": the meter has no write command for " + area.Name + " (cfg or clock)");
    m.Action = TMeterAction::Write;
    m.Area = area.Area;
    m.Address = ParseCliNumber(cmd[3], 0, area.MaxAddress, "ADDR");
    m.Data = ParseCliHexBytes(cmd, 4, command);
    // Refuses more bytes than one write of this area carries, a limit that differs between cfg and
    // clock.
    if (m.Data.size() > area.MaxWrite)
      throw TUsageError(command + ": " + std::to_string(m.Data.size()) + " bytes are more than one " +
                        area.Name + " write carries (" + std::to_string(area.MaxWrite) + ")");
    return m;
  }
  if (action == "cmd") {
    ExpectCliArgCount(cmd.size(), 3, command, "meter cmd CODE");
    m.Action = TMeterAction::Cmd;
    // CODE may be any value from 0 to 0xFFFF.
    m.Code = static_cast<std::uint16_t>(ParseCliNumber(cmd[2], 0, 0xFFFF, "CODE"));
    return m;
  }
  throw TUsageError("meter: unknown action '" + action + "'; usage: " + kMeterUsage);
}

// The meter commands of modbus-test-cli ("meter ACTION ..."): what to do, on
// which memory area, at which address, with how many or which bytes. Checked
// against the protocol's limits before the port is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TMeterAction { Id, SoftVer, Read, Write, Unlock, SetClock, Cmd, Detect, Sfr };

// Memory areas as the commands name them: cfg (two-byte-address memory),
// clock (the real-time clock's memory), ram, flash (data flash).
enum class TMeterArea { Cfg, Clock, Ram, Flash };

struct TMeterCommand {
  TMeterAction Action = TMeterAction::Id;
  TMeterArea Area = TMeterArea::Cfg;
  std::uint32_t Address = 0;       // read, write: within the area's address width
  std::uint8_t Count = 0;          // read: 1..248
  std::vector<std::uint8_t> Data;  // write: 1..246 bytes (clock: 1..247)
  std::uint16_t Code = 0;          // cmd: the 16-bit command
};

// Attempts per request when --repeat is not given, as the window's meter has it.
inline constexpr std::uint8_t kMeterRepeatCount = 7;

// cmd holds "meter", the action and its arguments. Throws TUsageError.
TMeterCommand ParseMeterCommand(const std::vector<std::string>& cmd);

// "cfg", "clock", "ram", "flash".
const char* MeterAreaName(TMeterArea area);

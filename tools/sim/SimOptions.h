// The command line of modbus-test-sim: what it accepts, its usage text and
// its exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ComLineSettings.h"

// Exit statuses of the program.
inline constexpr int kSimExitUsage = 64;
inline constexpr int kSimExitData = 65;    // bad state file
inline constexpr int kSimExitOs = 71;      // pseudo-terminal or a TCP port could not be opened
inline constexpr int kSimExitCreate = 73;  // link, FIFO, log or state file could not be made
inline constexpr int kSimExitIo = 74;      // state could not be saved at the end

struct TSimOptions {
  enum TAction { Serve, ShowHelp, ShowVersion, ListProfiles };
  TAction Action = Serve;
  std::vector<std::pair<std::uint8_t, std::string>> Devices;  // address, profile
  std::vector<std::string> Faults;                            // "ADDR:FAULT[:N]" as given
  std::vector<std::string> Links;
  int Com = 0;  // 0: no port-map link
  std::uint32_t Baud = 0;  // 0: as the master sets it
  TComParity Parity = TComParity::None;
  std::uint8_t StopBits = 1;
  int TcpPort = -1;        // raw TCP server (-1: none; 0: a port the system picks)
  int ModbusTcpPort = -1;  // Modbus TCP server (-1: none; 0: a port the system picks)
  std::string Bind = "127.0.0.1";
  std::uint32_t TurnaroundMs = 5;
  double FrameGapMs = 0;  // 0: by the pace
  bool StrictFraming = false;
  bool Freeze = false;
  bool Verbose = false;
  std::string ControlPath, StatePath, LogPath;
};

// The arguments after the program name. False with the message in *why.
// Numbers are decimal or 0x hexadecimal (a leading 0 is decimal).
bool SimParseOptions(const std::vector<std::string>& args, TSimOptions* options, std::string* why);

const char* SimUsageText();
// One line a profile: name, a tab, its identification text in quotes.
std::string SimProfileList();

// Small instruments for the driver tests, answering on a scripted line: a
// Modbus register bank and a meter with its memory, RAM and reset commands.
// Each records what it was asked and can be told to stay silent.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedModbusLine.h"
#include "ScriptedZetLine.h"
#include "qvmZor360.h"

namespace QvmTestInstruments {

using Bytes = std::vector<std::uint8_t>;
using TReply = TScriptedComPortBackend::TReply;

// A master or driver on the test line at address 1, with the line's short timeouts.
inline void AttachToLine(TqvmCustomProtocol& master, TqvmComPort* port) {
  master.SetComPort(port);
  master.SetPacketTimeout(TScriptedLine::kPacketTimeoutMs);
  master.SetByteTimeout(TScriptedLine::kByteTimeoutMs);
  master.SetNetAddr(1);
}

inline Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}


// A function-3 reply carrying Data.
inline Bytes ReadReply(const Bytes& data) {
  return WithCrc(Cat({{0x01, 0x03, static_cast<std::uint8_t>(data.size())}, data}));
}
inline Bytes WriteReply(std::uint16_t start, std::uint16_t count) {
  return WithCrc(Cat({{0x01, 0x10}, U16(start), U16(count)}));
}
inline Bytes FloatBytes(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return Cat({U16(static_cast<std::uint16_t>(bits >> 16)), U16(static_cast<std::uint16_t>(bits))});
}

// Holding registers of one instrument at address 1: answers functions 3 and
// 16; requests that touch a register in Silent get no reply.
struct TRegisterBank {
  std::map<std::uint16_t, std::uint16_t> Regs;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Writes;  // start, count
  std::vector<std::uint16_t> Reads;                              // start
  std::set<std::uint16_t> Silent;

  std::optional<TReply> Answer(const Bytes& req) {
    if (req.size() < 8 || req[0] != 0x01) return std::nullopt;
    const std::uint16_t start = static_cast<std::uint16_t>(req[2] << 8 | req[3]);
    const std::uint16_t count = static_cast<std::uint16_t>(req[4] << 8 | req[5]);
    for (std::uint16_t k = 0; k < count; ++k)
      if (Silent.count(static_cast<std::uint16_t>(start + k))) return std::nullopt;
    if (req[1] == 0x03) {
      Reads.push_back(start);
      Bytes data;
      for (std::uint16_t k = 0; k < count; ++k) {
        const Bytes r = U16(Regs[static_cast<std::uint16_t>(start + k)]);
        data.insert(data.end(), r.begin(), r.end());
      }
      return TReply{ReadReply(data)};
    }
    if (req[1] == 0x10) {
      Writes.emplace_back(start, count);
      for (std::uint16_t k = 0; k < count; ++k)
        Regs[static_cast<std::uint16_t>(start + k)] = static_cast<std::uint16_t>(req[7 + 2 * k] << 8 | req[8 + 2 * k]);
      return TReply{WriteReply(start, count)};
    }
    return std::nullopt;
  }
  void SetFloat(std::uint16_t reg, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    Regs[reg] = static_cast<std::uint16_t>(bits >> 16);
    Regs[static_cast<std::uint16_t>(reg + 1)] = static_cast<std::uint16_t>(bits);
  }
  void SetU32(std::uint16_t reg, std::uint32_t v) {
    Regs[reg] = static_cast<std::uint16_t>(v >> 16);
    Regs[static_cast<std::uint16_t>(reg + 1)] = static_cast<std::uint16_t>(v);
  }
  float GetFloat(std::uint16_t reg) {
    return std::bit_cast<float>(std::uint32_t{Regs[reg]} << 16 | Regs[static_cast<std::uint16_t>(reg + 1)]);
  }
};

inline constexpr std::uint16_t kCmdId = 0x0000;
inline constexpr std::uint16_t kCmdRead = 0x0F01;
inline constexpr std::uint16_t kCmdClock = 0x0F02;
inline constexpr std::uint16_t kCmdWrite = 0x0F81;
inline constexpr std::uint16_t kCmdRam = 0x0C01;

// A meter at address 1: two-byte-address memory, RAM, clock memory, its
// identification text (when IdText is not empty) and the reset commands.
// Writes whose numbers are in SilentWrites (counted from 1) get no reply, and
// so do requests whose numbers are in SilentRequests (all kinds, from 1).
struct TMeter {
  std::array<std::uint8_t, 2048> Memory{};
  std::array<std::uint8_t, 256> Ram{};
  std::array<std::uint8_t, 256> Clock{};
  std::string IdText;  // code page 1251
  int RequestCount = 0;
  std::set<int> SilentRequests;
  struct TWrite {
    std::uint16_t Address;
    Bytes Data;
  };
  std::vector<TWrite> Writes;
  int ReadCount = 0;
  int WriteAttempts = 0;
  std::set<int> SilentWrites;
  std::vector<std::uint16_t> Commands;
  std::map<std::uint16_t, std::uint8_t> CommandAnswers;
  int SilentCommands = 0;  // the next this many commands get no reply
  std::optional<std::uint8_t> ShortRead;  // answer reads with this many bytes

  std::optional<TReply> Answer(const Bytes& req) {
    if (req.size() < 7 || req[0] != 0x55) return std::nullopt;
    if (SilentRequests.count(++RequestCount)) return std::nullopt;
    const std::uint16_t cmd = static_cast<std::uint16_t>(req[3] << 8 | req[4]);
    const Bytes data(req.begin() + 6, req.end() - 1);
    if (cmd == kCmdId && !IdText.empty()) return TReply{ZetReply(cmd, Bytes(IdText.begin(), IdText.end()))};
    if (cmd == kCmdClock) return TReply{ZetReply(cmd, Bytes(Clock.data() + data[0], Clock.data() + data[0] + data[1]))};
    if (cmd == kCmdRead || cmd == kCmdRam) {
      const std::uint16_t addr = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      const std::uint8_t count = ShortRead.value_or(data[2]);
      if (cmd == kCmdRead) ++ReadCount;
      const auto* mem = cmd == kCmdRead ? Memory.data() : Ram.data();
      return TReply{ZetReply(cmd, Bytes(mem + addr, mem + addr + count))};
    }
    if (cmd == kCmdWrite) {
      if (SilentWrites.count(++WriteAttempts)) return std::nullopt;
      const std::uint16_t addr = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      Writes.push_back({addr, Bytes(data.begin() + 2, data.end())});
      std::copy(data.begin() + 2, data.end(), Memory.begin() + addr);
      return TReply{ZetReply(cmd, {})};
    }
    Commands.push_back(cmd);
    if (SilentCommands > 0) {
      --SilentCommands;
      return std::nullopt;
    }
    return TReply{ZetReply(cmd, {CommandAnswers[cmd]})};
  }

  TqvmZor360::TTableImage Table() const {
    TqvmZor360::TTableImage t{};
    std::copy_n(Memory.begin() + 1504, t.size(), t.begin());
    return t;
  }
  void SetTable(const TqvmZor360::TTableImage& t) { std::copy(t.begin(), t.end(), Memory.begin() + 1504); }
  float Value(std::uint16_t addr) const {
    return std::bit_cast<float>(std::uint32_t{Memory[addr]} << 24 | std::uint32_t{Memory[addr + 1]} << 16 |
                                std::uint32_t{Memory[addr + 2]} << 8 | Memory[addr + 3]);
  }
  void SetValue(std::uint16_t addr, float v) {
    const Bytes b = FloatBytes(v);
    std::copy(b.begin(), b.end(), Memory.begin() + addr);
  }
};

// Sum of bytes 0..143 as 16 bits, inverted, written out here by hand.
inline std::uint16_t HandChecksum(const TqvmZor360::TTableImage& t) {
  unsigned sum = 0;
  for (int k = 0; k < 144; ++k) sum += t[k];
  return static_cast<std::uint16_t>(0xFFFF - (sum & 0xFFFF));
}


}  // namespace QvmTestInstruments

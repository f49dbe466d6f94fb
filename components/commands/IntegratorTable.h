// The integrator list of the window: 34 values an instrument keeps (energy,
// mass and volume totals, time counters, flow rates, temperatures,
// pressures), each with its holding registers, name and unit (UTF-8) and its
// kind. The kind alone decides how a row's registers are read and decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TIntegratorKind {
  // Two register pairs: the whole part as an unsigned 32-bit number in the
  // second pair, the fraction as a single in the first. Listed as "[float]".
  Total,
  // An unsigned 32-bit number. Listed as "[long]".
  Counter,
  // A single. Listed as "[float]".
  Reading,
};

struct TIntegratorRow {
  std::uint16_t Register;
  std::uint16_t SecondRegister;  // Total rows only, else 0
  const char* Name;
  const char* Unit;
  TIntegratorKind Kind;
};

inline constexpr int kIntegratorCount = 34;
extern const TIntegratorRow IntegratorTable[kIntegratorCount];

// "[float]" or "[long]".
const char* IntegratorKindText(TIntegratorKind kind);
// The list text of a row: "432 (Q1) [float]"; empty outside the list.
std::string IntegratorListText(int row);
// The row named Name, letter case ignored; a Latin T also stands for the
// Cyrillic Т of "Т1" and "Т2". -1 when no row has that name.
int FindIntegratorRow(std::string_view name);

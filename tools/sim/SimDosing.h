// The dosing controller of a simulated Modbus instrument: a dose set in
// tenths of a litre, run down at a fixed rate, with start, pause, stop and
// reset commands written to its registers.
#pragma once

#include <cstdint>
#include <optional>

// Dosing controller states as the state register reads them.
enum : std::uint16_t { kSimDoseStopped = 0, kSimDoseRunning = 1, kSimDosePaused = 2, kSimDoseError = 3 };

class TSimDosing {
 public:
  // The controller's registers: the dose (plain memory, read at each start),
  // then the run-time registers, which act on the controller.
  static constexpr std::uint16_t kRegDose = 2201, kRegState = 2202, kRegReset = 2203, kRegRemaining = 2204,
                                 kRegDone = 2205;
  static bool IsRunTime(std::uint16_t reg) { return reg >= kRegState && reg <= kRegDone; }

  // A run-time register as read; nothing for other registers.
  std::optional<std::uint16_t> Read(std::uint16_t reg) const;
  // The Modbus exception code a write of Value to a run-time register draws
  // (0: accepted; 2: read-only; 3: a value the register refuses). No change.
  std::uint8_t Check(std::uint16_t reg, std::uint16_t value) const;
  // Carries out an accepted write. Dose: the dose register's value.
  void Apply(std::uint16_t reg, std::uint16_t value, std::uint16_t dose);
  // Runs the dose on by this many seconds.
  void Advance(double seconds);

  std::uint16_t State() const { return FState; }
  // Puts the controller into an error state (3 and above); false for 0..2.
  bool ForceError(std::uint16_t code);
  // Tenths of a litre a second (default 10).
  void SetRate(std::uint32_t tenthsPerSecond) { FRate = tenthsPerSecond; }

 private:
  std::uint16_t FState = kSimDoseStopped;
  double FRemaining = 0;
  double FDone = 0;
  std::uint32_t FRate = 10;
};

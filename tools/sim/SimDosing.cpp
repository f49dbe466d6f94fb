/*
 * Implements the dosing controller's run-time registers: Read reports the state and the rounded
 * remaining and done quantities, Check judges a write without changing anything, Apply carries it
 * out, and Advance runs a running dose down at FRate. Apply does not vet values itself, so a write
 * goes through Check first; for the state register any value but 1 or 2 stops the dose.
 */
#include "SimDosing.h"

#include <algorithm>
#include <cmath>

std::optional<std::uint16_t> TSimDosing::Read(std::uint16_t reg) const {
  switch (reg) {
    case kRegState: return FState;
    case kRegReset: return 0;
    // Whole units, rounded up; the model clock's rounding error (far below a
    // unit) does not make a unit more.
    case kRegRemaining: return static_cast<std::uint16_t>(std::min(65535.0, std::ceil(FRemaining - 1e-9)));
    // Done rounds down, and the tolerance lets an accumulated 4.9999999999 read as 5.
    case kRegDone: return static_cast<std::uint16_t>(std::min(65535.0, std::floor(FDone + 1e-9)));
    default: return std::nullopt;
  }
}

std::uint8_t TSimDosing::Check(std::uint16_t reg, std::uint16_t value) const {
  switch (reg) {
    case kRegRemaining:
    case kRegDone: return 2;
    // A reset accepts 0, which changes nothing, and 1, which clears everything, including an error
    // state.
    case kRegReset: return value > 1 ? 3 : 0;
    case kRegState: return value > 2 ? 3 : 0;
    default: return 0;
  }
}

void TSimDosing::Apply(std::uint16_t reg, std::uint16_t value, std::uint16_t dose) {
  if (reg == kRegReset) {
    if (value == 1) {
      FState = kSimDoseStopped;
      FRemaining = 0;
      FDone = 0;
    }
    return;
  }
  if (reg != kRegState || FState > kSimDosePaused) return;  // only a reset leaves the error state
  switch (value) {
    case 1:
      if (FState == kSimDosePaused) {
        FState = kSimDoseRunning;
      } else if (FState == kSimDoseStopped) {
        // A start from stopped loads the dose register's value; a dose of 0 leaves the controller
        // stopped.
        FRemaining = dose;
        FDone = 0;
        FState = FRemaining > 0 ? kSimDoseRunning : kSimDoseStopped;
      }
      break;
    case 2:
      if (FState == kSimDoseRunning) FState = kSimDosePaused;
      break;
    default:
      FState = kSimDoseStopped;
      FRemaining = 0;
      break;
  }
}

void TSimDosing::Advance(double seconds) {
  if (FState != kSimDoseRunning || !(seconds > 0)) return;
  const double step = FRate * seconds;
  // The last step is capped at what remains: rate 10, remaining 15, 2 seconds gives step 20, so
  // done grows by 15 and the dose stops.
  if (step >= FRemaining) {
    FDone += FRemaining;
    FRemaining = 0;
    FState = kSimDoseStopped;
  } else {
    FRemaining -= step;
    FDone += step;
  }
}

bool TSimDosing::ForceError(std::uint16_t code) {
  // 0..2 are the ordinary states, not errors.
  if (code <= kSimDosePaused) return false;
  FState = code;
  return true;
}

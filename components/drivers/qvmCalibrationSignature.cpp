/*
 * Keeps the signature text and builds its record. Assign stores the first eight characters and
 * reports whether writing is allowed; Record copies them into a zeroed 16-byte array and then adds
 * the clock's date and time as BCD.
 */
#include "qvmCalibrationSignature.h"

#include <algorithm>

#include "QvmClock.h"
#include "QvmUtils.h"

namespace {

// Characters 5 to 8 (from 1) that switch writing off.
constexpr std::string_view kNoWriteTail = "0000";
constexpr std::size_t kTailPos = 4;
// Record layout: the characters, two zero bytes, six BCD fields.
constexpr std::size_t kDatePos = 10;

// Clamped into 0..255 first, so that the narrowing cast to a byte cannot wrap a negative or large
// value.
std::uint8_t Bcd(int value) { return QvmUtils::ByteToBcd(static_cast<std::uint8_t>(std::clamp(value, 0, 255))); }

}  // namespace

std::optional<bool> TqvmCalibrationSignature::Assign(std::string_view Text) {
  FSet = true;
  if (Text.size() < kLength) {
    FText.clear();
    return std::nullopt;
  }
  FText.assign(Text.substr(0, kLength));
  return FText.substr(kTailPos) != kNoWriteTail;
}

TqvmCalibrationSignature::TRecord TqvmCalibrationSignature::Record() const {
  TRecord r{};
  std::copy_n(FText.begin(), std::min(FText.size(), kLength), r.begin());
  const QvmClock::TLocalTime now = QvmClock::Now();
  const int fields[] = {now.Year % 100, now.Month, now.Day, now.Hour, now.Minute, now.Second};
  for (std::size_t k = 0; k < std::size(fields); ++k) r[kDatePos + k] = Bcd(fields[k]);
  return r;
}

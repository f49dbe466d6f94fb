// Calibration coefficients as both instrument families keep them: two flow
// channels, each with a K and an Obr table of ten values addressed by index
// 0..9. Indexes 0 and 1 are the same values in both tables; indexes 2..9 are
// each table's own. The factory values of indexes 2..9 are the same in both
// families and both tables.
#pragma once

#include <array>
#include <cstdint>

namespace QvmCoefficients {

enum class TTable { K, Obr };

inline constexpr std::uint8_t kChannelCount = 2;  // channels 1 and 2
inline constexpr std::uint8_t kIndexCount = 10;   // indexes 0..9
// First index that each table has for itself.
inline constexpr std::uint8_t kFirstOwnIndex = 2;
// Distinct values of one channel: 0, 1, Obr 2..9, K 2..9.
inline constexpr std::uint8_t kValuesPerChannel = kFirstOwnIndex + 2 * (kIndexCount - kFirstOwnIndex);

constexpr bool ValidChannel(std::uint8_t Channel) { return Channel >= 1 && Channel <= kChannelCount; }
constexpr bool ValidIndex(std::uint8_t Index) { return Index < kIndexCount; }

// Factory values of indexes 2..9 (element 0 is index 2).
inline constexpr std::array<float, kIndexCount - kFirstOwnIndex> kFactoryOwnValues = {
    0.001f, 0.0025f, 0.005f, 0.01f, 0.02f, 0.04f, 0.1f, 0.5f};

}  // namespace QvmCoefficients

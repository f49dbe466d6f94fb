// The language of a text the user reads. The window speaks Russian; the
// command-line tool keeps English (its conventions, and scripts that read
// it). A text shown in both keeps its two wordings side by side in one place,
// picked with QvmSay.
#pragma once

#include <cstdint>
#include <string>

enum class TqvmLanguage : std::uint8_t { English, Russian };

inline std::string QvmSay(TqvmLanguage Language, std::string English, std::string Russian) {
  return Language == TqvmLanguage::Russian ? std::move(Russian) : std::move(English);
}

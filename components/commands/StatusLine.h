// A message for the window's status line: its text (UTF-8) and its kind,
// which the window shows in its colour (progress black, failure red, success
// green, notice blue).
#pragma once

#include <functional>
#include <string>

enum class TStatusKind { Progress, Failure, Success, Notice };

struct TStatusLine {
  std::string Text;
  TStatusKind Kind = TStatusKind::Progress;
};

// Progress told while a command runs (called on the thread that runs it).
using TProgress = std::function<void(const TStatusLine&)>;

// Texts of the meter-protocol commands shared by more than one of them.
inline constexpr const char* kStatusReading = "Чтение данных ...";
inline constexpr const char* kStatusReadOk = "Данные прочитаны успешно";
inline constexpr const char* kStatusTimeout = "Тайм-аут при чтении данных";

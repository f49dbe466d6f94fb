// The traffic monitor "Монитор обмена" of the Win32 window: a top-level
// window of its own with every line the form logic gives it (the last
// kMaxLines), a save button and a clear button. F12 or Esc in it hides it; it
// goes on collecting while hidden.
#pragma once

#include <windows.h>

#include <deque>
#include <string>

class TWin32TrafficMonitor {
 public:
  static constexpr std::size_t kMaxLines = 5000;

  // Makes the (hidden) window with Font for its buttons.
  bool Create(HINSTANCE Instance, HFONT Font, int Dpi);
  void Destroy();
  HWND Handle() const { return FWindow; }

  void AddLine(const std::string& Utf8Line);
  // Shows it or hides it. The first time it opens beside Owner, or over
  // Owner's DataLog alone where the screen has no room beside it.
  void Toggle(HWND Owner, HWND DataLog);
  // Hides it when Message is its F12 or Esc; true then.
  bool TakeKey(const MSG& Message);

 private:
  static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L);
  void Layout();
  void Save();
  void Clear();
  void ShowLines();

  HWND FWindow = nullptr;
  HWND FLog = nullptr;
  HWND FSave = nullptr;
  HWND FClear = nullptr;
  HFONT FMono = nullptr;
  int FDpi = 96;
  bool FPlaced = false;
  std::deque<std::wstring> FLines;
};

// The system's font configuration is read once per process, by the first
// text that is measured: on a desktop with many configuration files that is
// most of the time the window takes to build. TFontConfigWarmup reads it on
// a thread of its own while the application object connects to the display,
// so that the window finds it ready. Where the window does not use
// fontconfig (Windows) it does nothing.
#pragma once

#include <thread>

class TFontConfigWarmup {
 public:
  // Starts the reading; call before the application object is made.
  TFontConfigWarmup();
  // Waits for it to end: before anything measures text.
  void Wait();
  ~TFontConfigWarmup();

  TFontConfigWarmup(const TFontConfigWarmup&) = delete;
  TFontConfigWarmup& operator=(const TFontConfigWarmup&) = delete;

 private:
  std::thread FThread;
};

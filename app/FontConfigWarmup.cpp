#include "FontConfigWarmup.h"

#if defined(QVM_HAVE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

TFontConfigWarmup::TFontConfigWarmup() {
#if defined(QVM_HAVE_FONTCONFIG)
  // The configuration becomes the process's current one, which the toolkit's
  // font database then takes as it is (fontconfig makes it once, whichever
  // thread comes first).
  FThread = std::thread([] { FcInit(); });
#endif
}

void TFontConfigWarmup::Wait() {
  if (FThread.joinable()) FThread.join();
}

TFontConfigWarmup::~TFontConfigWarmup() { Wait(); }

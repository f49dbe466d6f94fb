// The window's start against a bare Qt window: one run makes the application
// object and either the program's main window or an empty QWidget of the same
// size, shows it, and prints the steady clock (CLOCK_MONOTONIC, ns) at four
// points: main entered, the application object made, the window built, and
// the first paint done and flushed; then it quits. bench/window_start.sh runs
// both in turn and prints the figures from the start of each process.
//   window_start_bench bare|window
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "FontConfigWarmup.h"
#include "ToolkitWarmup.h"
#include "zor_id_main.h"

namespace {

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Notes the first paint of the top-level window; the time is taken once the
// paint cycle it belongs to (every child, then the flush) has ended.
class TFirstPaint : public QObject {
 public:
  TFirstPaint(QWidget* window, long long entered, long long made, long long built)
      : FWindow(window), FEntered(entered), FMade(made), FBuilt(built) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!FSeen && watched == FWindow && event->type() == QEvent::Paint) {
      FSeen = true;
      QTimer::singleShot(0, [this] {
        std::printf("%lld %lld %lld %lld\n", FEntered, FMade, FBuilt, MonotonicNs());
        std::fflush(stdout);
        QApplication::quit();
      });
    }
    return false;
  }

 private:
  QWidget* FWindow;
  long long FEntered, FMade, FBuilt;
  bool FSeen = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  const long long entered = MonotonicNs();
  const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
  // The program's own start: the font configuration read beside the
  // application object (the bare window reads none before its first paint),
  // the session bus and the image decoders beside the window's building.
  std::optional<TFontConfigWarmup> fonts;
  if (!bare) fonts.emplace();
  QApplication app(argc, argv);
  const long long made = MonotonicNs();
  std::optional<TToolkitWarmup> toolkit;
  if (!bare) toolkit.emplace();
  QWidget* window = nullptr;
  if (bare) {
    window = new QWidget;
    window->setFixedSize(770, 414);
  } else {
    fonts->Wait();
    window = new TIDMainFrm;
  }
  TFirstPaint first(window, entered, made, MonotonicNs());
  window->installEventFilter(&first);
  window->show();
  const int status = QApplication::exec();
  delete window;
  return status;
}

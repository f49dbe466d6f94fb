// Program entry: the application object, the one main window, the message loop.
#include <QApplication>

#include "zor_id_main.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("modbus-test"));
  TIDMainFrm window;
  window.show();
  return QApplication::exec();
}

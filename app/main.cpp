// Program entry: the command line's --help and --version, then the
// application object, the one main window, the message loop.
#include <QApplication>
#include <QDirIterator>
#include <QIcon>
#include <iostream>

#include "FontConfigWarmup.h"
#include "ProgramOptions.h"
#include "QvmVersion.h"
#include "RuntimeFolder.h"
#include "ToolkitWarmup.h"
#include "zor_id_main.h"

int main(int argc, char* argv[]) {
  if (const auto status = HandleProgramOptions(argc, argv, std::cout)) return *status;
  PrepareRuntimeFolder();
  TFontConfigWarmup fonts;
  QApplication app(argc, argv);
  TToolkitWarmup toolkit;
  QApplication::setApplicationName(QStringLiteral("modbus-test"));
  QApplication::setApplicationVersion(QString::fromLatin1(kQvmVersion));
  // Ties the window to modbus-test.desktop (its name and icon in the task bar).
  QGuiApplication::setDesktopFileName(QStringLiteral("modbus-test"));
  QIcon icon;
  for (QDirIterator it(QStringLiteral(":/icons"), {QStringLiteral("modbus-test.png")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();)
    icon.addFile(it.next());
  QApplication::setWindowIcon(icon);
  fonts.Wait();
  TIDMainFrm window;
  window.show();
  return QApplication::exec();
}

// Helpers of the window tests: a private settings folder and port map per
// test, a window built with a recorded status line and error box, and the data
// log as lines.
#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QList>
#include <QLocale>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>
#include <utility>

#include "TempPortMap.h"
#include "zor_id_main.h"

struct TStatusEntry {
  QString Text;
  QColor Colour;
  bool operator==(const TStatusEntry& other) const { return Text == other.Text && Colour == other.Colour; }
};

inline char* toString(const TStatusEntry& e) {
  return QTest::toString(QStringLiteral("%1 [%2]").arg(e.Text, e.Colour.name()));
}

// One window with its own settings file and port map folder
// (XDG_CONFIG_HOME points into the temporary folder while the harness lives).
class TWindowHarness {
 public:
  explicit TWindowHarness(std::unique_ptr<TComPortBackend> backend = nullptr) { Build(std::move(backend)); }

  explicit TWindowHarness(const QString& settingsText, std::unique_ptr<TComPortBackend> backend = nullptr) {
    WriteSettings(settingsText);
    Build(std::move(backend));
  }

  ~TWindowHarness() { Window.reset(); }

  // The harness's folder, a file in it and the settings file.
  QString DirPath() const { return QString::fromStdString(Ports.Dir()); }
  QString FilePath(const QString& name) const { return QString::fromStdString(Ports.File(name.toStdString())); }
  QString SettingsPath() const { return FilePath(QStringLiteral("modbus-test.ini")); }

  void WriteSettings(const QString& text) {
    QFile f(SettingsPath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
  }
  QString ReadSettings() const {
    QFile f(SettingsPath());
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
  }

  // A port map entry COMn -> target (which need not exist).
  bool MapPort(int com, const QString& target) const { return Ports.Map(com, target.toStdString()); }

  QStringList Log() const { return Window->MDebug->toPlainText().split(QLatin1Char('\n')); }

  // Status texts from the given entry on.
  QList<TStatusEntry> StatusFrom(qsizetype first) const { return Status.mid(first); }

  // Builds a window as the program does, on this harness's settings.
  void Build(std::unique_ptr<TComPortBackend> backend = nullptr) {
    qputenv("XDG_CONFIG_HOME", DirPath().toUtf8());
    TMainFrmOptions options;
    options.SettingsPath = SettingsFile.isEmpty() ? SettingsPath() : SettingsFile;
    if (!UseMessageBox) {
      options.ErrorReporter = [this](const QString& title, const QString& text) { Errors << title + "|" + text; };
    }
    options.StatusObserver = [this](const QString& text, const QColor& colour) { Status.append({text, colour}); };
    options.PortBackend = std::move(backend);
    Status.clear();
    Window.reset();
    Window = std::make_unique<TIDMainFrm>(std::move(options));
  }

  TTempPortMap Ports;
  QString SettingsFile;  // the window's settings file when not SettingsPath()
  std::unique_ptr<TIDMainFrm> Window;
  QList<TStatusEntry> Status;
  QStringList Errors;
  bool UseMessageBox = false;  // errors go to the window's own message box
};

// Under a comma locale for the duration of a test.
class TCommaLocale {
 public:
  TCommaLocale() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
  ~TCommaLocale() { QLocale::setDefault(QLocale::c()); }
};

// Screenshot tour of the window (run by hand, not a test): the window on a
// simulated instrument linked as COM5, each visible command clicked in turn
// and the window saved as a PNG after each, plus one picture with the hidden
// dosing group shown and one after a double-click on the status line (the
// calibration stamp of a DAL meter).
//   qvm_app_screenshot_tour OUTDIR         (under Xvfb: xvfb-run -a ... OUTDIR)
//   qvm_app_screenshot_tour --guide OUTDIR the user guide's two pictures,
//                                          window.png and traffic-monitor.png
//                                          (scripts/screenshots.sh)
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <string_view>

#include "SimLine.h"
#include "TempPortMap.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"
#include "zor_id_main.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const bool guide = argc == 3 && std::string_view(argv[1]) == "--guide";
  if (argc != 2 && !guide) {
    std::fprintf(stderr, "usage: %s [--guide] OUTDIR\n", argv[0]);
    return 64;
  }
  const QDir out(QString::fromLocal8Bit(argv[argc - 1]));
  QDir().mkpath(out.path());
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));

  const TTempPortMap ports;
  const QString ini = QString::fromStdString(ports.File("modbus-test.ini"));
  {
    QFile f(ini);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write("[Signature]\nPort=5\nBaud=2\nNetAddr=1\n");
  }
  TSimLine sim;
  sim.AddDevice(1, "dal1538");
  sim.Freeze(true);
  sim.Modbus(1)->SetIdText("DAL-15.38 v2.1 ДАЛ");
  sim.Modbus(1)->SetBytes(100, {0x40, 0x49, 0x0F, 0xDB, 0x00, 0x01, 0x00, 0x02, 0x12, 0x34});
  sim.Modbus(1)->SetBytes(384, {0x3F, 0, 0, 0});
  sim.Modbus(1)->SetBytes(396, {0, 0, 0, 0x0C});
  std::array<std::uint8_t, 128> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  sim.Modbus(1)->SetArchiveBlock(3, block);
  sim.Modbus(1)->SetBytes(2201, {0x00, 0x7B});
  // A DAL meter at 2 with a calibration stamp, for the double-click on the status line.
  sim.AddDevice(2, "dal33b");
  sim.Meter(2)->Write(TSimMeterArea::Cfg, 1496, {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD});
  if (!sim.Start() || !sim.LinkAsCom(5)) {
    std::fprintf(stderr, "simulator: %s\n", sim.LastError().c_str());
    return 1;
  }

  QElapsedTimer clock;
  clock.start();
  TMainFrmOptions options;
  options.SettingsPath = ini;
  TIDMainFrm w(std::move(options));
  std::printf("window built and started in %lld ms\n", static_cast<long long>(clock.elapsed()));
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 1;
  // Each command from the click to the enabled buttons, on the simulated line at 57600 baud.
  const auto click = [&](QPushButton* button, const char* what) {
    QElapsedTimer t;
    t.start();
    button->click();
    std::printf("%-28s %4lld ms\n", what, static_cast<long long>(t.elapsed()));
  };
  const auto shoot = [&](const char* name) {
    QTest::qWait(100);
    w.grab().save(out.filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
  };
  if (guide) {
    // As a user meets it: identification, an integrator, a register read as
    // numbers; then the monitor, after a read at an address where nothing answers.
    click(w.Button2, "identification");
    w.CBInt->setCurrentIndex(12);
    click(w.Button4, "integrator (two reads)");
    w.FEStart->SetValue(100);
    w.FENumReg->SetValue(2);
    w.CBLong->setChecked(true);
    w.CBFloat->setChecked(true);
    click(w.Button3, "register read (2)");
    shoot("window");
    w.SENetAddr->SetPosition(9);
    click(w.Button3, "silent address");
    QTest::keyClick(&w, Qt::Key_F12);
    TTrafficMonitor* monitor = w.Monitor();
    if (!QTest::qWaitForWindowExposed(monitor)) return 1;
    QTest::qWait(100);
    monitor->grab().save(out.filePath(QStringLiteral("traffic-monitor.png")));
    w.close();
    return 0;
  }
  shoot("0-start");
  click(w.Button2, "identification");
  shoot("1-identification");
  w.FEStart->SetValue(100);
  w.FENumReg->SetValue(5);
  w.CBLong->setChecked(true);
  w.CBFloat->setChecked(true);
  click(w.Button3, "register read (5)");
  shoot("2-registers");
  w.CBInt->setCurrentIndex(12);
  click(w.Button4, "integrator (two reads)");
  shoot("3-integrator");
  w.FEArc->SetValue(3);
  click(w.Button5, "archive block");
  shoot("4-archive");
  w.CBPort->setCurrentIndex(2);  // COM3: nothing there
  click(w.Button3, "port that does not open");
  shoot("5-port-does-not-open");
  w.CBPort->setCurrentIndex(4);
  w.GroupBox8->show();
  click(w.Button6, "dose read");
  click(w.Button12, "dosing state");
  shoot("6-dosing-group-shown");
  w.GroupBox8->hide();
  w.SENetAddr->SetPosition(2);
  {
    QElapsedTimer t;
    t.start();
    QTest::mouseDClick(w.LStatus, Qt::LeftButton);
    std::printf("%-28s %4lld ms\n", "stamp (double-click)", static_cast<long long>(t.elapsed()));
  }
  shoot("7-stamp");
  w.close();
  return 0;
}

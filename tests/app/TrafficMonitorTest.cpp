// The traffic monitor: F12 opens and closes it beside an unchanged main
// window; the lines of the window's exchanges byte-exact through the scripted
// line (a good read, a timeout, a bad CRC, an exception, the meter driver's
// traffic, a port that does not open); the bound on its lines, following new
// lines, saving and clearing.
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <vector>

#include "AppTestSupport.h"
#include "QvmClock.h"
#include "QvmPortOpenFailure.h"
#include "QvmText.h"
#include "ScriptedComPortBackend.h"
#include "ScriptedZetLine.h"
#include "TestFrames.h"
#include "TrafficMonitor.h"
#include "controls/FloatSpinEdit.h"

using TBytes = std::vector<std::uint8_t>;
using TReplies = QList<TBytes>;
Q_DECLARE_METATYPE(TReplies)

class TrafficMonitorTest : public QObject {
  Q_OBJECT
 private slots:
  void looksAndKeys();
  void f12OpensAndCloses();
  void registerReadLines_data();
  void registerReadLines();
  void meterDriverFeedsIt();
  void portThatDoesNotOpen();
  void keepsTheLastLines();
  void followsUnlessScrolledBack();
  void savesAndClears();
};

namespace {

const QvmClock::TLocalTime kTime{2026, 12, 17, 4, 10, 15, 2, 127};
const QString kAt = QStringLiteral("10:15:02.127 ");

// A window on COM5 at address 1 over a scripted line, with short timeouts.
struct TScriptedWindow {
  explicit TScriptedWindow(std::unique_ptr<TScriptedComPortBackend> backend =
                               std::make_unique<TScriptedComPortBackend>())
      : Line(backend->State()), H(QStringLiteral("[Signature]\nPort=5\nBaud=2\nNetAddr=1\n"), std::move(backend)) {
    F.Dal1538.SetPacketTimeout(50);
    F.Dal1538.SetByteTimeout(20);
  }
  QStringList MonitorLines() {
    QCoreApplication::processEvents();  // lines posted from the worker thread
    return F.Monitor()->Lines();
  }

  std::shared_ptr<TScriptedComPortBackend::TState> Line;
  TWindowHarness H;
  TIDMainFrm& F = *H.Window;
  QvmClock::TFixedClock Clock{kTime};
};

QString Hex(const TBytes& b) { return QString::fromStdString(QvmText::HexWords(b)); }

}  // namespace

void TrafficMonitorTest::looksAndKeys() {
  TTrafficMonitor m;
  QCOMPARE(m.windowTitle(), QStringLiteral("Монитор обмена"));
  QCOMPARE(m.BSave->text(), QStringLiteral("Сохранить…"));
  QCOMPARE(m.BClear->text(), QStringLiteral("Очистить"));
  QVERIFY(m.MLog->isReadOnly());
  // One attempt a line, however long: the view scrolls sideways instead.
  QCOMPARE(m.MLog->lineWrapMode(), QPlainTextEdit::NoWrap);
  // Monospace: narrow and wide letters take the same room.
  const QFontMetrics metrics(m.MLog->font());
  QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
  QVERIFY(m.isWindow());
  QVERIFY(!m.testAttribute(Qt::WA_QuitOnClose));
  QVERIFY(m.Lines().isEmpty());
}

void TrafficMonitorTest::f12OpensAndCloses() {
  TScriptedWindow w;
  TIDMainFrm& f = w.F;
  const QSize size = f.size();
  const auto children = f.findChildren<QWidget*>().size();
  TTrafficMonitor* m = f.Monitor();
  QVERIFY(m != nullptr);
  QVERIFY(!m->isVisible());
  QTest::keyClick(f.Edit1, Qt::Key_F12);
  QVERIFY(m->isVisible());
  QVERIFY(m->isWindow());
  // In the monitor, F12 closes it again, and so does Esc (which leaves the
  // main window open).
  QTest::keyClick(m->MLog, Qt::Key_F12);
  QVERIFY(!m->isVisible());
  QTest::keyClick(f.Button3, Qt::Key_F12);
  QVERIFY(m->isVisible());
  QTest::keyClick(m->BClear, Qt::Key_Escape);
  QVERIFY(!m->isVisible());
  QCOMPARE(f.Button1->isEnabled(), true);
  QTest::keyClick(f.MDebug, Qt::Key_F12);
  QVERIFY(m->isVisible());
  QTest::keyClick(f.MDebug, Qt::Key_F12);
  QVERIFY(!m->isVisible());
  // The main window is as it was: no control added, the same size.
  QCOMPARE(f.size(), size);
  QCOMPARE(f.findChildren<QWidget*>().size(), children);
  // Closing the main window closes the monitor with it.
  QTest::keyClick(f.Edit1, Qt::Key_F12);
  QVERIFY(m->isVisible());
  f.close();
  QVERIFY(!m->isVisible());
}

void TrafficMonitorTest::registerReadLines_data() {
  QTest::addColumn<TReplies>("replies");
  QTest::addColumn<QStringList>("lines");
  const QString request = QStringLiteral("> 01 03 00 00 00 01 84 0A");
  QTest::newRow("good read") << TReplies{WithCrc({1, 3, 2, 0, 7})}
                             << QStringList{"#1/3 " + request, "#1/3 < [OK] 01 03 02 00 07 F9 86"};
  QTest::newRow("timeout") << TReplies{}
                           << QStringList{"#1/3 " + request, "#1/3 < [тайм-аут: нет ответа за 50 мс] (нет)",
                                          "#2/3 " + request, "#2/3 < [тайм-аут: нет ответа за 50 мс] (нет)",
                                          "#3/3 " + request, "#3/3 < [тайм-аут: нет ответа за 50 мс] (нет)"};
  QTest::newRow("bad CRC, then good")
      << TReplies{{1, 3, 2, 0, 7, 0xF9, 0x87}, WithCrc({1, 3, 2, 0, 7})}
      << QStringList{"#1/3 " + request, "#1/3 < [неверная CRC] 01 03 02 00 07 F9 87", "#2/3 " + request,
                     "#2/3 < [OK] 01 03 02 00 07 F9 86"};
  QTest::newRow("exception") << TReplies{WithCrc({1, 0x83, 2})}
                             << QStringList{"#1/3 " + request,
                                            "#1/3 < [исключение 02 ILLEGAL DATA ADDRESS] 01 83 02 C0 F1"};
  QTest::newRow("reply cut short")
      << TReplies{{1, 3, 2, 0}, WithCrc({1, 3, 2, 0, 7})}
      << QStringList{"#1/3 " + request, "#1/3 < [тайм-аут: ответ оборван, нет следующего байта за 20 мс] 01 03 02 00",
                     "#2/3 " + request, "#2/3 < [OK] 01 03 02 00 07 F9 86"};
}

void TrafficMonitorTest::registerReadLines() {
  QFETCH(TReplies, replies);
  QFETCH(QStringList, lines);
  TScriptedWindow w;
  for (const TBytes& r : replies) w.Line->Queue.push_back({r, 0, 0});
  w.F.FEStart->SetValue(0);
  w.F.FENumReg->SetValue(1);
  w.F.Button3->click();
  QStringList want;
  for (const QString& l : lines) want << kAt + l;
  QCOMPARE(w.MonitorLines(), want);
  // The next command's lines follow.
  w.Line->Queue.push_back({WithCrc({1, 3, 2, 0, 7}), 0, 0});
  w.F.Button3->click();
  QCOMPARE(w.MonitorLines().size(), want.size() + 2);
  QCOMPARE(w.MonitorLines().last(), kAt + "#1/3 < [OK] 01 03 02 00 07 F9 86");
}

// The meter protocol's driver reports its attempts to the same monitor.
void TrafficMonitorTest::meterDriverFeedsIt() {
  TScriptedWindow w;
  TIDMainFrm& f = w.F;
  const TBytes reply = ZetReply(0x0000, {'Z', 'O', 'R'});
  w.Line->Queue.push_back({{}, 0, 0});
  w.Line->Queue.push_back({reply, 0, 0});
  f.Zor360.SetNetAddr(1);
  f.Zor360.SetPacketTimeout(50);
  QVERIFY(f.OpenSelectedPort());
  std::string id;
  QVERIFY(f.RunOffGuiThread([&] { id = f.Zor360.GetDevID(); }));
  f.CloseSelectedPort();
  QCOMPARE(id, std::string("ZOR"));
  const QString request = QStringLiteral("> 55 01 FE 00 00 00 AB");
  QCOMPARE(w.MonitorLines(), (QStringList{kAt + "#1/7 " + request, kAt + "#1/7 < [тайм-аут: нет ответа за 50 мс] (нет)",
                                          kAt + "#2/7 " + request, kAt + "#2/7 < [OK] " + Hex(reply)}));
}

void TrafficMonitorTest::portThatDoesNotOpen() {
  auto backend = std::make_unique<TScriptedComPortBackend>();
  backend->State()->OpenFails = true;
  backend->State()->OsError = "No such file or directory";
  TScriptedWindow w(std::move(backend));
  w.F.Button2->click();
  const QString text = QString::fromStdString(
      QvmPortOpenFailureText("COM5", "scripted:COM5", "No such file or directory", TqvmLanguage::Russian));
  QCOMPARE(w.MonitorLines(), QStringList{kAt + text});
  QVERIFY(text.contains(QStringLiteral("scripted:COM5")));
  // The stamp (a double-click on the status line) says nothing of its own
  // then; the monitor still does.
  w.F.LStatusDblClick();
  QCOMPARE(w.MonitorLines(), (QStringList{kAt + text, kAt + text}));
}

void TrafficMonitorTest::keepsTheLastLines() {
  TTrafficMonitor m;
  const int extra = 25;
  for (int k = 0; k < TTrafficMonitor::kMaxLines + extra; ++k) m.AddLine(QStringLiteral("line %1").arg(k));
  const QStringList lines = m.Lines();
  QCOMPARE(lines.size(), TTrafficMonitor::kMaxLines);
  QCOMPARE(lines.first(), QStringLiteral("line %1").arg(extra));
  QCOMPARE(lines.last(), QStringLiteral("line %1").arg(TTrafficMonitor::kMaxLines + extra - 1));
}

void TrafficMonitorTest::followsUnlessScrolledBack() {
  TTrafficMonitor m;
  // Lines come while the monitor is hidden, as it is until F12; the text box
  // itself follows only a view that is shown: opened, the monitor is at the
  // newest line all the same.
  for (int k = 0; k < 200; ++k) m.AddLine(QStringLiteral("early %1").arg(k));
  m.show();
  QVERIFY(QTest::qWaitForWindowExposed(&m));
  QScrollBar* bar = m.MLog->verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  for (int k = 0; k < 200; ++k) m.AddLine(QStringLiteral("line %1").arg(k));
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  // Scrolled back: new lines do not move the view.
  bar->setValue(10);
  for (int k = 0; k < 20; ++k) m.AddLine(QStringLiteral("more %1").arg(k));
  QCOMPARE(bar->value(), 10);
  // At the bottom again: the view follows.
  bar->setValue(bar->maximum());
  const int before = bar->maximum();
  for (int k = 0; k < 20; ++k) m.AddLine(QStringLiteral("again %1").arg(k));
  QVERIFY(bar->maximum() > before);
  QCOMPARE(bar->value(), bar->maximum());
  // A line wider than the view stays one line; the view keeps showing the
  // lines' beginnings (their times) until the user scrolls sideways.
  const int blocks = m.MLog->document()->blockCount();
  QScrollBar* across = m.MLog->horizontalScrollBar();
  m.AddLine(QStringLiteral("12:00:00.000 #1/3 < ") + QStringLiteral("00 ").repeated(260) + QStringLiteral(" [OK]"));
  QCOMPARE(m.MLog->document()->blockCount(), blocks + 1);
  QCOMPARE(m.MLog->document()->lastBlock().layout()->lineCount(), 1);
  QVERIFY(across->maximum() > 0);
  QCOMPARE(across->value(), 0);
  across->setValue(40);
  m.AddLine(QStringLiteral("12:00:00.100 #2/3 < ") + QStringLiteral("00 ").repeated(260));
  QCOMPARE(across->value(), 40);
  QCOMPARE(bar->value(), bar->maximum());
}

void TrafficMonitorTest::savesAndClears() {
  TWindowHarness h;  // a private folder for the files
  TTrafficMonitor m;
  QStringList errors;
  QString chosen;
  m.FileChooser = [&](QWidget*, const QString& suggested) {
    // Offered: a file named after the program and the time, with .txt.
    if (!suggested.contains(QStringLiteral("modbus-test-")) || !suggested.endsWith(QStringLiteral(".txt")))
      errors << "suggested " + suggested;
    return chosen;
  };
  m.ErrorReporter = [&](const QString& title, const QString& text) { errors << title + "|" + text; };
  m.AddLine(QStringLiteral("10:15:02.127 #1/3 > 01 03 00 00 00 01 84 0A"));
  m.AddLine(QStringLiteral("10:15:02.160 #1/3 < [exception 02 ILLEGAL DATA ADDRESS] 01 83 02 C0 F1"));
  m.AddNote(QStringLiteral("Порт: нет ответа"));

  chosen = h.FilePath(QStringLiteral("traffic.txt"));
  m.BSave->click();
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
  QFile file(chosen);
  QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QCOMPARE(QString::fromUtf8(file.readAll()), m.Lines().join(QLatin1Char('\n')) + QLatin1Char('\n'));
  file.close();
  QCOMPARE(m.Lines().size(), 3);
  QVERIFY(m.Lines().last().endsWith(QStringLiteral(" Порт: нет ответа")));

  // The user changes their mind: nothing written, nothing said.
  chosen.clear();
  m.BSave->click();
  QVERIFY(errors.isEmpty());

  // A folder that does not exist: the failure is shown with the file's name.
  chosen = h.FilePath(QStringLiteral("no-such-folder/traffic.txt"));
  m.BSave->click();
  QCOMPARE(errors.size(), 1);
  QVERIFY2(errors.front().startsWith(QStringLiteral("Монитор обмена|Не удалось сохранить журнал обмена в файл")),
           qPrintable(errors.front()));
  QVERIFY2(errors.front().contains(QStringLiteral("no-such-folder")), qPrintable(errors.front()));
  QVERIFY(!QFile::exists(chosen));

  m.BClear->click();
  QVERIFY(m.Lines().isEmpty());
  chosen = h.FilePath(QStringLiteral("empty.txt"));
  m.BSave->click();
  QCOMPARE(errors.size(), 1);
  QFile empty(chosen);
  QVERIFY(empty.open(QIODevice::ReadOnly));
  QCOMPARE(empty.size(), 0);
}

QTEST_MAIN(TrafficMonitorTest)
#include "TrafficMonitorTest.moc"

// The main window without an instrument: its controls, start-up from the
// settings file, the saving of the port, the status line of the command frame,
// the port speed, the font correction and the ways to close it.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QDir>
#include <QHelpEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <functional>

#include "AppTestSupport.h"
#include "ScaleFormFonts.h"
#include "SettingsLocation.h"
#include "QvmPortOpenFailure.h"
#include "ScriptedComPortBackend.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"

// Each private slot is one Qt Test case. A slot ending in _data fills the table of rows for the
// slot with the same name without it, and that slot then runs once per row and reads the row's
// columns with QFETCH.
class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void controlTable_data();
  void controlTable();
  void windowSettings();
  void integratorList();
  void startUpFromSettings_data();
  void startUpFromSettings();
  void noSettingsFileUntilThePortChanges();
  void portChangeIsSavedAtOnce();
  void unwritableSettingsShowAnErrorAndGoOn();
  void installedProgramKeepsItsSettingsInTheUserFolder();
  void portThatDoesNotOpen();
  void portListTipsNameTheDevices();
  void portWithoutPermissionHintsAtTheGroup();
  void noPortSelectedOpensPortZero();
  void frameSetsPortAndSpeed_data();
  void frameSetsPortAndSpeed();
  void buttonsLockedDuringACommand();
  void focusReturnsToTheClickedButton();
  void portEventsRunOnTheGuiThread();
  void scaleFormFonts();
  void closingByExitEscAndCloseBox();
  void closingCancelsEitherDriversExchange_data();
  void closingCancelsEitherDriversExchange();
};

namespace {

// Returns the text a control shows, so the table in controlTable_data can name a caption for any
// kind of control. The first cast that matches wins. A TUpDown gives its position as a number, and
// any other kind gives "?", which no row expects, so a control of a kind not handled here fails
// its caption check.
QString Caption(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) return s->text();
  if (auto* m = qobject_cast<QPlainTextEdit*>(w)) return m->toPlainText();
  if (auto* u = qobject_cast<TUpDown*>(w)) return QString::number(u->Position());
  return QStringLiteral("?");
}

}  // namespace

// One row per control. The row's tag is the control's object name, which controlTable uses to find
// it. The place is relative to the parent widget named in the row.
void MainWindowTest::controlTable_data() {
  QTest::addColumn<QString>("parent");
  QTest::addColumn<QRect>("place");  // width and height -1: sized to the text
  QTest::addColumn<QString>("caption");
  QTest::addColumn<bool>("visible");
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<bool>("tabStop");
  // Adds one row; name is both the row tag and the object name that is looked up.
  const auto row = [](const char* name, const char* parent, QRect place, const QString& caption, bool visible,
                      bool enabled, bool tabStop) {
    QTest::newRow(name) << QString::fromLatin1(parent) << place << caption << visible << enabled << tabStop;
  };
  // Label rows give -1 for width and height, so controlTable checks only their position and that
  // the text fits. Labels are expected to be visible and enabled, with no tab stop.
  const auto label = [&](const char* name, const char* parent, int x, int y, const QString& caption) {
    row(name, parent, QRect(x, y, -1, -1), caption, true, true, false);
  };
  // Object name of the window itself, which is the parent of every top-level control.
  const char* W = "IDMainFrm";
  // The ready text with the start-up defaults COM1 and 9600; it follows the "Готов к работе:   %1,
  // %2 bps" pattern that startUpFromSettings checks, with three spaces after the colon.
  row("LStatus", W, {184, 384, 481, 13}, QStringLiteral("Готов к работе:   COM1, 9600 bps"), true, true, false);
  row("GroupBox1", W, {8, 8, 273, 81}, QStringLiteral(" Соединение "), true, true, false);
  label("Label1", "GroupBox1", 8, 22, QStringLiteral("Порт"));
  label("Label2", "GroupBox1", 121, 22, QStringLiteral("Скорость"));
  label("Label3", "GroupBox1", 10, 46, QStringLiteral("Сетевой адрес прибора"));
  row("CBPort", "GroupBox1", {40, 18, 65, 21}, QStringLiteral("COM1"), true, true, true);
  row("CBBaud", "GroupBox1", {176, 18, 85, 21}, QStringLiteral("9600"), true, true, true);
  // The two protocol choices are expected disabled but visible, at y 222 and 244, while GroupBox1
  // itself is 81 pixels high.
  row("RBZor", "GroupBox1", {8, 222, 252, 17}, QStringLiteral("Протокол ВЕЛОРИТ (ЗОР/МИРТА, ДАЛ 15.33)"), true,
      false, true);
  row("RBModbus", "GroupBox1", {8, 244, 257, 17}, QStringLiteral("Протокол MODBUS (ПИК-ЛТР, ДАЛ)"), true, false,
      true);
  // Edit1 shows the network address as text, and the up-down SENetAddr beside it holds the same
  // number; startUpFromSettings checks that the two agree. Only the edit is a tab stop.
  row("Edit1", "GroupBox1", {210, 42, 34, 21}, QStringLiteral("0"), true, true, true);
  row("SENetAddr", "GroupBox1", {244, 42, 17, 21}, QStringLiteral("0"), true, true, false);
  // The y of 728 lies below the window's fixed height of 414. GroupBox3, GroupBox4, GroupBox5 and
  // BRead are likewise placed beyond it.
  row("GBDevice", W, {56, 728, 273, 201}, QStringLiteral(" Прибор "), true, true, false);
  label("Label15", "GBDevice", 17, 24, QStringLiteral("Тип прибора"));
  row("EDevType", "GBDevice", {136, 21, 124, 21}, QString(), true, true, false);
  label("Label7", "GBDevice", 16, 48, QStringLiteral("Идентификационное "));
  label("Label8", "GBDevice", 14, 64, QStringLiteral(" наименование ПО"));
  row("EPOName", "GBDevice", {136, 53, 124, 21}, QString(), true, true, false);
  label("Label9", "GBDevice", 16, 88, QStringLiteral("Номер версии "));
  label("Label10", "GBDevice", 16, 104, QStringLiteral("метрологически"));
  label("Label11", "GBDevice", 16, 120, QStringLiteral("значимой части ПО"));
  row("EPOVer", "GBDevice", {136, 93, 124, 21}, QString(), true, true, false);
  label("Label12", "GBDevice", 16, 144, QStringLiteral("Цифровой идентификатор"));
  label("Label13", "GBDevice", 16, 160, QStringLiteral("(контрольная сумма)"));
  label("Label14", "GBDevice", 16, 176, QStringLiteral("ПО (алгоритм CRC32)"));
  row("ECRC", "GBDevice", {136, 167, 124, 21}, QString(), true, true, false);
  // BRead is expected both hidden and disabled, while BWriteSec and BReadSec are hidden and
  // disabled but still tab stops.
  row("BRead", W, {352, 896, 75, 25}, QStringLiteral("Прочитать"), false, false, false);
  row("Button1", W, {672, 376, 75, 25}, QStringLiteral("Выход"), true, true, true);
  row("BWriteSec", W, {96, 376, 73, 25}, QStringLiteral("Записать"), false, false, true);
  // The group is expected hidden. Its Memo row still says visible, because the check reads each
  // control's own state.
  row("GroupBox3", W, {456, 728, 273, 201}, QStringLiteral(" Информация "), false, true, false);
  row("Memo", "GroupBox3", {4, 17, 264, 179}, QString(), true, true, false);
  row("BReadSec", W, {8, 376, 75, 25}, QStringLiteral("Прочитать"), false, false, true);
  // The correction groups are disabled but their spin edits are expected enabled. This works
  // because controlTable checks the control's own disabled flag, not the one it inherits from the
  // group.
  row("GroupBox4", W, {744, 824, 273, 49}, QStringLiteral(" Коррекция  G1"), true, false, false);
  label("Label4", "GroupBox4", 8, 24, QStringLiteral("fk0"));
  label("Label5", "GroupBox4", 136, 24, QStringLiteral("fku"));
  row("FEK01", "GroupBox4", {32, 20, 97, 20}, QStringLiteral("0,0000"), true, true, true);
  row("FEKU1", "GroupBox4", {160, 20, 97, 20}, QStringLiteral("1,0000"), true, true, true);
  row("GroupBox5", W, {744, 880, 273, 49}, QStringLiteral(" Коррекция  G2"), true, false, false);
  label("Label6", "GroupBox5", 8, 24, QStringLiteral("fk0"));
  label("Label16", "GroupBox5", 136, 24, QStringLiteral("fku"));
  row("FEK02", "GroupBox5", {32, 20, 97, 20}, QStringLiteral("0,0000"), true, true, true);
  row("FEKU2", "GroupBox5", {160, 20, 97, 20}, QStringLiteral("1,0000"), true, true, true);
  row("GroupBox6", W, {8, 96, 273, 265}, QStringLiteral(" Тесты "), true, true, false);
  row("Button2", "GroupBox6", {16, 24, 241, 25}, QStringLiteral("Идентификация устройства (команда 17)"), true, true,
      true);
  row("Button3", "GroupBox6", {16, 64, 169, 25}, QStringLiteral("Чтение регистров (команда 16)"), true, true, true);
  row("CBLong", "GroupBox6", {192, 67, 28, 17}, QStringLiteral("L"), true, true, true);
  row("CBFloat", "GroupBox6", {224, 67, 28, 17}, QStringLiteral("F"), true, true, true);
  label("Label17", "GroupBox6", 18, 99, QStringLiteral("Старт"));
  row("FEStart", "GroupBox6", {62, 96, 75, 22}, QStringLiteral("0"), true, true, true);
  label("Label18", "GroupBox6", 154, 99, QStringLiteral("#"));
  row("FENumReg", "GroupBox6", {182, 96, 75, 22}, QStringLiteral("0"), true, true, true);
  row("Button4", "GroupBox6", {16, 128, 241, 25}, QStringLiteral("Чтение интеграторов (команда 16 ***)"), true, true,
      true);
  // The caption is the current item of the integrator list, its first entry.
  row("CBInt", "GroupBox6", {16, 160, 241, 21}, QStringLiteral("432 (Q1) [float]"), true, true, true);
  row("Button5", "GroupBox6", {16, 192, 241, 25}, QStringLiteral("Чтение архива (команда 65)"), true, true, true);
  label("Label19", "GroupBox6", 18, 227, QStringLiteral("Номер 128-байтного блока"));
  row("FEArc", "GroupBox6", {182, 224, 75, 22}, QStringLiteral("0"), true, true, true);
  row("GroupBox7", W, {296, 8, 457, 241}, QStringLiteral(" Данные "), true, true, false);
  row("MDebug", "GroupBox7", {2, 15, 453, 186}, QString(), true, true, true);
  label("Label20", "GroupBox7", 13, 215, QStringLiteral("Запрос"));
  row("EQuery", "GroupBox7", {64, 211, 385, 21}, QString(), true, true, true);
  row("GroupBox8", W, {296, 256, 457, 105}, QStringLiteral(" Управление дозатором "), false, true, false);
  label("Label21", "GroupBox8", 16, 22, QStringLiteral("Значение дозы в литрах"));
  row("FEDoza", "GroupBox8", {151, 20, 75, 22}, QStringLiteral("0,0"), true, true, true);
  row("Button6", "GroupBox8", {16, 56, 97, 25}, QStringLiteral("Прочитать"), true, true, true);
  row("Button7", "GroupBox8", {128, 56, 97, 25}, QStringLiteral("Записать"), true, true, true);
  row("Button8", "GroupBox8", {257, 19, 56, 25}, QStringLiteral("Старт"), true, true, true);
  row("Button9", "GroupBox8", {321, 19, 56, 25}, QStringLiteral("Пауза"), true, true, true);
  row("Button10", "GroupBox8", {385, 19, 56, 25}, QStringLiteral("Стоп"), true, true, true);
  row("Button11", "GroupBox8", {384, 56, 57, 25}, QStringLiteral("Сброс"), true, true, true);
  row("Button12", "GroupBox8", {256, 56, 121, 25}, QStringLiteral("Прочитать состояние"), true, true, true);
}

// Runs once per row of controlTable_data and checks parent, geometry, caption, visibility, enabled
// state and tab stop of the named control in a freshly built window.
void MainWindowTest::controlTable() {
  QFETCH(QString, parent);
  QFETCH(QRect, place);
  QFETCH(QString, caption);
  QFETCH(bool, visible);
  QFETCH(bool, enabled);
  QFETCH(bool, tabStop);
  // Kept alive for the whole check, since the float captions in the table are written with a
  // comma, as in "1,0000".
  TCommaLocale comma;
  TWindowHarness h;
  // The row tag is the control's object name.
  const QString name = QString::fromLatin1(QTest::currentDataTag());
  auto* w = h.Window->findChild<QWidget*>(name);
  QVERIFY2(w != nullptr, qPrintable(name));
  // For top-level controls the parent's object name is "IDMainFrm".
  QCOMPARE(w->parentWidget()->objectName(), parent);
  // A negative width marks a label row. Only its top-left corner is fixed; its size must hold its
  // text, and its right edge (x + width - 1) must stay inside the parent.
  if (place.width() < 0) {
    QCOMPARE(w->pos(), place.topLeft());
    // A label is as large as its text, and the text fits inside its parent.
    QVERIFY(w->width() >= w->fontMetrics().horizontalAdvance(Caption(w)));
    QVERIFY(w->geometry().right() < w->parentWidget()->width());
  } else {
    // Any other control must have exactly the listed x, y, width and height.
    QCOMPARE(w->geometry(), place);
  }
  QCOMPARE(Caption(w), caption);
  QCOMPARE(!w->isHidden(), visible);
  // Qt::WA_ForceDisabled is set only by setEnabled(false) on the control itself. A control inside
  // a disabled group therefore still counts as enabled here, as FEK01 in GroupBox4 does.
  QCOMPARE(!w->testAttribute(Qt::WA_ForceDisabled), enabled);
  // A tab stop means the focus policy includes the TabFocus bit; StrongFocus and WheelFocus
  // include it too.
  QCOMPARE(bool(w->focusPolicy() & Qt::TabFocus), tabStop);
  // Every control is also a member of the window under its name.
  QCOMPARE(h.Window->findChildren<QWidget*>(name).size(), 1);
}

// Checks the window's fixed size, title bar buttons, fonts, button tags, start-up values and how
// the two protocol components are wired to the window's port.
void MainWindowTest::windowSettings() {
  TWindowHarness h;
  TIDMainFrm& f = *h.Window;
  QCOMPARE(f.windowTitle(), QStringLiteral("Modbus test"));
  // Size, minimum and maximum are all 770 by 414, so the window cannot be resized.
  QCOMPARE(f.size(), QSize(770, 414));
  QCOMPARE(f.minimumSize(), QSize(770, 414));
  QCOMPARE(f.maximumSize(), QSize(770, 414));
  const Qt::WindowFlags flags = f.windowFlags();
  QVERIFY(flags & Qt::WindowMinimizeButtonHint);
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QCOMPARE(f.font().family(), QStringLiteral("Tahoma"));
  QCOMPARE(f.font().pixelSize(), 11);
  QCOMPARE(f.MDebug->font().pixelSize(), 13);
  QCOMPARE(f.MDebug->font().family(), QStringLiteral("Courier New"));
  // The fonts the window asks for are present (Tahoma; Courier New by its metric twin).
  QCOMPARE(QFontInfo(f.font()).family(), QStringLiteral("Tahoma"));
  QVERIFY(QFontInfo(f.MDebug->font()).fixedPitch());
  // Tags of the three dosing command buttons; unit-level start-up values.
  QCOMPARE(f.Button8->property("Tag").toInt(), 1);
  QCOMPARE(f.Button9->property("Tag").toInt(), 2);
  QCOMPARE(f.Button10->property("Tag").toInt(), 0);
  QCOMPARE(f.WriterNumber, 9669);
  QVERIFY(f.RBZor->isChecked());
  QVERIFY(!f.RBModbus->isChecked());
  QVERIFY(f.EQuery->isReadOnly());
  // The protocol component as the window sets it up.
  QCOMPARE(f.Dal1538.ComPort(), &f.qvmComPort);
  QCOMPARE(f.Dal1538.PacketTimeout(), 500u);
  QCOMPARE(f.Dal1538.ByteTimeout(), 200u);
  QVERIFY(!f.Dal1538.EWrite());
  QVERIFY(!f.Dal1538.AltRegMapping());
  QCOMPARE(f.Zor360.ComPort(), &f.qvmComPort);
  QCOMPARE(f.Zor360.PacketTimeout(), 500u);
  QCOMPARE(f.Zor360.ByteTimeout(), 200u);
  // Zor360 is expected to make 7 attempts. closingCancelsEitherDriversExchange relies on this
  // count.
  QCOMPARE(int(f.Zor360.RepeatCount()), 7);
  QVERIFY(!f.Zor360.EWrite());
  // Receiving in a thread is off as the window sets it up; portEventsRunOnTheGuiThread turns it on
  // by hand.
  QVERIFY(!f.qvmComPort.ReceiveInThread());
  // Captions fit their buttons.
  for (QPushButton* b : f.findChildren<QPushButton*>()) {
    // Every push button must fit its caption with at least 8 pixels to spare in its width.
    QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + 8 <= b->width(), qPrintable(b->objectName()));
  }
}

// The integrator list holds 34 fixed entries and starts on the first. The port list holds COM1 to
// COM16, so item i is COM(i+1); for example, item 15 is COM16.
void MainWindowTest::integratorList() {
  TWindowHarness h;
  QComboBox* list = h.Window->CBInt;
  QCOMPARE(list->count(), 34);
  QCOMPARE(list->currentIndex(), 0);
  QCOMPARE(list->itemText(0), QStringLiteral("432 (Q1) [float]"));
  QCOMPARE(list->itemText(18), QStringLiteral("514 (Twork1) [long]"));
  QCOMPARE(list->itemText(26), QStringLiteral("324 (Gv1) [float]"));
  QCOMPARE(list->itemText(30), QStringLiteral("256 (Т1) [float]"));  // Cyrillic Т
  QCOMPARE(list->itemText(33), QStringLiteral("284 (P2) [float]"));
  QVERIFY(!list->isEditable());
  QVERIFY(!h.Window->CBPort->isEditable());
  QCOMPARE(h.Window->CBPort->count(), 16);
  QCOMPARE(h.Window->CBPort->itemText(15), QStringLiteral("COM16"));
}

// One row per settings file text, with the controls the window should show after reading it. Port
// n selects item n - 1 and Baud 0, 1, 2 select 9600, 19200, 57600. A value outside those ranges
// leaves the list with no selection and empty text. NetAddr is held to 0..127.
void MainWindowTest::startUpFromSettings_data() {
  // The text "-" means no file is written at all, which is different from an empty file.
  QTest::addColumn<QString>("settings");  // "-": no file
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("baud");
  QTest::addColumn<int>("address");
  QTest::addColumn<bool>("extInfo");
  QTest::newRow("no file") << "-" << "COM1" << "9600" << 0 << false;
  QTest::newRow("empty file") << "" << "COM1" << "9600" << 0 << false;
  QTest::newRow("other section only") << "[Other]\nPort=5\n" << "COM1" << "9600" << 0 << false;
  QTest::newRow("every key") << "[Signature]\nPort=7\nBaud=1\nNetAddr=5\nExtInfo=1\n" << "COM7" << "19200" << 5
                             << true;
  QTest::newRow("last port, fastest speed") << "[Signature]\nPort=16\nBaud=2\nNetAddr=127\n" << "COM16" << "57600"
                                            << 127 << false;
  QTest::newRow("ExtInfo 0") << "[Signature]\nExtInfo=0\n" << "COM1" << "9600" << 0 << false;
  QTest::newRow("ExtInfo non-zero") << "[Signature]\nExtInfo=-3\n" << "COM1" << "9600" << 0 << true;
  // Port 0 would be item -1, so nothing is selected and the text is empty. Port 17 is past the
  // last item, COM16.
  QTest::newRow("Port 0") << "[Signature]\nPort=0\n" << "" << "9600" << 0 << false;
  QTest::newRow("Port 17") << "[Signature]\nPort=17\n" << "" << "9600" << 0 << false;
  QTest::newRow("Baud 3") << "[Signature]\nBaud=3\n" << "COM1" << "" << 0 << false;
  QTest::newRow("Baud -1") << "[Signature]\nBaud=-1\n" << "COM1" << "" << 0 << false;
  // 200 is brought down to the top of the range, 127, and -4 is brought up to 0.
  QTest::newRow("address above the range") << "[Signature]\nNetAddr=200\n" << "COM1" << "9600" << 127 << false;
  QTest::newRow("address below the range") << "[Signature]\nNetAddr=-4\n" << "COM1" << "9600" << 0 << false;
  // Values that are not numbers read as the defaults, for example "COM5" gives Port 1, which is
  // COM1.
  QTest::newRow("garbage values") << "[Signature]\nPort=COM5\nBaud=fast\nNetAddr=\nExtInfo=yes\n" << "COM1"
                                  << "9600" << 0 << false;
  QTest::newRow("binary junk") << QString::fromLatin1("\x01\xff[Sig\nPort=\x02\n") << "COM1" << "9600" << 0 << false;
}

// Builds a window over the row's settings and checks the selected port and speed, the address in
// both controls, ExtInfo, and the single ready status.
void MainWindowTest::startUpFromSettings() {
  QFETCH(QString, settings);
  QFETCH(QString, port);
  QFETCH(QString, baud);
  QFETCH(int, address);
  QFETCH(bool, extInfo);
  TWindowHarness h;
  // The file is written first and the window rebuilt after it, so the window reads the file at
  // start-up. Without a file, the harness's first window is used.
  if (settings != QStringLiteral("-")) {
    h.WriteSettings(settings);
    h.Build();
  }
  TIDMainFrm& f = *h.Window;
  QCOMPARE(f.CBPort->currentText(), port);
  // The index is the number after "COM" minus one, so "COM16" gives 15; empty text means no
  // selection, which is -1.
  QCOMPARE(f.CBPort->currentIndex(), port.isEmpty() ? -1 : port.mid(3).toInt() - 1);
  QCOMPARE(f.CBBaud->currentText(), baud);
  QCOMPARE(f.SENetAddr->Position(), address);
  QCOMPARE(f.Edit1->text(), QString::number(address));
  QCOMPARE(f.ExtInfo, extInfo);
  // Start-up adds exactly one status entry, in the notice colour, for example "Готов к работе:
  // COM7, 19200 bps".
  const QList<TStatusEntry> ready{{QStringLiteral("Готов к работе:   %1, %2 bps").arg(port, baud), TIDMainFrm::clNotice}};
  QCOMPARE(h.Status, ready);
  QCOMPARE(f.LStatus->text(), ready[0].Text);
  // The notice colour shows as pure blue on the status label.
  QCOMPARE(f.LStatus->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  // Start-up writes nothing.
  QCOMPARE(QFile::exists(h.SettingsPath()), settings != QStringLiteral("-"));
  QVERIFY(h.Errors.isEmpty());
}

// Only the port is stored, so changing speed and address and then closing leaves no settings file.
void MainWindowTest::noSettingsFileUntilThePortChanges() {
  TWindowHarness h;
  h.Window->CBBaud->setCurrentIndex(2);  // speed and address are not saved
  h.Window->SENetAddr->SetPosition(9);
  h.Window->close();
  QVERIFY(!QFile::exists(h.SettingsPath()));
}

// A port change is written to the file at once, while the window is still open. The comment line,
// the other section and the blank line stay as they were, and only the Port line changes.
void MainWindowTest::portChangeIsSavedAtOnce() {
  TWindowHarness h(QStringLiteral("; kept\n[Signature]\nBaud=1\nPort=2\n\n[Other]\nX=1\n"));
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM2"));
  // Index 6 is COM7, stored as Port=7.
  h.Window->CBPort->setCurrentIndex(6);
  QCOMPARE(h.ReadSettings(), QStringLiteral("; kept\n[Signature]\nBaud=1\nPort=7\n\n[Other]\nX=1\n"));
  // By the keyboard, as a user picks it.
  h.Window->CBPort->setFocus();
  // Down arrow moves the selection from COM7 to COM8, which is saved as Port=8.
  QTest::keyClick(h.Window->CBPort, Qt::Key_Down);
  QCOMPARE(h.ReadSettings(), QStringLiteral("; kept\n[Signature]\nBaud=1\nPort=8\n\n[Other]\nX=1\n"));
  // Closing adds nothing, so the file stays exactly as the last port change left it.
  h.Window->close();
  QCOMPARE(h.ReadSettings(), QStringLiteral("; kept\n[Signature]\nBaud=1\nPort=8\n\n[Other]\nX=1\n"));
  // A new window reads back COM8, and Baud=1 from the file, which is 19200.
  h.Build();
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM8"));
  QCOMPARE(h.Window->CBBaud->currentText(), QStringLiteral("19200"));
  QVERIFY(h.Errors.isEmpty());
}

// A folder named like the settings file makes every write fail. Reading it gives the defaults.
void MainWindowTest::unwritableSettingsShowAnErrorAndGoOn() {
  TWindowHarness h;
  QVERIFY(QDir(h.DirPath()).mkdir(QStringLiteral("modbus-test.ini")));  // a folder in the file's place
  h.Build();
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM1"));
  // Each failing port change reports exactly one error, given as "title|text", with the file's
  // path and the system's reason in the text.
  h.Window->CBPort->setCurrentIndex(4);
  QCOMPARE(h.Errors.size(), 1);
  QVERIFY2(h.Errors[0].startsWith(QStringLiteral("Modbus test|")), qPrintable(h.Errors[0]));
  QVERIFY2(h.Errors[0].contains(h.SettingsPath()), qPrintable(h.Errors[0]));
  QVERIFY2(h.Errors[0].contains(QStringLiteral("Is a directory")), qPrintable(h.Errors[0]));
  // The selection stays for this run and the window goes on.
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM5"));
  h.Window->CBPort->setCurrentIndex(5);
  QCOMPARE(h.Errors.size(), 2);

  // Without a reporter of its own the window shows a message box and goes on.
  h.UseMessageBox = true;
  // Rebuilt so the window reports through a message box instead of the harness's error list.
  h.Build();
  QString boxText;
  QTimer answer;
  // setCurrentIndex does not return while the modal box is open. The timer runs inside the box's
  // event loop every 10 ms, records the title and text of the active modal box, and accepts the
  // box so the call can return.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxText = box->windowTitle() + "|" + box->text();
      box->accept();
    }
  });
  answer.start(10);
  h.Window->CBPort->setCurrentIndex(2);
  // Stopped after the call has returned, so the timer never looks for a box during later steps.
  answer.stop();
  QVERIFY2(boxText.startsWith(QStringLiteral("Modbus test|")), qPrintable(boxText));
  QVERIFY2(boxText.contains(h.SettingsPath()) && boxText.contains(QStringLiteral("Is a directory")),
           qPrintable(boxText));
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM3"));
}

// The settings path for the user resolves to modbus-test/modbus-test.ini inside the harness's
// folder. That folder is removed first, so the window must create it on its own.
void MainWindowTest::installedProgramKeepsItsSettingsInTheUserFolder() {
  TWindowHarness h;
  // A user who never ran the tools: no configuration folder of theirs yet.
  const QString folder = h.FilePath(QStringLiteral("modbus-test"));
  QVERIFY(QDir(folder).removeRecursively());
  h.SettingsFile = UserSettingsFilePath();
  QCOMPARE(h.SettingsFile, h.FilePath(QStringLiteral("modbus-test/modbus-test.ini")));
  h.Build();
  QCOMPARE(h.Window->SettingsPath(), h.SettingsFile);
  // A speed change writes nothing, so the folder still does not exist after it.
  h.Window->CBBaud->setCurrentIndex(1);  // not saved
  QVERIFY(!QFileInfo::exists(folder));
  // Index 3 is COM4, so the first port change creates the folder and writes Port=4.
  h.Window->CBPort->setCurrentIndex(3);
  h.Window->close();
  // The first port change made the folder and the file; closing wrote nothing more.
  QVERIFY(h.Errors.isEmpty());
  QFile f(h.SettingsFile);
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("[Signature]\nPort=4\n"));
  f.close();
  h.Build();
  QCOMPARE(h.Window->CBPort->currentText(), QStringLiteral("COM4"));
}

// COM3 is mapped to a path that does not exist. Each of the eleven command buttons must then fail
// in the same way: two status entries, a red status label whose tip names the path, buttons
// enabled again, the port closed, and the query and log text left untouched.
void MainWindowTest::portThatDoesNotOpen() {
  TWindowHarness h(QStringLiteral("[Signature]\nPort=3\n"));
  QVERIFY(h.MapPort(3, h.FilePath(QStringLiteral("no-such-device"))));
  TIDMainFrm& f = *h.Window;
  f.EQuery->setText(QStringLiteral("previous"));
  f.MDebug->setPlainText(QStringLiteral("previous"));
  const qsizetype before = h.Status.size();
  for (QPushButton* b : {f.Button2, f.Button3, f.Button4, f.Button5, f.Button6, f.Button7, f.Button8, f.Button9,
                         f.Button10, f.Button11, f.Button12}) {
    // Drops the entries left by the previous click, so StatusFrom(before) holds only the entries
    // from this one.
    h.Status.remove(before, h.Status.size() - before);
    b->click();
    const QList<TStatusEntry> expected{
        {QStringLiteral("Открытие порта COM3"), TIDMainFrm::clProgress},
        {QStringLiteral("Не удалось открыть порт COM3"), TIDMainFrm::clFailure},
    };
    QCOMPARE(h.StatusFrom(before), expected);
    // The failure colour shows as pure red.
    QCOMPARE(f.LStatus->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(f.LStatus->toolTip().contains(QStringLiteral("no-such-device")));
    QVERIFY(f.Button2->isEnabled() && f.Button12->isEnabled());
    QVERIFY(!f.qvmComPort.Opened());
    QCOMPARE(f.EQuery->text(), QStringLiteral("previous"));
    QCOMPARE(f.MDebug->toPlainText(), QStringLiteral("previous"));
  }
}

// The tip of the port list and of each item names the device the port stands
// for, as the port map has it at the moment the tip can be seen.
void MainWindowTest::portListTipsNameTheDevices() {
  // COM3 points at a missing path and COM5 at a device that exists; the window is rebuilt so it
  // reads the new map.
  TWindowHarness h(QStringLiteral("[Signature]\nPort=3\n"));
  const QString gone = h.FilePath(QStringLiteral("no-such-device"));
  QVERIFY(h.MapPort(3, gone));
  QVERIFY(h.MapPort(5, QStringLiteral("/dev/null")));  // a device that is there
  h.Build();
  TIDMainFrm& f = *h.Window;
  // Tooltip stored on list item index, so tip(2) is COM3's and tip(4) is COM5's.
  const auto tip = [&](int index) { return f.CBPort->itemData(index, Qt::ToolTipRole).toString(); };
  QCOMPARE(tip(2), QStringLiteral("COM3: %1 (нет устройства)").arg(gone));
  QCOMPARE(f.CBPort->toolTip(), tip(2));
  QCOMPARE(tip(4), QStringLiteral("COM5: /dev/null"));
  // COM16 is not mapped here, so it names its default device /dev/ttyS15; only the start is
  // compared.
  QVERIFY2(tip(15).startsWith(QStringLiteral("COM16: /dev/ttyS15")), qPrintable(tip(15)));
  QCOMPARE(f.CBPort->count(), 16);

  // Another port selected: the list's tip follows.
  f.CBPort->setCurrentIndex(4);
  QCOMPARE(f.CBPort->toolTip(), tip(4));
  // The map changed while the window is open: the tip is new when it shows.
  QVERIFY(h.MapPort(5, gone));  // replaces the entry
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), f.CBPort->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(f.CBPort, &help);
  QCOMPARE(f.CBPort->toolTip(), QStringLiteral("COM5: %1 (нет устройства)").arg(gone));
  QCOMPARE(tip(4), f.CBPort->toolTip());
}

// Access refused: the status text stays the window's own, the tip names the
// device and the reason and says how to join the group.
void MainWindowTest::portWithoutPermissionHintsAtTheGroup() {
  // The scripted line refuses to open and gives the system's permission-denied text as its reason.
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto line = backend->State();
  line->OpenFails = true;
  line->OsError = "scripted:COM2: " + std::string(std::strerror(EACCES));
  // The backend is moved into the window's port; line still shares the script state with it.
  TWindowHarness h(QStringLiteral("[Signature]\nPort=2\n"), std::move(backend));
  TIDMainFrm& f = *h.Window;
  f.Button2->click();
  QCOMPARE(f.LStatus->text(), QStringLiteral("Не удалось открыть порт COM2"));
  const QString tip = f.LStatus->toolTip();
  // The tip must equal the text the failure helper builds for the same port, device and reason in
  // Russian.
  QCOMPARE(tip, QString::fromStdString(
                    QvmPortOpenFailureText("COM2", "scripted:COM2", line->OsError, TqvmLanguage::Russian)));
  // In the window's language; the command and the group's name as typed.
  QVERIFY2(tip.startsWith(QStringLiteral("Не удалось открыть COM2: scripted:COM2: ")), qPrintable(tip));
  QVERIFY2(tip.contains(QStringLiteral("группы \"dialout\"")) && tip.contains(QStringLiteral("sudo adduser ")) &&
               tip.contains(QStringLiteral("нового входа")),
           qPrintable(tip));
  // The next status clears the tip.
  f.ShowStatus(QStringLiteral("Открытие порта COM2"), TIDMainFrm::clProgress);
  QVERIFY(f.LStatus->toolTip().isEmpty());
}

// A "Port" outside the list leaves no port selected: a command then asks for
// port number 0, which does not open, and names no port in its messages.
void MainWindowTest::noPortSelectedOpensPortZero() {
  // Port=17 leaves no port selected, while Baud=1 still selects 19200.
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto line = backend->State();
  TWindowHarness h(QStringLiteral("[Signature]\nPort=17\nBaud=1\n"), std::move(backend));
  TIDMainFrm& f = *h.Window;
  QCOMPARE(f.CBPort->currentIndex(), -1);
  const qsizetype before = h.Status.size();
  // The click tries to open port number 0 once, at 19200. It sends no request, the status names no
  // port (the text ends in a space), and Button3 is enabled again afterwards.
  f.Button3->click();
  const QList<TStatusEntry> expected{
      {QStringLiteral("Открытие порта "), TIDMainFrm::clProgress},
      {QStringLiteral("Не удалось открыть порт "), TIDMainFrm::clFailure},
  };
  QCOMPARE(h.StatusFrom(before), expected);
  QCOMPARE(line->Calls.Open, 1);
  QCOMPARE(int(line->LastComPort), 0);
  QCOMPARE(int(line->LastBaud), 19200);
  QVERIFY(line->Requests.empty());
  QVERIFY(f.Button3->isEnabled());
  QVERIFY(!f.qvmComPort.Opened());
}

// Item i of the port list opens COM(i+1), and speed items 0..2 give 9600, 19200 and 57600. With no
// speed selected, the command opens at 57600.
void MainWindowTest::frameSetsPortAndSpeed_data() {
  QTest::addColumn<int>("portIndex");
  QTest::addColumn<int>("baudIndex");
  QTest::addColumn<int>("comPort");
  QTest::addColumn<int>("baudRate");
  QTest::newRow("COM1 9600") << 0 << 0 << 1 << 9600;
  QTest::newRow("COM7 19200") << 6 << 1 << 7 << 19200;
  QTest::newRow("COM16 57600") << 15 << 2 << 16 << 57600;
  QTest::newRow("no speed selected") << 2 << -1 << 3 << 57600;
}

void MainWindowTest::frameSetsPortAndSpeed() {
  QFETCH(int, portIndex);
  QFETCH(int, baudIndex);
  QFETCH(int, comPort);
  QFETCH(int, baudRate);
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto line = backend->State();
  TWindowHarness h(std::move(backend));
  h.Window->CBPort->setCurrentIndex(portIndex);
  h.Window->CBBaud->setCurrentIndex(baudIndex);
  // A short packet timeout and a single attempt make the command against the silent scripted line
  // end quickly.
  h.Window->Dal1538.SetPacketTimeout(20);
  h.Window->Dal1538.SetRepeatCount(1);
  h.Window->Button2->click();
  QCOMPARE(int(line->LastComPort), comPort);
  QCOMPARE(int(line->LastBaud), baudRate);
  // One command opens and closes the port once each.
  QCOMPARE(line->Calls.Open, 1);
  QCOMPARE(line->Calls.Close, 1);
}

// Timeouts of 100 with two attempts keep Button2's command running long enough for the 20 ms probe
// to see it several times.
void MainWindowTest::buttonsLockedDuringACommand() {
  auto backend = std::make_unique<TScriptedComPortBackend>();
  TWindowHarness h(std::move(backend));
  TIDMainFrm& f = *h.Window;
  f.Dal1538.SetPacketTimeout(100);
  f.Dal1538.SetRepeatCount(2);
  QList<QPushButton*> commands{f.Button2, f.Button3, f.Button4,  f.Button5,  f.Button6, f.Button7,
                               f.Button8, f.Button9, f.Button10, f.Button11, f.Button12};
  bool sawRunning = false;
  int lockedSeen = 0;
  QElapsedTimer clock;
  clock.start();
  // The window goes on handling events while the instrument stays silent.
  QTimer probe;
  // While a command runs, every command button must be disabled and clicking it must start
  // nothing. Exit (Button1) stays enabled.
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!f.CommandRunning()) return;
    sawRunning = true;
    for (QPushButton* b : commands) {
      if (!b->isEnabled()) ++lockedSeen;
      b->click();  // does nothing while the command runs
    }
    QVERIFY(f.Button1->isEnabled());
  });
  probe.start(20);
  f.Button2->click();
  probe.stop();
  QVERIFY(sawRunning);
  // At least as many disabled sightings as there are command buttons, counted over all probe
  // ticks.
  QVERIFY(lockedSeen >= commands.size());
  // One command ran: one open, one close, and the buttons are enabled again.
  QCOMPARE(h.StatusFrom(1).front().Text, QStringLiteral("Открытие порта COM1"));
  QCOMPARE(h.StatusFrom(1).back().Text, QStringLiteral("Закрытие порта COM1"));
  QCOMPARE(h.Status.size(), 3);
  for (QPushButton* b : commands) QVERIFY(b->isEnabled());
  // The debug log holds two lines from the failed command.
  QCOMPARE(h.Log(), (QStringList{QStringLiteral("Failed"), QStringLiteral("ErrCode=2")}));
}

// The window is shown and made active so keyboard focus is real, and Space on the focused button
// starts its command.
void MainWindowTest::focusReturnsToTheClickedButton() {
  TWindowHarness h(std::make_unique<TScriptedComPortBackend>());
  TIDMainFrm& f = *h.Window;
  f.Dal1538.SetPacketTimeout(50);
  f.Dal1538.SetRepeatCount(1);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  QApplication::setActiveWindow(&f);
  // The button keeps the focus through its command (it loses it while disabled).
  f.Button4->setFocus();
  QTest::keyClick(f.Button4, Qt::Key_Space);
  QCOMPARE(h.Log().front(), QStringLiteral("Failed"));
  QCOMPARE(f.focusWidget(), static_cast<QWidget*>(f.Button4));
  // Unless the user moved the focus meanwhile.
  QTimer::singleShot(20, [&] { f.FEStart->setFocus(); });
  f.Button4->click();
  QCOMPARE(f.focusWidget(), static_cast<QWidget*>(f.FEStart));
}

void MainWindowTest::portEventsRunOnTheGuiThread() {
  // The window leaves receiving in a thread off, but the port is ready for it:
  // its events arrive on the GUI thread, in order.
  auto backend = std::make_unique<TScriptedComPortBackend>();
  // Raw pointer to the backend for injecting bytes after ownership has moved into the harness.
  TScriptedComPortBackend* line = backend.get();  // owned by the window's port
  TWindowHarness h(std::move(backend));
  TqvmComPort& port = h.Window->qvmComPort;
  QList<int> bytes;
  int timeouts = 0;
  bool onGuiThread = true;
  // Records whether every byte arrives on the application's main thread and from the window's own
  // port.
  port.OnReceiveByte = [&](TqvmCustomComPort* sender, std::uint8_t value, std::uint32_t) {
    onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    QCOMPARE(sender, static_cast<TqvmCustomComPort*>(&port));
    bytes << value;
  };
  port.OnReceiveTimeout = [&](TqvmCustomComPort*, std::uint32_t) { ++timeouts; };
  // Receiving in a thread is turned on by hand, polling every 10 ms, before the port opens.
  port.SetThreadInterval(10);
  port.SetReceiveInThread(true);
  QVERIFY(port.Open());
  line->Inject({0x01, 0x02, 0x03});
  // QTRY_ waits while processing events until the three bytes arrive in order, then until at least
  // one receive timeout follows.
  QTRY_COMPARE(bytes, (QList<int>{1, 2, 3}));
  QTRY_VERIFY(timeouts > 0);
  QVERIFY(onGuiThread);
  port.Close();
}

// ScaleFormFonts scales the fonts of the form's children by a whole-number quotient, per the cases
// below. Children that set their own font and the form itself keep their size, and a quotient of 0
// or 1 changes nothing.
void MainWindowTest::scaleFormFonts() {
  QWidget form;
  QFont big(QStringLiteral("Tahoma"));
  big.setPixelSize(22);
  form.setFont(big);
  auto* direct = new QLabel(QStringLiteral("a"), &form);
  auto* group = new QGroupBox(&form);
  auto* inGroup = new QLabel(QStringLiteral("b"), group);
  auto* own = new QPlainTextEdit(group);
  QFont mono(QStringLiteral("Courier New"));
  mono.setPixelSize(13);
  own->setFont(mono);

  // At 96 pixels per inch the 22-pixel font is kept on both the label and the group.
  ScaleFormFonts(form, 96);  // 96 pixels per inch: nothing changes
  QCOMPARE(direct->font().pixelSize(), 22);
  QCOMPARE(group->font().pixelSize(), 22);

  ScaleFormFonts(form, 120);  // quotient 22 / 11 = 2
  QCOMPARE(direct->font().pixelSize(), 44);
  QCOMPARE(group->font().pixelSize(), 44);
  // The label inside the group takes the group's new 44-pixel font.
  QCOMPARE(inGroup->font().pixelSize(), 44);  // follows its group
  QCOMPARE(own->font().pixelSize(), 13);      // keeps its own font
  QCOMPARE(form.font().pixelSize(), 22);      // the window itself is not changed

  QFont mid = big;
  mid.setPixelSize(17);  // quotient 1: nothing changes
  QWidget form2;
  form2.setFont(mid);
  auto* l2 = new QLabel(&form2);
  // 144 pixels per inch with a 17-pixel font still gives quotient 1, so the label keeps 17.
  ScaleFormFonts(form2, 144);
  QCOMPARE(l2->font().pixelSize(), 17);

  QFont small = big;
  small.setPixelSize(8);  // quotient 0 would leave no font: nothing changes
  QWidget form3;
  form3.setFont(small);
  auto* l3 = new QLabel(&form3);
  // An 8-pixel font at 120 would give quotient 0, so the font is left as it is.
  ScaleFormFonts(form3, 120);
  QCOMPARE(l3->font().pixelSize(), 8);

  // The window at start-up on the test screen keeps its fonts.
  TWindowHarness h;
  QCOMPARE(h.Window->GroupBox6->font().pixelSize(), 11);
  QCOMPARE(h.Window->MDebug->font().pixelSize(), 13);
}

// Each way to close runs in a fresh window that is shown, exposed and has focus in the data log.
// Exit, Escape in any control, and the close box must all hide the window.
void MainWindowTest::closingByExitEscAndCloseBox() {
  struct Way {
    const char* Name;
    std::function<void(TIDMainFrm&)> Do;
  } ways[] = {
      {"Exit button", [](TIDMainFrm& f) { f.Button1->click(); }},
      {"Esc in the data log", [](TIDMainFrm& f) { QTest::keyClick(f.MDebug, Qt::Key_Escape); }},
      {"Esc in the address edit", [](TIDMainFrm& f) { QTest::keyClick(f.Edit1, Qt::Key_Escape); }},
      {"Esc in a spin edit", [](TIDMainFrm& f) { QTest::keyClick(f.FEStart, Qt::Key_Escape); }},
      {"Esc on a button", [](TIDMainFrm& f) { QTest::keyClick(f.Button3, Qt::Key_Escape); }},
      {"close box", [](TIDMainFrm& f) { f.close(); }},
  };
  for (const Way& way : ways) {
    TWindowHarness h;
    h.Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.Window.get()));
    h.Window->MDebug->setFocus();
    way.Do(*h.Window);
    QVERIFY2(!h.Window->isVisible(), way.Name);
  }
  // Other keys reach the focused control.
  TWindowHarness h;
  h.Window->show();
  QVERIFY(QTest::qWaitForWindowExposed(h.Window.get()));
  h.Window->MDebug->setFocus();
  QTest::keyClicks(h.Window->MDebug, QStringLiteral("ab"));
  QCOMPARE(h.Window->MDebug->toPlainText(), QStringLiteral("ab"));
  QVERIFY(h.Window->isVisible());
}

// false selects Dal1538, true selects Zor360.
void MainWindowTest::closingCancelsEitherDriversExchange_data() {
  QTest::addColumn<bool>("meter");
  QTest::newRow("Dal1538") << false;
  QTest::newRow("Zor360") << true;
}

// A silent instrument would keep either driver busy for seconds (Zor360:
// 7 attempts of 720 ms); closing the window ends the exchange within its
// first attempts.
void MainWindowTest::closingCancelsEitherDriversExchange() {
  // The window's port is opened directly and the chosen driver asks the silent line for the device
  // number off the GUI thread. The window is closed after 150 ms, which must cancel the exchange.
  QFETCH(bool, meter);
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto line = backend->State();
  TWindowHarness h(std::move(backend));
  TIDMainFrm& f = *h.Window;
  f.show();
  QVERIFY(f.qvmComPort.Open());
  std::uint32_t code = 0;
  std::string number = "unset";
  QTimer::singleShot(150, &f, [&] { f.close(); });
  // RunOffGuiThread is expected to return false here, since the exchange is cancelled before it
  // finishes.
  const bool finished = f.RunOffGuiThread([&] {
    number = meter ? f.Zor360.GetDeviceNumber() : f.Dal1538.GetDeviceNumber();
    code = meter ? f.Zor360.LastError() : f.Dal1538.LastError();
  });
  QVERIFY(!finished);
  // A cancelled read leaves an empty number and the timeout code as the driver's last error.
  QCOMPARE(number, std::string());
  QCOMPARE(code, std::uint32_t(qvmErrTimeout));
  // Dal1538 reads two registers of 3 attempts each, Zor360 one area of 7.
  const int attempts = meter ? 7 : 6;
  int requests = 0;
  // Only non-empty requests count as attempts sent on the line.
  for (const auto& r : line->Requests) requests += r.empty() ? 0 : 1;
  // Fewer requests than the full 6 or 7 attempts show that closing cut the exchange short.
  QVERIFY2(requests < attempts, qPrintable(QString::number(requests)));
  // After cancelling, no command is running and the port is closed.
  QVERIFY(!f.CommandRunning());
  QVERIFY(!f.qvmComPort.Opened());
}

// Creates the application object and runs every private slot of MainWindowTest in turn. The moc
// file included after it is generated for the Q_OBJECT class declared in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"

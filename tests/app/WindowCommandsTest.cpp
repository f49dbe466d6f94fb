// Every command of the window end to end: the button, the command frame, the
// exchange with a simulated instrument on a real pseudo-terminal that the port
// map names COM5, and what the data log, the request field, the dose field
// and the status line show afterwards. Also failures and closing the window
// while a command waits for a silent instrument.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <array>
#include <functional>
#include <span>

#include "AppTestSupport.h"
#include "QvmText.h"
#include "ScriptedComPortBackend.h"
#include "SimLine.h"
#include "TestFrames.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"

using TBytes = std::vector<std::uint8_t>;
using TSimSetup = std::function<bool(TSimLine&)>;
// Registered so a std::function can travel through a QTest data column, as the setup column of
// integratorRead_data does; each setup returns false when the simulator refuses a value, and the
// test stops on that.
Q_DECLARE_METATYPE(TSimSetup)

class WindowCommandsTest : public QObject {
  Q_OBJECT
 private slots:
  void identification();
  void registerRead_data();
  void registerRead();
  void integratorRead_data();
  void integratorRead();
  void integratorSecondReadTimesOut();
  void archiveBlock();
  void doseRead_data();
  void doseRead();
  void doseWrite_data();
  void doseWrite();
  void startPauseStopResetAndState();
  void failures_data();
  void failures();
  void closeDuringACommand_data();
  void closeDuringACommand();
  void lineSettingsLockedDuringACommand();
  void hiddenProtocolChoiceStaysDisabled();
};

namespace {

// Hex text in the form the request field shows, two digits and a space per byte with a trailing
// space, e.g. the identification request reads "01 11 C0 2C ".
QString Hex(const TBytes& bytes) { return QString::fromStdString(QvmText::HexText(bytes)); }

// Texts of the status frame each command leaves: opening COM5, the sending notice and closing
// COM5; Frame builds the expected list from them.
const QString kOpen = QStringLiteral("Открытие порта COM5");
const QString kSend = QStringLiteral("Отправка запроса ");
const QString kClose = QStringLiteral("Закрытие порта COM5");

// A window on COM5 at 57600 baud, address 1, and an instrument there.
struct TBench {
  // Declared before the harness, so it is constructed before the window exists; every expected
  // number text in these tests uses a decimal comma, e.g. "12,3" and "3,141593".
  TCommaLocale Comma;
  // The settings select port 5, speed entry 2 and address 1; lineSettingsLockedDuringACommand
  // relies on these giving port list index 4 and speed index 2.
  TWindowHarness H{QStringLiteral("[Signature]\nPort=5\nBaud=2\nNetAddr=1\n")};
  TSimLine Sim;
  // Bound to the window the harness owns, so it stays valid exactly as long as H, which is
  // declared before it.
  TIDMainFrm& F = *H.Window;

  // The && chain skips the later steps after the first failure, which leaves Sim.LastError for the
  // QVERIFY2 message; LinkAsCom(5) is what lets the window's port 5 reach the simulator.
  bool Start() {
    if (!Sim.AddDevice(1, "dal1538")) return false;
    Sim.Freeze(true);
    return Sim.Start() && Sim.LinkAsCom(5);
  }
  // Status entries of the last command.
  QList<TStatusEntry> CommandStatus() const { return H.StatusFrom(1); }
  // Expected entries after one command: opening and closing COM5 as progress, with the sending
  // notice between them when notice is true; identification is the command here that posts no
  // notice.
  QList<TStatusEntry> Frame(bool notice) const {
    QList<TStatusEntry> s{{kOpen, TIDMainFrm::clProgress}};
    if (notice) s.append({kSend, TIDMainFrm::clNotice});
    s.append({kClose, TIDMainFrm::clProgress});
    return s;
  }
  // Drops every status entry but the first before clicking, so CommandStatus, which reads from
  // index 1 on, sees only this command's entries; each test reads the results right after the
  // click returns.
  void Click(QPushButton* button) {
    H.Status.remove(1, H.Status.size() - 1);
    button->click();
  }
};

}  // namespace

void WindowCommandsTest::identification() {
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  b.Sim.Modbus(1)->SetIdText("ABC");
  b.Click(b.F.Button2);
  QCOMPARE(b.H.Log(), (QStringList{"OK", "ID = ABC"}));
  // Address 1 and Modbus function 0x11, which reports the identification text, followed by the two
  // CRC bytes.
  QCOMPARE(b.F.EQuery->text(), QStringLiteral("01 11 C0 2C "));
  QCOMPARE(b.CommandStatus(), b.Frame(false));
  // A successful command leaves the status line text in black.
  QCOMPARE(b.F.LStatus->palette().color(QPalette::WindowText), QColor(0, 0, 0));
  // The port is closed again once the command is done.
  QVERIFY(!b.F.qvmComPort.Opened());

  // A text in code page 1251 arrives decoded; another address is asked for.
  QVERIFY(b.Sim.AddDevice(9, "tdal2"));
  b.Sim.Modbus(9)->SetIdText("ДАЛ-15.38 №2");
  // Changing the address field alone is enough for the next command to go to device 9.
  b.F.SENetAddr->SetPosition(9);
  b.Click(b.F.Button2);
  QCOMPARE(b.H.Log(), (QStringList{"OK", QStringLiteral("ID = ДАЛ-15.38 №2")}));
  QCOMPARE(b.F.EQuery->text(), Hex(b.Sim.Modbus(9)->LastRequest()));
  // The request now begins with address 9 instead of 01.
  QVERIFY(b.F.EQuery->text().startsWith(QStringLiteral("09 11 ")));
}

void WindowCommandsTest::registerRead_data() {
  QTest::addColumn<QByteArray>("memory");  // register bytes from the start register on
  QTest::addColumn<int>("count");
  QTest::addColumn<bool>("showLong");
  QTest::addColumn<bool>("showFloat");
  QTest::addColumn<QStringList>("log");
  const auto bytes = [](std::initializer_list<int> b) {
    QByteArray a;
    for (int v : b) a.append(static_cast<char>(v));
    return a;
  };
  // Bytes 00 01 00 02 read as one big-endian 32-bit number give 0x00010002 = 65538; the third
  // register appears only in the hex line.
  QTest::newRow("3 registers, long") << bytes({0x00, 0x01, 0x00, 0x02, 0x40, 0x49}) << 3 << true << false
                                     << QStringList{"OK", "=Данные=", "00 01 00 02 40 49 ", "long: 65538"};
  // 16 bytes fill exactly one 16-byte hex line, after which the log gets an empty line.
  QTest::newRow("8 registers end with an empty line")
      << bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAB, 0xCD}) << 8 << false << false
      << QStringList{"OK", "=Данные=", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E AB CD ", ""};
  // 18 bytes break into 16 and 2, and no empty line follows the partial last line.
  QTest::newRow("9 registers, two lines")
      << bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xFF}) << 9 << false << false
      << QStringList{"OK", "=Данные=", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 ", "EE FF "};
  // Two bytes are fewer than the four a long or a float needs, so neither line appears even with
  // both boxes checked.
  QTest::newRow("one register, no number lines") << bytes({0x12, 0x34}) << 1 << true << true
                                                 << QStringList{"OK", "=Данные=", "12 34 "};
  // 0x40490FDB is the IEEE single nearest to pi, shown with six decimals, a comma and right
  // alignment.
  QTest::newRow("pi") << bytes({0x40, 0x49, 0x0F, 0xDB}) << 2 << false << true
                      << QStringList{"OK", "=Данные=", "40 49 0F DB ", "float:     3,141593"};
  // All ones shows the long as unsigned, 4294967295, and the float as a right-aligned NAN.
  QTest::newRow("all ones") << bytes({0xFF, 0xFF, 0xFF, 0xFF}) << 2 << true << true
                            << QStringList{"OK", "=Данные=", "FF FF FF FF ", "long: 4294967295",
                                           "float:          NAN"};
  // A signalling NaN bit pattern is reported as an error rather than as NAN.
  QTest::newRow("signalling NaN") << bytes({0x7F, 0x80, 0x00, 0x01}) << 2 << false << true
                                  << QStringList{"OK", "=Данные=", "7F 80 00 01 ", "float: error"};
  // Count 0 draws an exception reply from the instrument, reported as error code 4, the same code
  // the exception rows of failures_data expect.
  QTest::newRow("count 0 is refused by the instrument") << QByteArray() << 0 << true << true
                                                        << QStringList{"Failed", "ErrCode=4"};
}

void WindowCommandsTest::registerRead() {
  QFETCH(QByteArray, memory);
  QFETCH(int, count);
  QFETCH(bool, showLong);
  QFETCH(bool, showFloat);
  QFETCH(QStringList, log);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  constexpr std::uint16_t kStart = 100;
  // An empty memory leaves the simulator untouched, which is the count-0 row.
  if (!memory.isEmpty()) QVERIFY(b.Sim.Modbus(1)->SetBytes(kStart, TBytes(memory.begin(), memory.end())));
  b.F.FEStart->SetValue(kStart);
  b.F.FENumReg->SetValue(count);
  b.F.CBLong->setChecked(showLong);
  b.F.CBFloat->setChecked(showFloat);
  // A marker in the request field: only a successful read replaces it, a failed one leaves it.
  b.F.EQuery->setText(QStringLiteral("previous"));
  b.Click(b.F.Button3);
  QCOMPARE(b.H.Log(), log);
  // Address 1, function 3, start register 100 as 00 64, the count as 00 nn, then CRC; every count
  // in the data fits one byte.
  const TBytes request = WithCrc({1, 3, 0, kStart, 0, static_cast<std::uint8_t>(count)});
  QCOMPARE(b.Sim.Modbus(1)->LastRequest(), request);
  QCOMPARE(b.F.EQuery->text(), log[0] == "OK" ? Hex(request) : QStringLiteral("previous"));
  QCOMPARE(b.CommandStatus(), b.Frame(true));
  // The command's button is enabled again once the command ends.
  QVERIFY(b.F.Button3->isEnabled());
}

void WindowCommandsTest::integratorRead_data() {
  QTest::addColumn<int>("row");
  QTest::addColumn<TSimSetup>("setup");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<bool>("twoReads");
  // Row 12: the float part 3F 00 00 00 is 0.5 and the integer part 00 00 00 0C is 12, shown summed
  // as 12,5; the parts lie 12 registers apart, at 384 and 396, so two requests go out.
  QTest::newRow("V1, total in two parts")
      << 12 << TSimSetup([](TSimLine& s) {
           return s.Modbus(1)->SetBytes(384, {0x3F, 0, 0, 0}) && s.Modbus(1)->SetBytes(396, {0, 0, 0, 0x0C});
         })
      << QStringList{"OK", "Raw: 3F 00 00 00 ", "Raw(i): 00 00 00 0C ", "V1 =    12,500000 M3"} << true;
  // Counter bytes 00 00 01 00 read big-endian give 256 seconds, and only one request goes out.
  QTest::newRow("Twork1, counter")
      << 18 << TSimSetup([](TSimLine& s) { return s.Modbus(1)->SetBytes(514, {0, 0, 1, 0}); })
      << QStringList{"OK", "Raw: 00 00 01 00 ", QStringLiteral("Twork1 = 256 сек")} << false;
  // 2.5f is stored as 40 20 00 00.
  QTest::newRow("Gv1, current value")
      << 26 << TSimSetup([](TSimLine& s) { return s.Modbus(1)->SetFloat(324, 2.5f); })
      << QStringList{"OK", "Raw: 40 20 00 00 ", QStringLiteral("Gv1 =     2,500000 M3/ч")} << false;
  // -1.25f is stored as BF A0 00 00; the quantity's name begins with a Cyrillic letter.
  QTest::newRow("T1, Cyrillic name")
      << 30 << TSimSetup([](TSimLine& s) { return s.Modbus(1)->SetFloat(256, -1.25f); })
      << QStringList{"OK", "Raw: BF A0 00 00 ", QStringLiteral("Т1 =    -1,250000 град.")} << false;
}

void WindowCommandsTest::integratorRead() {
  QFETCH(int, row);
  QFETCH(TSimSetup, setup);
  QFETCH(QStringList, log);
  QFETCH(bool, twoReads);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  QVERIFY(setup(b.Sim));
  b.F.CBInt->setCurrentIndex(row);
  b.Click(b.F.Button4);
  QCOMPARE(b.H.Log(), log);
  QCOMPARE(b.Sim.Modbus(1)->RequestCount(), twoReads ? 2u : 1u);
  const QString last = Hex(b.Sim.Modbus(1)->LastRequest());
  const QString query = b.F.EQuery->text();
  // With two reads the field holds both requests with exactly one "; " between them, the second
  // request last; with one read it holds that request followed by "; ".
  if (twoReads) {
    QVERIFY2(query.endsWith(QStringLiteral("; ") + last), qPrintable(query));
    QVERIFY2(query.count(QStringLiteral("; ")) == 1, qPrintable(query));
  } else {
    QCOMPARE(query, last + QStringLiteral("; "));
  }
  QCOMPARE(b.CommandStatus(), b.Frame(true));
}

void WindowCommandsTest::integratorSecondReadTimesOut() {
  // Byte-exact through the scripted line: the first read is answered, the second not.
  TCommaLocale comma;
  // The scripted backend answers only from its queue, so the single queued reply serves the first
  // request and the second meets silence.
  auto backend = std::make_unique<TScriptedComPortBackend>();
  auto line = backend->State();
  // Address 0, function 3, byte count 8, then eight data bytes, the first four of which are the
  // raw value logged below.
  line->Queue.push_back({WithCrc({0, 3, 8, 0x3F, 0, 0, 0, 0, 0, 0, 0}), 0, 0});
  TWindowHarness h(std::move(backend));
  // Short timeouts keep the unanswered second read and its retries quick.
  h.Window->Dal1538.SetPacketTimeout(50);
  h.Window->Dal1538.SetByteTimeout(20);
  // Row 0 reads registers 432 and 444, the same 12-register spacing as row 12's 384 and 396.
  h.Window->CBInt->setCurrentIndex(0);
  h.Window->Button4->click();
  // The first part is logged before the second read fails, so the log holds both the raw line and
  // the timeout, error code 2.
  QCOMPARE(h.Log(), (QStringList{"OK", "Raw: 3F 00 00 00 ", "Failed", "ErrCode=2"}));
  const TBytes first = WithCrc({0, 3, 0x01, 0xB0, 0, 4});   // register 432, 4 registers, address 0
  const TBytes second = WithCrc({0, 3, 0x01, 0xBC, 0, 4});  // register 444
  std::vector<TBytes> sent;  // a purge with nothing written after it leaves an empty entry
  for (const TBytes& r : line->Requests)
    if (!r.empty()) sent.push_back(r);
  QCOMPARE(sent.front(), first);
  QCOMPARE(sent.back(), second);
  // The request that went unanswered, then "; ".
  QCOMPARE(h.Window->EQuery->text(), Hex(second) + QStringLiteral("; "));
  // The port is closed exactly once, although the command failed part way.
  QCOMPARE(line->Calls.Close, 1);
}

void WindowCommandsTest::archiveBlock() {
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  std::array<std::uint8_t, 128> block{};
  // Odd values 1, 3, ... 255 make all 128 bytes distinct, so a misplaced byte would show in the
  // log.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 2 + 1);
  QVERIFY(b.Sim.Modbus(1)->SetArchiveBlock(7, block));
  b.F.FEArc->SetValue(7);
  b.Click(b.F.Button5);
  QStringList expected{"OK", "=Данные="};
  // 128 bytes give eight full 16-byte lines, then the empty line that follows a full last line.
  for (int line = 0; line < 8; ++line) {
    expected << QString::fromStdString(QvmText::HexText(std::span(block).subspan(line * 16, 16)));
  }
  expected << QString();
  QCOMPARE(b.H.Log(), expected);
  // Address 1, function 65, block 7 as 00 07, then 00 01 and the CRC.
  const TBytes request = WithCrc({1, 65, 0, 7, 0, 1});
  QCOMPARE(b.Sim.Modbus(1)->LastRequest(), request);
  QCOMPARE(b.F.EQuery->text(), Hex(request));
  QCOMPARE(b.CommandStatus(), b.Frame(true));
}

void WindowCommandsTest::doseRead_data() {
  QTest::addColumn<int>("high");
  QTest::addColumn<int>("low");
  QTest::addColumn<QString>("shown");
  // 0x007B = 123 tenths, shown as 12,3; 0xFFFF = 65535 tenths gives 6553,5.
  QTest::newRow("12,3") << 0x00 << 0x7B << "12,3";
  QTest::newRow("largest") << 0xFF << 0xFF << "6553,5";
  QTest::newRow("zero") << 0x00 << 0x00 << "0,0";
}

void WindowCommandsTest::doseRead() {
  QFETCH(int, high);
  QFETCH(int, low);
  QFETCH(QString, shown);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  QVERIFY(b.Sim.Modbus(1)->SetBytes(2201, {static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low)}));
  // Set beforehand so the final check proves the read replaced the field's value.
  b.F.FEDoza->SetValue(1);
  b.Click(b.F.Button6);
  // The dose line carries no trailing space, unlike the register hex lines.
  QCOMPARE(b.H.Log(), (QStringList{"OK", "=Данные=", QString::asprintf("%02X %02X", high, low)}));
  QCOMPARE(b.F.FEDoza->text(), shown);
  // Register 2201 is 0x0899.
  const TBytes request = WithCrc({1, 3, 0x08, 0x99, 0, 1});
  QCOMPARE(b.F.EQuery->text(), Hex(request));
  QCOMPARE(b.CommandStatus(), b.Frame(true));
}

void WindowCommandsTest::doseWrite_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<int>("written");
  // The typed value is written in tenths: 12,3 gives 123 (00 7B), 0,1 gives 1.
  QTest::newRow("12,3") << "12,3" << 123;
  QTest::newRow("0,1") << "0,1" << 1;
  QTest::newRow("largest") << "6553,5" << 65535;
  // Anything above 6553,5 is clamped to 65535, the largest word.
  QTest::newRow("above the range is clamped") << "9999" << 65535;
}

void WindowCommandsTest::doseWrite() {
  QFETCH(QString, typed);
  QFETCH(int, written);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  b.F.GroupBox8->show();  // hidden as shipped; shown here so the field takes typing
  b.F.show();
  QVERIFY(QTest::qWaitForWindowExposed(&b.F));
  b.F.FEDoza->setFocus();
  // Selecting all first makes the typed keys replace the field's text instead of adding to it.
  b.F.FEDoza->selectAll();
  QTest::keyClicks(b.F.FEDoza, typed);
  b.Click(b.F.Button7);
  QCOMPARE(b.H.Log(), QStringList{"OK"});
  // The simulator's register 2201 now holds the written tenths.
  QCOMPARE(b.Sim.Modbus(1)->Words(2201, 1),
           (std::vector<std::uint16_t>{static_cast<std::uint16_t>(written)}));
  const TBytes request = WithCrc({1, 6, 0x08, 0x99, std::uint8_t(written >> 8), std::uint8_t(written & 0xFF)});
  QCOMPARE(b.F.EQuery->text(), Hex(request));
  QCOMPARE(b.CommandStatus(), b.Frame(true));
}

void WindowCommandsTest::startPauseStopResetAndState() {
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  QVERIFY(b.Sim.Modbus(1)->SetBytes(2201, {0x00, 0x7B}));  // a dose to run
  struct Step {
    QPushButton* Button;
    std::uint16_t Register;
    std::uint16_t Value;
    std::uint16_t State;      // the controller's state afterwards
    const char* StateBytes;
    QString StateText;
  } steps[] = {
      {b.F.Button8, 2202, 1, 1, "00 01", QStringLiteral("запущен")},
      {b.F.Button9, 2202, 2, 2, "00 02", QStringLiteral("пауза")},
      {b.F.Button10, 2202, 0, 0, "00 00", QStringLiteral("остановлен")},
      {b.F.Button8, 2202, 1, 1, "00 01", QStringLiteral("запущен")},
      {b.F.Button11, 2203, 1, 0, "00 00", QStringLiteral("остановлен")},
  };
  // After each command the state is read with Button12, so every step is confirmed twice.
  for (const Step& s : steps) {
    b.Click(s.Button);
    QCOMPARE(b.H.Log(), QStringList{"OK"});
    const TBytes request = WithCrc({1, 6, std::uint8_t(s.Register >> 8), std::uint8_t(s.Register & 0xFF), 0,
                                    std::uint8_t(s.Value)});
    QCOMPARE(b.Sim.Modbus(1)->LastRequest(), request);
    QCOMPARE(b.F.EQuery->text(), Hex(request));
    // A single-register write request is eight bytes, three characters each in the field.
    QCOMPARE(b.F.EQuery->text().size(), 8 * 3);
    QCOMPARE(b.Sim.Modbus(1)->Dosing().State(), s.State);
    QCOMPARE(b.CommandStatus(), b.Frame(true));

    b.Click(b.F.Button12);
    QCOMPARE(b.H.Log(), (QStringList{"OK", "=Данные=", QString::fromLatin1(s.StateBytes),
                                     QStringLiteral("Состояние дозатора: ") + s.StateText}));
    // The state read asks for one register at 2202, 0x089A.
    QCOMPARE(b.F.EQuery->text(), Hex(WithCrc({1, 3, 0x08, 0x9A, 0, 1})));
  }
  // Any other value is an error.
  QVERIFY(b.Sim.Modbus(1)->Dosing().ForceError(256));
  b.Click(b.F.Button12);
  QCOMPARE(b.H.Log(), (QStringList{"OK", "=Данные=", "01 00", QStringLiteral("Состояние дозатора: ошибка")}));
}

void WindowCommandsTest::failures_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<int>("faultKind");  // TSimFaultKind
  QTest::addColumn<int>("param");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<int>("attempts");
  // Error code 2 is what a timeout reports.
  const QStringList timeout{"Failed", "ErrCode=2"};
  // Silence and a bad CRC are retried up to three requests, an exception reply ends after one; the
  // attempts column checks how often the driver repeats.
  QTest::newRow("identification, silent") << "Button2" << int(TSimFaultKind::NoAnswer) << 0 << timeout << 3;
  QTest::newRow("dose write, silent") << "Button7" << int(TSimFaultKind::NoAnswer) << 0 << timeout << 3;
  QTest::newRow("reset, silent") << "Button11" << int(TSimFaultKind::NoAnswer) << 0 << timeout << 3;
  QTest::newRow("archive, bad CRC") << "Button5" << int(TSimFaultKind::BadCrc) << 0
                                    << QStringList{"Failed", "ErrCode=5"} << 3;
  QTest::newRow("dose write, exception") << "Button7" << int(TSimFaultKind::Exception) << 4
                                         << QStringList{"Failed", "ErrCode=4"} << 1;
  QTest::newRow("state read, exception") << "Button12" << int(TSimFaultKind::Exception) << 2
                                         << QStringList{"Failed", "ErrCode=4"} << 1;
  // A reply cut short ends in a timeout, not in a CRC error.
  QTest::newRow("dose read, cut reply") << "Button6" << int(TSimFaultKind::Truncate) << 1 << timeout << 3;
}

void WindowCommandsTest::failures() {
  QFETCH(QString, button);
  QFETCH(int, faultKind);
  QFETCH(int, param);
  QFETCH(QStringList, log);
  QFETCH(int, attempts);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  // The fault kind travels through the data table as int and is cast back here.
  b.Sim.Modbus(1)->Faults().Set({static_cast<TSimFaultKind>(faultKind), static_cast<std::uint32_t>(param), 0, -1});
  // Short enough for a quick test, long enough for an answer on a busy machine.
  b.F.Dal1538.SetPacketTimeout(150);
  b.F.Dal1538.SetByteTimeout(100);
  // Markers in the request and dose fields: a failed command must leave both as they were.
  b.F.EQuery->setText(QStringLiteral("previous"));
  b.F.FEDoza->SetValue(4.5);
  // Buttons are looked up by object name, so the data rows can name them as text.
  b.Click(b.F.findChild<QPushButton*>(button));
  QCOMPARE(b.H.Log(), log);
  QCOMPARE(b.F.EQuery->text(), QStringLiteral("previous"));
  QCOMPARE(b.F.FEDoza->text(), QStringLiteral("4,5"));
  QCOMPARE(b.Sim.Modbus(1)->RequestCount(), std::uint64_t(attempts));
  // Identification posts no sending notice, every other command does.
  QCOMPARE(b.CommandStatus(), b.Frame(button != QStringLiteral("Button2")));
  QVERIFY(!b.F.qvmComPort.Opened());
}

void WindowCommandsTest::closeDuringACommand_data() {
  QTest::addColumn<int>("way");
  // Ways 0 and 3 both close through close(); way 3 does it at once, while the port is being
  // opened.
  QTest::newRow("close box") << 0;
  QTest::newRow("Esc in the data log") << 1;
  QTest::newRow("Exit button") << 2;
  QTest::newRow("while the port opens") << 3;
}

void WindowCommandsTest::closeDuringACommand() {
  QFETCH(int, way);
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  b.Sim.Modbus(1)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1});
  b.F.show();
  QVERIFY(QTest::qWaitForWindowExposed(&b.F));
  b.F.MDebug->setPlainText(QStringLiteral("previous"));
  // Left alone the command would wait 3 x 520 ms for the silent instrument.
  const auto closeIt = [&] {
    switch (way) {
      case 1: QTest::keyClick(b.F.MDebug, Qt::Key_Escape); break;
      case 2: b.F.Button1->click(); break;
      default: b.F.close(); break;
    }
  };
  bool runningWhenClosed = false;
  if (way == 3) {
    // Closed from the events that the frame's first status message lets through.
    QTimer::singleShot(0, &b.F, [&] { closeIt(); });
  } else {
    // At 150 ms the command is still inside its first 520 ms wait.
    QTimer::singleShot(150, &b.F, [&] {
      runningWhenClosed = b.F.CommandRunning();
      closeIt();
    });
  }
  QElapsedTimer clock;
  clock.start();
  b.F.Button2->click();
  // Under 600 ms proves the close cut the wait short; three full waits would take about 1560 ms.
  const qint64 took = clock.elapsed();
  QVERIFY2(took < 600, qPrintable(QString::number(took)));
  // Way 3 does not record the flag, so it is checked only for the others.
  if (way != 3) QVERIFY(runningWhenClosed);
  QVERIFY(!b.F.isVisible());
  QVERIFY(!b.F.CommandRunning());
  QVERIFY(!b.F.qvmComPort.Opened());
  // The outcome of the abandoned exchange is not shown.
  QCOMPARE(b.F.MDebug->toPlainText(), QStringLiteral("previous"));
  // The line is free again: another master can open the port.
  TqvmComPort other;
  // Opening port 5 from a second port object succeeds only if the window released it.
  other.SetComPort(5);
  QVERIFY(other.Open());
  other.Close();
}

// While a command has the port, the port, speed and address take no input,
// and the closing message names the port the command opened.
void WindowCommandsTest::lineSettingsLockedDuringACommand() {
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  b.Sim.Modbus(1)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 1});  // the first attempt goes unanswered
  b.F.show();
  QVERIFY(QTest::qWaitForWindowExposed(&b.F));
  QList<QWidget*> locked;
  bool keysIgnored = false;
  // At 150 ms the command is waiting out the unanswered first attempt, so the controls must be
  // locked then.
  QTimer::singleShot(150, &b.F, [&] {
    // Port list, speed list, Edit1 and the address field are each expected disabled.
    for (QWidget* w : QList<QWidget*>{b.F.CBPort, b.F.CBBaud, b.F.Edit1, b.F.SENetAddr})
      if (!w->isEnabled()) locked.append(w);
    QTest::keyClick(b.F.CBPort, Qt::Key_Down);
    QTest::keyClick(b.F.CBBaud, Qt::Key_Up);
    // The indices stay at 4 and 2, the values from the settings text, only if the keys were
    // ignored.
    keysIgnored = b.F.CBPort->currentIndex() == 4 && b.F.CBBaud->currentIndex() == 2;
    // Even a change made behind the user's back does not rename the open port.
    b.F.CBPort->setCurrentIndex(1);
  });
  b.Click(b.F.Button2);
  QCOMPARE(locked.size(), 4);
  QVERIFY(keysIgnored);
  // The second attempt is answered, so the command still succeeds.
  QCOMPARE(b.H.Log().value(0), QStringLiteral("OK"));
  // The last status entry still names COM5, although the port list now shows index 1.
  QCOMPARE(b.CommandStatus().value(b.CommandStatus().size() - 1).Text, kClose);
  // All four controls are enabled again once the command has ended.
  for (QWidget* w : QList<QWidget*>{b.F.CBPort, b.F.CBBaud, b.F.Edit1, b.F.SENetAddr}) QVERIFY(w->isEnabled());
}

// The protocol choice lies outside its group, never shown: no command
// enables it, so the keyboard never reaches it either.
void WindowCommandsTest::hiddenProtocolChoiceStaysDisabled() {
  TBench b;
  QVERIFY2(b.Start(), b.Sim.LastError().c_str());
  b.F.show();
  QVERIFY(QTest::qWaitForWindowExposed(&b.F));
  // Identification, register read, start, then identification again, so the checks also run after
  // a repeated command.
  for (QPushButton* command : {b.F.Button2, b.F.Button3, b.F.Button8, b.F.Button2}) {
    b.Click(command);
    for (QRadioButton* hidden : {b.F.RBZor, b.F.RBModbus}) {
      QVERIFY(!hidden->isEnabled());
      QVERIFY(hidden->visibleRegion().isEmpty());
    }
    // Shift+Tab from the address field and Tab from the port list walk the
    // whole round without landing on either, and Space flips nothing.
    for (const auto& [start, key] : {std::pair<QWidget*, Qt::Key>{b.F.Edit1, Qt::Key_Backtab},
                                     std::pair<QWidget*, Qt::Key>{b.F.CBPort, Qt::Key_Tab}}) {
      start->setFocus(Qt::OtherFocusReason);
      // Every widget the focus reaches within 40 presses is checked.
      for (int k = 0; k < 40; ++k) {
        QTest::keyClick(QApplication::focusWidget(), key,
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus != b.F.RBZor && focus != b.F.RBModbus);
      }
    }
    // Space on whatever holds the focus must not change a hidden radio button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  }
  // RBZor is still the checked choice after all the commands and keys.
  QVERIFY(b.F.RBZor->isChecked());
  QVERIFY(!b.F.RBModbus->isChecked());
}

QTEST_MAIN(WindowCommandsTest)
#include "WindowCommandsTest.moc"

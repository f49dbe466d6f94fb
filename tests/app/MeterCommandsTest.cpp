// The window's meter-protocol commands end to end: identification on either
// protocol, the correction coefficients and the calibration stamp, against
// simulated instruments on a real pseudo-terminal that the port map names
// COM5; what the status line and the fields show and what the meter's memory
// holds afterwards. Also a refused instrument, the failures, and closing the
// window while the identification waits for a silent line.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>

#include "AppTestSupport.h"
#include "InstrumentIdTables.h"
#include "LoopbackServer.h"
#include "QvmClock.h"
#include "SimLine.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"

using TBytes = std::vector<std::uint8_t>;
using TSimSetup = std::function<void(TSimLine&)>;
// Registering the callable type lets the data-driven tests carry a per-row simulator setup in a
// QTest column and read it back with QFETCH.
Q_DECLARE_METATYPE(TSimSetup)

class MeterCommandsTest : public QObject {
  Q_OBJECT
 private slots:
  void noInstrument();
  void searchStatus();
  void meterIdentification_data();
  void meterIdentification();
  void checkReadFails();
  void modbusIdentification_data();
  void modbusIdentification();
  void correctionWriteAndStamp();
  void stampDates_data();
  void stampDates();
  void correctionReadClamps();
  void refusedInstrument();
  void unstampedMeter();
  void stampWriteFailureIsReported();
  void coefficientWriteFailureIsReported();
  void portDoesNotOpen();
  void modbusTcpLineIsRefused();
  void closeDuringIdentification();
};

namespace {

// The meter address that the bench's configuration sets as NetAddr=5 and that every simulated
// device is added at.
constexpr std::uint8_t kAddr = 5;
// The tests expect black for progress and neutral messages, red for failures and refusals, and
// this green for the two success messages.
const QColor kBlack(0, 0, 0), kRed(255, 0, 0), kGreen(0, 128, 0);

// Builds the four expected field texts from an identification table row, in the same order that
// TBench::Fields reads the four edits.
QStringList Row(const TInstrumentIdRow& r) {
  return {QString::fromUtf8(r.DevType), QString::fromUtf8(r.PoName), QString::fromUtf8(r.PoVer),
          QString::fromUtf8(r.Crc)};
}
const QStringList kEmpty{QString(), QString(), QString(), QString()};

// Splits a value into four bytes, most significant first. For example, 110005 is 0x0001ADB5, which
// gives {0x00, 0x01, 0xAD, 0xB5}.
TBytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A window on COM5 at 57600 baud, address 5, with the window's own timeouts
// (a simulator thread held up by a busy machine still makes them) and few
// attempts so that failures come quickly.
struct TBench {
  // The configuration selects COM5 and address 5, so Start must link the simulator as COM5 for the
  // window to reach it.
  TWindowHarness H{QStringLiteral("[Signature]\nPort=5\nBaud=2\nNetAddr=5\n")};
  TSimLine Sim;
  TIDMainFrm& F = *H.Window;
  // Incremented from the frame observer, which may run on the simulator's thread, so both counters
  // are atomic.
  std::atomic<int> Requests{0};     // requests the line saw
  // Decremented on each reply. The setter fires only on the step from 1 to 0, so -1 never fires
  // it, and once the count passes zero it stays negative and cannot fire again.
  std::atomic<int> FaultAfter{-1};  // replies after which FaultSetter runs once
  std::function<void()> FaultSetter;

  explicit TBench(const char* profile = nullptr, bool quick = true) {
    if (profile != nullptr) Sim.AddDevice(kAddr, profile);
    Sim.Freeze(true);
    // Incoming frames are the window's requests and are counted. Outgoing frames are the
    // simulator's replies and drive the one-shot fault.
    Sim.SetFrameObserver([this](bool incoming, const TBytes&, const std::string&) {
      if (incoming) {
        ++Requests;
      } else if (--FaultAfter == 0 && FaultSetter) {
        FaultSetter();
      }
    });
    if (quick) {
      // Both protocol objects get the same short timeouts, so a failure path ends in seconds
      // whichever protocol the window uses.
      for (TqvmCustomProtocol* p : {static_cast<TqvmCustomProtocol*>(&F.Zor360), static_cast<TqvmCustomProtocol*>(&F.Dal1538)}) {
        p->SetPacketTimeout(500);
        p->SetByteTimeout(200);
      }
      // With two attempts per request, a fault set for a fixed number of replies lines up with a
      // known number of exchanges.
      F.Zor360.SetRepeatCount(2);
      F.Dal1538.SetRepeatCount(2);
    }
  }
  // Linking as COM5 is attempted only if the simulator started, and both steps must succeed.
  bool Start() { return Sim.Start() && Sim.LinkAsCom(5); }
  // Keeps only the first status entry and zeroes the request count, so StatusFrom(1) and Requests
  // then show only what the next command produced.
  void Mark() { H.Status.remove(1, H.Status.size() - 1); Requests = 0; }
  QStringList Fields() const {
    return {F.EDevType->text(), F.EPOName->text(), F.EPOVer->text(), F.ECRC->text()};
  }
  TStatusEntry Last() const { return H.Status.last(); }
  // Reads the status label's text colour as painted, which is independent of the recorded status
  // list.
  QColor Colour() const { return F.LStatus->palette().color(QPalette::WindowText); }
  // Reads n bytes at address 'at' of the simulated meter's Cfg area, as the window's commands left
  // them.
  TBytes Cfg(std::uint16_t at, std::size_t n) { return *Sim.Meter(kAddr)->Read(TSimMeterArea::Cfg, at, n); }
  // Because QVERIFY returns from this helper on failure, a failed write is reported but the
  // calling test carries on.
  void SetCfg(std::uint16_t at, const TBytes& b) { QVERIFY(Sim.Meter(kAddr)->Write(TSimMeterArea::Cfg, at, b)); }
  void DoubleClick() { QTest::mouseDClick(F.LStatus, Qt::LeftButton); }
};

}  // namespace

// With no device on the line the search fails. The earlier "old" device type must be cleared, the
// port closed and Button2 enabled again.
void MeterCommandsTest::noInstrument() {
  TBench b;
  QVERIFY(b.Start());
  b.F.EDevType->setText("old");
  b.Mark();
  b.F.BReadClick();
  QCOMPARE(b.H.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("Открытие порта COM5"), kBlack},
                                                  {QStringLiteral("Поиск прибора (COM5), адрес 5"), kBlack},
                                                  {QStringLiteral("Не удалось установить связь с прибором"), kRed}}));
  QCOMPARE(b.Fields(), kEmpty);
  QVERIFY(!b.F.qvmComPort.Opened());
  QVERIFY(b.F.Button2->isEnabled());
}

// Uses its own harness on COM2 to show that the search message takes the port number from the
// configuration rather than a fixed COM5.
void MeterCommandsTest::searchStatus() {
  TWindowHarness h(QStringLiteral("[Signature]\nPort=2\nBaud=2\nNetAddr=5\n"));
  TSimLine sim;
  QVERIFY(sim.AddDevice(5, "zor360"));
  QVERIFY(sim.Start() && sim.LinkAsCom(2));
  h.Window->BReadClick();
  QVERIFY(h.Status.contains(TStatusEntry{QStringLiteral("Поиск прибора (COM2), адрес 5"), kBlack}));
  QCOMPARE(h.Status.last(), (TStatusEntry{QStringLiteral("Данные прочитаны успешно"), kGreen}));
}

// Each row gives the profile, the ExtInfo flag, a setup run on the simulator before it starts, the
// final status text and the expected four fields.
void MeterCommandsTest::meterIdentification_data() {
  QTest::addColumn<QString>("profile");
  QTest::addColumn<bool>("extInfo");
  QTest::addColumn<TSimSetup>("setup");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QStringList>("fields");
  const QString ok = QStringLiteral("Данные прочитаны успешно");
  const QString unknown = QStringLiteral("Неизвестный тип прибора");
  const TSimSetup none = [](TSimLine&) {};
  // Stores a device number big-endian at Cfg address 338, which is where the rows below put the
  // number that selects an identification row.
  auto number = [](std::uint32_t n) {
    return TSimSetup([n](TSimLine& s) { s.Meter(kAddr)->Write(TSimMeterArea::Cfg, 338, Be32(n)); });
  };
  // The same ZOR-340 profile is unknown without ExtInfo and maps to MeterIdTable[0] with it.
  QTest::newRow("ZOR-340 without ExtInfo") << "zor340" << false << none << unknown << kEmpty;
  QTest::newRow("ZOR-340 with ExtInfo") << "zor340" << true << none << ok << Row(MeterIdTable[0]);
  // 110005 and 120005 both map to SpecialIdRow, while 11000 and 130005 fall back to the first
  // family row.
  QTest::newRow("ZOR-360 110005 no markers") << "zor360s" << false << none << ok << Row(SpecialIdRow);
  QTest::newRow("ZOR-360 120005 no markers") << "zor360s" << false << number(120005) << ok << Row(SpecialIdRow);
  QTest::newRow("ZOR-360 11000 no markers") << "zor360s" << false << number(11000) << ok << Row(FamilyIdTable[0]);
  QTest::newRow("ZOR-360 130005 no markers") << "zor360s" << true << number(130005) << ok << Row(FamilyIdTable[0]);
  // Even with device number 110005 present, the block at 1300 decides the result. Its second byte
  // 0x02 picks TypeIdTable[2], bytes 3 and 7 give version "3.07", and the CRC is the complement of
  // the four bytes at 1296: ~0x12345678 is 0xEDCBA987.
  QTest::newRow("markers win over 110005")
      << "zor360" << false << TSimSetup([](TSimLine& s) {
           auto m = s.Meter(kAddr);
           m->Write(TSimMeterArea::Cfg, 338, Be32(110005));
           m->Write(TSimMeterArea::Cfg, 1296, {0x12, 0x34, 0x56, 0x78});
           m->Write(TSimMeterArea::Cfg, 1300, {0x5A, 0x02, 0, 0, 0x03, 0x07, 0, 0xA5});
         })
      << ok
      << QStringList{QString::fromUtf8(TypeIdTable[2].DevType), QString::fromUtf8(TypeIdTable[2].PoName),
                     "3.07", "EDCBA987"};
  // Type byte 0x08 finds no table entry, so type and name stay empty while the version still reads
  // "2.05" and the CRC is ~0xFFFFFFFE, which is "00000001".
  QTest::newRow("type byte beyond the table")
      << "zor360" << false << TSimSetup([](TSimLine& s) {
           s.Meter(kAddr)->Write(TSimMeterArea::Cfg, 1300, {0x5A, 0x08, 0, 0, 0x02, 0x05, 0, 0xA5});
           s.Meter(kAddr)->Write(TSimMeterArea::Cfg, 1296, {0xFF, 0xFF, 0xFF, 0xFE});
         })
      << ok << QStringList{QString(), QString(), "2.05", "00000001"};
  // The identification text is replaced so that one reply names both PIK-340 and DAL33B, and the
  // expected result is family 1.
  QTest::newRow("DAL33B and PIK-340: family 1")
      << "dal33b" << false << TSimSetup([](TSimLine& s) { s.Meter(kAddr)->SetIdText("PIK-340 / DAL33B"); }) << ok
      << Row(FamilyIdTable[1]);
  QTest::newRow("PIK-340") << "pik340" << false << none << ok << Row(FamilyIdTable[2]);
  QTest::newRow("unknown text") << "dalm" << false << none << unknown << kEmpty;
}

void MeterCommandsTest::meterIdentification() {
  QFETCH(QString, profile);
  QFETCH(bool, extInfo);
  QFETCH(TSimSetup, setup);
  QFETCH(QString, status);
  QFETCH(QStringList, fields);
  // The profile name is passed as Latin-1 bytes, so row names must stay ASCII.
  TBench b(profile.toLatin1().constData());
  // Runs before Start so that the memory contents are in place before the first request arrives.
  setup(b.Sim);
  QVERIFY(b.Start());
  b.F.ExtInfo = extInfo;
  b.Mark();
  b.F.BReadClick();
  QVERIFY(b.H.Status.contains(TStatusEntry{QStringLiteral("Чтение данных ..."), kBlack}));
  // The expected colour follows from the status text: green only for the success message, red for
  // everything else.
  QCOMPARE(b.Last(), (TStatusEntry{status, status == QStringLiteral("Данные прочитаны успешно") ? kGreen : kRed}));
  QCOMPARE(b.Fields(), fields);
  QVERIFY(!b.F.qvmComPort.Opened());
}

void MeterCommandsTest::checkReadFails() {
  // Found, but the meter falls silent after its device number: the success
  // message with empty fields.
  TBench b("zor360");
  // Two replies go through, then the meter stops answering. The window still reports success, with
  // all four fields empty.
  b.FaultAfter = 2;
  b.FaultSetter = [&b] { b.Sim.Meter(kAddr)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1}); };
  QVERIFY(b.Start());
  b.F.BReadClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Данные прочитаны успешно"), kGreen}));
  QCOMPARE(b.Fields(), kEmpty);
}

void MeterCommandsTest::modbusIdentification_data() {
  QTest::addColumn<QString>("profile");
  // The two-byte register 320 is written high byte first. The negative values -1 and -2 are flags,
  // not register contents.
  QTest::addColumn<int>("variantHigh");  // high byte of 320, -1: leave; -2: the variant read fails
  QTest::addColumn<QStringList>("fields");
  QTest::newRow("DAL-15.38") << "dal1538" << -1 << Row(ModbusIdTable[0]);
  QTest::newRow("PIK") << "pik" << -1 << Row(ModbusIdTable[0]);
  QTest::newRow("TDAL2 high byte 0") << "tdal2" << 0 << Row(ModbusIdTable[1]);
  QTest::newRow("TDAL2 high byte 1") << "tdal2" << 1 << Row(ModbusIdTable[2]);
  QTest::newRow("TDAL2 high byte 255") << "tdal2" << 255 << Row(ModbusIdTable[2]);
  QTest::newRow("TDAL2 variant read fails") << "tdal2v2" << -2 << Row(ModbusIdTable[1]);
  QTest::newRow("TDALR") << "tdalr" << -1 << Row(ModbusIdTable[4]);
  QTest::newRow("TDAL") << "tdal" << -1 << Row(ModbusIdTable[3]);
}

void MeterCommandsTest::modbusIdentification() {
  QFETCH(QString, profile);
  QFETCH(int, variantHigh);
  QFETCH(QStringList, fields);
  TBench b(profile.toLatin1().constData());
  // High byte 0 selects ModbusIdTable[1], while both 1 and 255 select ModbusIdTable[2].
  if (variantHigh >= 0) QVERIFY(b.Sim.Modbus(kAddr)->SetBytes(320, {static_cast<std::uint8_t>(variantHigh), 0}));
  if (variantHigh == -2) {
    // Identification, 320 and 315 answered; the variant read gets an exception.
    b.FaultAfter = 3;
    // Replies to identification, 320 and 315 come first. The fourth request gets the exception,
    // and the result falls back to ModbusIdTable[1].
    b.FaultSetter = [&b] { b.Sim.Modbus(kAddr)->Faults().Set({TSimFaultKind::Exception, 2, 0, 1}); };
  }
  QVERIFY(b.Start());
  // Selecting the Modbus radio button before the click switches the read to the other protocol.
  b.F.RBModbus->setChecked(true);
  b.Mark();
  b.F.BReadClick();
  // Entry 1 of the entries after Mark is the Modbus search message, which names the port in a
  // different form from the meter protocol's.
  QCOMPARE(b.H.StatusFrom(1).value(1), (TStatusEntry{QStringLiteral("Поиск прибора ...COM5"), kBlack}));
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Данные прочитаны успешно"), kGreen}));
  QCOMPARE(b.Fields(), fields);
  // Four requests means the window did not repeat the variant read after the exception answer.
  if (variantHigh == -2) QCOMPARE(b.Requests.load(), 4);
}

void MeterCommandsTest::correctionWriteAndStamp() {
  TBench b("dal33b");
  QVERIFY(b.Start());
  // While this clock object lives, the window's date is pinned to 5 December 2024, and that date
  // appears in the stamp as bytes 0x24 0x12 0x05.
  QvmClock::TFixedClock clock({2024, 12, 5, 4, 10, 0, 0, 0});
  b.F.FEK01->SetValue(0.0125);
  b.F.FEK02->SetValue(-0.05);
  b.F.FEKU1->SetValue(1);
  b.F.FEKU2->SetValue(0.98);
  // EWrite is off before the first write command, and the command switches it on.
  QVERIFY(!b.F.Zor360.EWrite());
  b.Mark();
  b.F.BWriteSecClick();
  QCOMPARE(b.H.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("Открытие порта COM5"), kBlack},
                                                  {QStringLiteral("Запись данных ..."), kBlack},
                                                  {QStringLiteral("Данные записаны успешно"), kGreen}}));
  // The four coefficients land in field order at 1456, four bytes each, in the same layout that
  // correctionReadClamps reads back.
  QCOMPARE(b.Cfg(1456, 16), (TBytes{0x3C, 0x4C, 0xCC, 0xCD, 0xBD, 0x4C, 0xCC, 0xCD, 0x3F, 0x80, 0x00, 0x00, 0x3F,
                                    0x7A, 0xE1, 0x48}));
  QCOMPARE(b.Cfg(1496, 8), (TBytes{0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD}));
  QVERIFY(b.F.Zor360.EWrite());  // stays on for the rest of the run
  QVERIFY(!b.F.qvmComPort.Opened());

  b.Mark();
  // A double-click on the status label reads the stamp back and shows it in black without leaving
  // the port open.
  b.DoubleClick();
  QCOMPARE(b.H.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("9669 2024.12.05"), kBlack}}));
  QCOMPARE(b.F.LStatus->text(), QStringLiteral("9669 2024.12.05"));
  QCOMPARE(b.Colour(), kBlack);
  QVERIFY(!b.F.qvmComPort.Opened());
}

void MeterCommandsTest::stampDates_data() {
  QTest::addColumn<int>("year");
  QTest::addColumn<int>("month");
  QTest::addColumn<int>("day");
  QTest::addColumn<QByteArray>("date");  // stamp bytes 4..6
  QTest::addColumn<QString>("shown");
  // The date bytes repeat the two-digit year, month and day as hex digits, for example 2025-01-31
  // gives 0x25 0x01 0x31.
  QTest::newRow("31 January 2025") << 2025 << 1 << 31 << QByteArray("\x25\x01\x31", 3) << "9669 2025.01.31";
  // Only two year digits are stored, so 2100 is written as 0x00 and reads back as 2000.
  QTest::newRow("year 2100") << 2100 << 7 << 9 << QByteArray("\x00\x07\x09", 3) << "9669 2000.07.09";
  QTest::newRow("year 2099") << 2099 << 12 << 31 << QByteArray("\x99\x12\x31", 3) << "9669 2099.12.31";
}

void MeterCommandsTest::stampDates() {
  QFETCH(int, year);
  QFETCH(int, month);
  QFETCH(int, day);
  QFETCH(QByteArray, date);
  QFETCH(QString, shown);
  // The "dalm" profile is unknown to identification, yet the write command accepts it.
  TBench b("dalm");
  QVERIFY(b.Start());
  QvmClock::TFixedClock clock({year, month, day, 0, 12, 0, 0, 0});
  b.F.BWriteSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Данные записаны успешно"), kGreen}));
  const TBytes stamp = b.Cfg(1496, 8);
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(stamp.data()) + 4, 3), date);
  b.DoubleClick();
  QCOMPARE(b.Last(), (TStatusEntry{shown, kBlack}));
}

void MeterCommandsTest::correctionReadClamps() {
  TBench b("dal33b");
  QVERIFY(b.Start());
  // 0.5, -0.05, 0.95, 1.25
  b.SetCfg(1456, {0x3F, 0x00, 0x00, 0x00, 0xBD, 0x4C, 0xCC, 0xCD, 0x3F, 0x73, 0x33, 0x33, 0x3F, 0xA0, 0x00, 0x00});
  b.Mark();
  b.F.BReadSecClick();
  QCOMPARE(b.H.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("Открытие порта COM5"), kBlack},
                                                  {QStringLiteral("Чтение данных ..."), kBlack},
                                                  {QStringLiteral("Данные прочитаны успешно"), kGreen}}));
  QCOMPARE(b.F.FEK01->text(), QStringLiteral("0.1000"));
  QCOMPARE(b.F.FEK02->text(), QStringLiteral("-0.0500"));
  QCOMPARE(b.F.FEKU1->text(), QStringLiteral("0.9500"));
  QCOMPARE(b.F.FEKU2->text(), QStringLiteral("1.1000"));

  // A failed read keeps the fields.
  b.FaultAfter = 1;  // the identification is answered
  b.FaultSetter = [&b] { b.Sim.Meter(kAddr)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1}); };
  b.F.BReadSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Тайм-аут при чтении данных"), kRed}));
  QCOMPARE(b.F.FEK01->text(), QStringLiteral("0.1000"));
  QCOMPARE(b.F.FEKU2->text(), QStringLiteral("1.1000"));
}

void MeterCommandsTest::refusedInstrument() {
  // The identification reply names an instrument that the commands refuse. Its name appears in
  // quotes in the refusal.
  TBench b("zor360");
  QVERIFY(b.Start());
  const TBytes before = b.Cfg(1456, 48);
  const QString refused = QStringLiteral("Прибор \"ZOR-360 Тепловычислитель\" не поддерживается.");
  b.Mark();
  b.F.BWriteSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{refused, kRed}));
  // One request means only the identification was exchanged. Nothing was unlocked, written or
  // read.
  QCOMPARE(b.Requests.load(), 1);
  b.Mark();
  b.F.BReadSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{refused, kRed}));
  QCOMPARE(b.Requests.load(), 1);
  // The 48 bytes from 1456 are the same before and after the refused commands.
  QCOMPARE(b.Cfg(1456, 48), before);
  QVERIFY(!b.F.Zor360.EWrite());
  b.Mark();
  // After a refusal the stamp read neither sends a request nor replaces the refusal on the status
  // line.
  b.DoubleClick();
  QCOMPARE(b.H.Status.size(), 1);  // the status line is not changed
  QCOMPARE(b.F.LStatus->text(), refused);
  QCOMPARE(b.Requests.load(), 1);

  // No answer at all: the quotes hold nothing.
  TBench silent;
  QVERIFY(silent.Start());
  silent.F.BWriteSecClick();
  QCOMPARE(silent.Last(), (TStatusEntry{QStringLiteral("Прибор \"\" не поддерживается."), kRed}));
}

void MeterCommandsTest::unstampedMeter() {
  TBench b("dal33b");
  QVERIFY(b.Start());
  b.Mark();
  b.DoubleClick();
  // A meter that was never stamped reads as "Нет данных", shown in black as a neutral message
  // rather than a failure.
  QCOMPARE(b.H.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("Нет данных"), kBlack}}));
  // Markers absent although the rest looks like a stamp.
  b.SetCfg(1496, {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0x00});
  b.DoubleClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Нет данных"), kBlack}));
}

void MeterCommandsTest::stampWriteFailureIsReported() {
  TBench b("dal33b");
  QVERIFY(b.Start());
  QvmClock::TFixedClock clock({2024, 12, 5, 4, 10, 0, 0, 0});
  // Identification and unlock answered; the stamp write's two attempts get no
  // answer; the coefficient write goes through.
  b.FaultAfter = 2;
  // After the second reply, the next two requests get no answer, which uses up the stamp write's
  // two attempts. The coefficient write then goes through, yet the status still reports the
  // timeout.
  b.FaultSetter = [&b] { b.Sim.Meter(kAddr)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 2}); };
  b.F.FEK01->SetValue(0.0125);
  b.F.BWriteSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Тайм-аут при чтении данных"), kRed}));
  QCOMPARE(b.Cfg(1456, 4), (TBytes{0x3C, 0x4C, 0xCC, 0xCD}));
  // (The meter took the stamp; only its answers were lost, which the window
  // cannot tell from a stamp that never arrived.)
}

void MeterCommandsTest::coefficientWriteFailureIsReported() {
  TBench b("dal33b");
  QVERIFY(b.Start());
  QvmClock::TFixedClock clock({2024, 12, 5, 4, 10, 0, 0, 0});
  // The stamp at 1496 already holds its bytes when the coefficient write times out, so a reported
  // failure can leave a stamped meter behind.
  b.FaultAfter = 3;  // identification, unlock, stamp answered
  b.FaultSetter = [&b] { b.Sim.Meter(kAddr)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1}); };
  b.F.BWriteSecClick();
  QCOMPARE(b.Last(), (TStatusEntry{QStringLiteral("Тайм-аут при чтении данных"), kRed}));
  QCOMPARE(b.Cfg(1496, 8), (TBytes{0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD}));
}

void MeterCommandsTest::portDoesNotOpen() {
  TWindowHarness h(QStringLiteral("[Signature]\nPort=9\nBaud=2\n"));
  // The port maps to a path that does not exist, so opening it fails for every command.
  QVERIFY(h.MapPort(9, h.FilePath(QStringLiteral("nothing-here"))));
  h.Window->EDevType->setText("old");
  // Each handler is called through a member pointer. All three must report the same failure and
  // enable Button2 again.
  for (auto handler : {&TIDMainFrm::BReadClick, &TIDMainFrm::BWriteSecClick, &TIDMainFrm::BReadSecClick}) {
    h.Status.remove(1, h.Status.size() - 1);
    (h.Window.get()->*handler)();
    QCOMPARE(h.Status.last(), (TStatusEntry{QStringLiteral("Не удалось открыть порт COM9"), kRed}));
    QVERIFY(h.Window->Button2->isEnabled());
  }
  // The "old" type set before the loop has been cleared by the time the commands finish.
  QCOMPARE(h.Window->EDevType->text(), QString());
  h.Status.remove(1, h.Status.size() - 1);
  // With the port unopenable, the stamp read adds no message.
  QTest::mouseDClick(h.Window->LStatus, Qt::LeftButton);
  QCOMPARE(h.Status.size(), 1);  // no message
  QVERIFY(h.Window->Button2->isEnabled());
}

// COM9 stands for a Modbus TCP server: the meter commands refuse it at once
// and say why; the server never sees a connection.
void MeterCommandsTest::modbusTcpLineIsRefused() {
  TLoopbackServer server;
  TWindowHarness h(QStringLiteral("[Signature]\nPort=9\nBaud=2\n"));
  // The mapped URL names the Modbus TCP scheme, which the meter commands refuse before any
  // connection attempt.
  const QString url = QString::fromStdString(server.Url("modbus-tcp"));
  QVERIFY(h.MapPort(9, url));
  const QString refusal = QStringLiteral(" — линия Modbus TCP: протокол счётчика по ней не передаётся");
  const auto doubleClick = [&h] { QTest::mouseDClick(h.Window->LStatus, Qt::LeftButton); };
  // The four commands include the double-click stamp read, and each is checked against the same
  // refusal.
  const std::function<void()> commands[] = {[&h] { h.Window->BReadClick(); }, [&h] { h.Window->BWriteSecClick(); },
                                            [&h] { h.Window->BReadSecClick(); }, doubleClick};
  for (const auto& command : commands) {
    h.Status.remove(1, h.Status.size() - 1);
    command();
    QCOMPARE(h.StatusFrom(1), (QList<TStatusEntry>{{QStringLiteral("COM9") + refusal, kRed}}));
    // The tooltip shows the same refusal text but also names the URL behind COM9 in parentheses.
    QCOMPARE(h.Window->LStatus->toolTip(), QStringLiteral("COM9 (") + url + QStringLiteral(")") + refusal);
    QVERIFY(h.Window->Button2->isEnabled());
  }
  // With a zero wait, Accept failing confirms that none of the four commands connected.
  QVERIFY(!server.Accept(0));
}

void MeterCommandsTest::closeDuringIdentification() {
  // A silent line with the window's own timeouts: about 5 s of attempts.
  TBench b(nullptr, false);
  QVERIFY(b.Start());
  b.F.show();
  bool closed = false;
  bool wasRunning = false;
  // Closed once the exchange runs on the worker.
  QTimer poll;
  poll.setInterval(20);
  // The window is used as the connection's context, and the timer fires while BReadClick is in
  // progress. Close is tried once, only after CommandRunning reports the exchange is under way.
  QObject::connect(&poll, &QTimer::timeout, &b.F, [&] {
    if (closed || !b.F.CommandRunning()) return;
    wasRunning = true;
    closed = b.F.close();
  });
  poll.start();
  b.F.BReadClick();
  // Stopping the timer after the click returns means no close attempt outlives the command.
  poll.stop();
  QVERIFY(wasRunning);
  QVERIFY(closed);
  QVERIFY(!b.F.CommandRunning());
  QVERIFY(!b.F.qvmComPort.Opened());
  // The absence of the failure message shows that the close ended the search before it could
  // report no connection.
  QVERIFY(!b.H.Status.contains(TStatusEntry{QStringLiteral("Не удалось установить связь с прибором"), kRed}));
  // A command after the close does nothing.
  b.F.LStatusDblClick();
  QVERIFY(!b.F.qvmComPort.Opened());
}

// QTEST_MAIN builds the application object and runs every private slot above in declaration order.
QTEST_MAIN(MeterCommandsTest)
#include "MeterCommandsTest.moc"

// The window's own controls: the float spin edits (reading, clamping and
// formatting with the regional separator) and the up-down with its buddy edit.
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QWidget>

#include "AppTestSupport.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"

class ControlsTest : public QObject {
  Q_OBJECT
 private slots:
  void floatSpinEditFormats_data();
  void floatSpinEditFormats();
  void floatSpinEditReadsText_data();
  void floatSpinEditReadsText();
  void floatSpinEditTypingAndFocusLoss();
  void floatSpinEditSteps();
  void upDownFollowsItsBuddy();
};

namespace {

// One spin edit's range and number of decimals, which Setup applies in that order.
struct TSpinSetup {
  double Min, Max;
  int Decimals;
};

// A dose of 0..6553.5 with one decimal, a count of 0..127 with none, and a correction of ±0.1 with
// four decimals.
const TSpinSetup kDose{0, 6553.5, 1};
const TSpinSetup kCount{0, 127, 0};
const TSpinSetup kCorrection{-0.1, 0.1, 4};

void Setup(TFloatSpinEdit& edit, const TSpinSetup& s) {
  edit.SetRange(s.Min, s.Max);
  edit.SetDecimals(s.Decimals);
}

}  // namespace

// Registers the struct with Qt's meta-type system so that it can be a QTest data column.
Q_DECLARE_METATYPE(TSpinSetup)

void ControlsTest::floatSpinEditFormats_data() {
  QTest::addColumn<TSpinSetup>("setup");
  QTest::addColumn<bool>("comma");
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::addColumn<double>("readBack");
  // Each row sets the value under the given locale and expects the shown text and the value read
  // back after clamping and rounding.
  QTest::newRow("dose 0, comma") << kDose << true << 0.0 << "0,0" << 0.0;
  QTest::newRow("dose 0, point") << kDose << false << 0.0 << "0.0" << 0.0;
  QTest::newRow("dose 12.3") << kDose << true << 12.3 << "12,3" << 12.3;
  // 6553,5 shows no thousands separator, even though the Russian locale would group digits.
  QTest::newRow("dose max, no thousands blank") << kDose << true << 6553.5 << "6553,5" << 6553.5;
  QTest::newRow("dose above max") << kDose << true << 7000.0 << "6553,5" << 6553.5;
  QTest::newRow("dose below min") << kDose << true << -1.0 << "0,0" << 0.0;
  // 0.06 rounds to 0.1 at one decimal, and the value read back is the rounded one, not 0.06.
  QTest::newRow("dose rounds to one decimal") << kDose << true << 0.06 << "0,1" << 0.1;
  QTest::newRow("count 0 decimals") << kCount << true << 8.0 << "8" << 8.0;
  QTest::newRow("count above max") << kCount << true << 500.0 << "127" << 127.0;
  QTest::newRow("correction 4 decimals") << kCorrection << true << -0.05 << "-0,0500" << -0.05;
  QTest::newRow("correction clamped") << kCorrection << true << 0.5 << "0,1000" << 0.1;
  // -0.00001 rounds to zero at four decimals and must show "0,0000", not "-0,0000".
  QTest::newRow("correction no minus zero") << kCorrection << true << -0.00001 << "0,0000" << 0.0;
}

void ControlsTest::floatSpinEditFormats() {
  QFETCH(TSpinSetup, setup);
  QFETCH(bool, comma);
  QFETCH(double, value);
  QFETCH(QString, text);
  QFETCH(double, readBack);
  // The comma locale must be set before the edit is built; the last line puts the C locale back
  // for the next row.
  if (comma) QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  TFloatSpinEdit edit;
  Setup(edit, setup);
  edit.SetValue(value);
  QCOMPARE(edit.text(), text);
  QCOMPARE(edit.Value(), readBack);
  QLocale::setDefault(QLocale::c());
}

void ControlsTest::floatSpinEditReadsText_data() {
  QTest::addColumn<TSpinSetup>("setup");
  QTest::addColumn<QString>("text");
  QTest::addColumn<double>("value");
  QTest::newRow("comma decimal") << kDose << "12,3" << 12.3;
  // Unreadable or empty text reads as the range minimum rather than as zero, as the correction row
  // with -0.1 shows.
  QTest::newRow("not a number reads as the minimum") << kDose << "abc" << 0.0;
  QTest::newRow("empty reads as the minimum") << kDose << "" << 0.0;
  // Under the comma locale, a point is no separator, so "12.3" is unreadable and gives the
  // minimum.
  QTest::newRow("point is not the separator here") << kDose << "12.3" << 0.0;
  QTest::newRow("out of range is clamped") << kDose << "7000" << 6553.5;
  QTest::newRow("correction minimum for garbage") << kCorrection << "x" << -0.1;
  QTest::newRow("blanks around") << kCount << " 17 " << 17.0;
}

void ControlsTest::floatSpinEditReadsText() {
  QFETCH(TSpinSetup, setup);
  QFETCH(QString, text);
  QFETCH(double, value);
  // All rows read under the comma locale, which the guard restores when the test ends.
  TCommaLocale comma;
  TFloatSpinEdit edit;
  Setup(edit, setup);
  QCOMPARE(edit.ParseText(text), value);
}

void ControlsTest::floatSpinEditTypingAndFocusLoss() {
  TCommaLocale comma;
  QWidget form;
  // A parent form with a second field is needed so that focus can leave the spin edit.
  auto* dose = new TmxFlatFloatSpinEdit(&form);
  Setup(*dose, kDose);
  dose->SetValue(0);
  auto* other = new QLineEdit(&form);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  dose->setFocus();
  dose->selectAll();
  // Letters, a second separator and a second decimal cannot be typed.
  QTest::keyClicks(dose, QStringLiteral("7a0,,55"));
  QCOMPARE(dose->text(), QStringLiteral("70,5"));
  QCOMPARE(dose->Value(), 70.5);

  // A value above the maximum can be typed but reads clamped, and the field
  // shows the clamped value once it loses the focus.
  dose->selectAll();
  QTest::keyClicks(dose, QStringLiteral("9999"));
  // The typed text stands unclamped while the field has the focus; only Value() clamps it.
  QCOMPARE(dose->text(), QStringLiteral("9999"));
  QCOMPARE(dose->Value(), 6553.5);
  other->setFocus();
  // QTRY_COMPARE polls, because the field may reformat after the focus change has been processed.
  QTRY_COMPARE(dose->text(), QStringLiteral("6553,5"));

  // An emptied field reads as the minimum and shows it after Enter.
  dose->setFocus();
  dose->selectAll();
  // After Delete the field is empty, which reads as the minimum, 0.
  QTest::keyClick(dose, Qt::Key_Delete);
  QCOMPARE(dose->Value(), 0.0);
  QTest::keyClick(dose, Qt::Key_Return);
  QCOMPARE(dose->text(), QStringLiteral("0,0"));
}

void ControlsTest::floatSpinEditSteps() {
  TCommaLocale comma;
  TmxFlatFloatSpinEdit count;
  Setup(count, kCount);
  // One step up from 126 reaches the maximum 127, a further step stays there, and a step of -200
  // clamps to 0.
  count.SetValue(126);
  count.stepBy(1);
  QCOMPARE(count.text(), QStringLiteral("127"));
  count.stepBy(1);  // stays at the maximum
  QCOMPARE(count.text(), QStringLiteral("127"));
  count.stepBy(-200);
  QCOMPARE(count.text(), QStringLiteral("0"));
  // The count edit also aligns its text to the right.
  QCOMPARE(count.alignment() & Qt::AlignRight, Qt::AlignRight);

  // No SetDecimals is called: this edit shows four decimals by itself, and stepBy(3) moving 1,0000
  // to 1,0030 shows that one step is 0.001.
  TFlatSpinEditFloat corr;
  corr.SetRange(0.9, 1.1);
  corr.SetValue(1);
  QCOMPARE(corr.text(), QStringLiteral("1,0000"));
  corr.stepBy(3);
  QCOMPARE(corr.text(), QStringLiteral("1,0030"));
}

void ControlsTest::upDownFollowsItsBuddy() {
  QWidget form;
  auto* edit = new QLineEdit(&form);
  // A maximum length of 4 means "12345" is cut to "1234" as it is typed, which then reads clamped
  // to 127.
  edit->setMaxLength(4);
  auto* other = new QLineEdit(&form);
  auto* upDown = new TUpDown(&form);
  upDown->SetAssociate(edit);
  upDown->SetRange(0, 127);
  upDown->SetPosition(5);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QCOMPARE(edit->text(), QStringLiteral("5"));

  // The cases run in order, each starting from the previous position; the empty case keeps 7 from
  // the case before it.
  struct Case {
    const char* Typed;
    int Position;    // read while the text stands
    const char* Shown;  // the text once the edit loses the focus
  } cases[] = {
      {"42", 42, "42"},
      {"300", 127, "127"},   // clamped to the range
      {"12345", 127, "127"}, // at most four characters take
      {"x7", 7, "7"},        // only digits can be typed
      {"", 7, "7"},          // an empty edit keeps the last position
  };
  for (const Case& c : cases) {
    edit->setFocus();
    edit->selectAll();
    // Clears the field first so that only the typed characters stand in it.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, QString::fromLatin1(c.Typed));
    QCOMPARE(upDown->Position(), c.Position);
    other->setFocus();
    QCOMPARE(edit->text(), QString::fromLatin1(c.Shown));
  }

  // Arrow keys in the edit and the arrow buttons step within the range.
  edit->setFocus();
  // From position 7 of the last case, the Up key gives 8.
  QTest::keyClick(edit, Qt::Key_Up);
  QCOMPARE(upDown->Position(), 8);
  upDown->SetPosition(127);
  // A step at the maximum leaves 127, and Down at 0 leaves 0.
  upDown->Step(1);
  QCOMPARE(edit->text(), QStringLiteral("127"));
  upDown->SetPosition(0);
  QTest::keyClick(edit, Qt::Key_Down);
  QCOMPARE(edit->text(), QStringLiteral("0"));
}

QTEST_MAIN(ControlsTest)
#include "ControlsTest.moc"

/*
 * Builds and runs the Qt window "Modbus test" on top of the form logic TModbusTestForm. The
 * constructor makes the form logic first, then places every control at fixed pixel positions in
 * CreateControls, filters every key through eventFilter, centres the window and finally calls
 * FormCreate, which loads the settings. Button and list signals go straight to FForm's handlers.
 * The form logic reads and writes the controls through the TFormView overrides, which map each
 * TFormControl to a widget through Control. Traffic lines go to a TTrafficMonitor made on first
 * need. Waiting for the worker runs a nested event loop, which WakeFromWorker ends through a
 * queued call.
 */
#include "zor_id_main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorrectionCommands.h"
#include "ErrorReporter.h"
#include "IntegratorTable.h"
#include "MonitorPlacement.h"
#include "QvmPortMap.h"
#include "QvmPortOpenFailure.h"
#include "QvmSerialDevices.h"
#include "ScaleFormFonts.h"
#include "SettingsLocation.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"
#include "qvmModbusFrame.h"

namespace {


template <class T>
T* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
  // The parent takes ownership: Qt deletes the control along with its parent, so this new needs no
  // matching delete.
  auto* control = new T(parent);
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(left, top, width, height);
  return control;
}

// A plain static text, sized to its text.
QLabel* PlaceLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  // adjustSize runs before move, so the label takes the size of its text and only its position is
  // given.
  label->adjustSize();
  label->move(left, top);
  return label;
}

QPushButton* PlaceButton(QWidget* parent, const char* name, int left, int top, int width, int height,
                         const QString& caption) {
  auto* button = Place<QPushButton>(parent, name, left, top, width, height);
  button->setText(caption);
  // With autoDefault off, a button does not become the default button when it takes the focus.
  button->setAutoDefault(false);
  return button;
}

QGroupBox* PlaceGroup(QWidget* parent, const char* name, int left, int top, int width, int height,
                      const QString& caption) {
  auto* group = Place<QGroupBox>(parent, name, left, top, width, height);
  group->setTitle(caption);
  return group;
}

// A read-only edit in the colour of a button face, left out of the Tab order.
QLineEdit* PlaceInfoEdit(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* edit = Place<QLineEdit>(parent, name, left, top, width, height);
  edit->setReadOnly(true);
  edit->setFocusPolicy(Qt::NoFocus);
  QPalette pal = edit->palette();
  // Base is an edit's background role; copying the Button colour into it gives the button-face
  // look and leaves the other roles alone.
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  edit->setPalette(pal);
  return edit;
}

void ButtonFaceBackground(QWidget* control) {
  QPalette pal = control->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  control->setPalette(pal);
}

TScreenRect ScreenRect(const QRect& Rect) { return {Rect.x(), Rect.y(), Rect.width(), Rect.height()}; }

QColor StatusQColor(TStatusKind Kind) {
  const TFormColour c = StatusColour(Kind);
  return QColor(c.Red, c.Green, c.Blue);
}

// The window's font is Tahoma. Where the system's font configuration does not
// list it, the copy that the Wine fonts package installs is loaded for this run.
void LoadWindowFonts() {
  // The static flag makes the search run once per process, however many windows are constructed.
  static bool done = false;
  if (done) return;
  done = true;
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) return;
  // The first folder that holds tahoma.ttf is used. The bold file from the same folder is added
  // without a check; addApplicationFont returns -1 when a file cannot be loaded.
  for (const char* dir : {"/usr/share/wine/fonts", "/usr/local/share/wine/fonts", "/opt/wine/share/wine/fonts"}) {
    const QString regular = QDir(QString::fromLatin1(dir)).filePath(QStringLiteral("tahoma.ttf"));
    if (!QFileInfo::exists(regular)) continue;
    QFontDatabase::addApplicationFont(regular);
    QFontDatabase::addApplicationFont(QDir(QString::fromLatin1(dir)).filePath(QStringLiteral("tahomabd.ttf")));
    return;
  }
}

}  // namespace

// The status colours are computed once at start-up from StatusColour, the same source
// ShowStatus(string, kind) uses on each call.
const QColor TIDMainFrm::clProgress = StatusQColor(TStatusKind::Progress);
const QColor TIDMainFrm::clFailure = StatusQColor(TStatusKind::Failure);
const QColor TIDMainFrm::clSuccess = StatusQColor(TStatusKind::Success);
const QColor TIDMainFrm::clNotice = StatusQColor(TStatusKind::Notice);

// ExtInfo, WriterNumber, qvmComPort, Dal1538 and Zor360 are taken from FForm, so they depend on
// FForm being made before them. FForm gets *this as its view before any control exists; that is
// why FormCreate is called only at the end. An empty SettingsPath option selects
// DefaultSettingsPath.
TIDMainFrm::TIDMainFrm(TMainFrmOptions Options, QWidget* parent)
    : QWidget(parent, Qt::Window),
      FForm(std::make_unique<TModbusTestForm>(static_cast<TFormView&>(*this), std::move(Options.PortBackend))),
      ExtInfo(FForm->ExtInfo),
      WriterNumber(FForm->WriterNumber),
      qvmComPort(FForm->qvmComPort),
      Dal1538(FForm->Dal1538),
      Zor360(FForm->Zor360),
      FSettingsPath(Options.SettingsPath.isEmpty() ? DefaultSettingsPath() : Options.SettingsPath),
      FErrorReporter(std::move(Options.ErrorReporter)),
      FStatusObserver(std::move(Options.StatusObserver)) {
  setObjectName(QStringLiteral("IDMainFrm"));
  setWindowTitle(QStringLiteral("Modbus test"));
  // The fixed-size hint together with the title, system menu, minimize and close hints gives a
  // window with no maximize button; setFixedSize below keeps its size fixed.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  LoadWindowFonts();
  QFont font(QStringLiteral("Tahoma"));
  // A pixel size of 11, rather than a point size, keeps the text in step with control positions
  // that are given in pixels.
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(770, 414);

  CreateControls();

  // Key preview: the window sees every key before the focused control.
  installEventFilter(this);
  // Filters go only onto the children that exist now, so this must come after CreateControls;
  // widgets made later get no key preview.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The move is by the difference of the centres. On an available area of 1920 by 1040 at (0,
    // 0), the centres are (959, 519) and (384, 206), so the 770 by 414 window goes to (575, 313).
    move(area.center() - rect().center());
  }

  // FormCreate comes last so that the form logic finds every control it reads or fills.
  FormCreate();
}

TIDMainFrm::~TIDMainFrm() {
  // The exchange under way ends before the controls go.
  FForm.reset();
}

// The monitor is made on first need, so lines added through AddMonitorLine before the first F12
// are still collected. The error reporter is handed over once, when the monitor is made.
TTrafficMonitor* TIDMainFrm::Monitor() {
  if (!FMonitor) {
    FMonitor = std::make_unique<TTrafficMonitor>();
    FMonitor->ErrorReporter = FErrorReporter;
  }
  return FMonitor.get();
}

void TIDMainFrm::ToggleMonitor() {
  Monitor();
  // Placement happens only on the first showing; after that the monitor stays wherever the user
  // moves it.
  if (!FMonitorPlaced && !FMonitor->isVisible()) {
    // The first time beside the window.
    FMonitorPlaced = true;
    if (const QScreen* screen = this->screen()) {
      const QRect frame = FMonitor->frameGeometry();
      // frameGeometry includes the title bar and borders, while size() is the inner part.
      // Subtracting the difference turns PlaceMonitorBeside's outer size back into the inner size
      // that resize expects.
      const QSize decoration = frame.size() - FMonitor->size();  // a title bar, once known
      // GroupBox7 is the data log group. mapToGlobal gives its corner in screen coordinates, which
      // PlaceMonitorBeside works in, like the frame and screen rectangles.
      const QRect dataLog(GroupBox7->mapToGlobal(QPoint(0, 0)), GroupBox7->size());
      const TScreenRect place = PlaceMonitorBeside(ScreenRect(frameGeometry()), ScreenRect(dataLog), frame.width(),
                                                   frame.height(), ScreenRect(screen->availableGeometry()));
      FMonitor->resize(QSize(place.Width, place.Height) - decoration);
      FMonitor->move(place.Left, place.Top);
    }
  }
  FMonitor->Toggle();
}

QString TIDMainFrm::DefaultSettingsPath() {
  QString exe = QCoreApplication::applicationFilePath();
  // When the application path is empty, "modbus-test" in the current folder stands in for the
  // executable's path.
  if (exe.isEmpty()) exe = QDir::current().filePath(QStringLiteral("modbus-test"));
#ifdef QVM_INSTALL_BINDIR
  // When QVM_INSTALL_BINDIR is defined at build time, SettingsFilePath is also given that folder.
  return SettingsFilePath(exe, QStringLiteral(QVM_INSTALL_BINDIR));
#else
  return SettingsFilePath(exe);
#endif
}

void TIDMainFrm::CreateControls() {
  // Positions are in pixels relative to the parent. GBDevice, BRead, GroupBox3, GroupBox4 and
  // GroupBox5 lie below the window's fixed height of 414, and RBZor and RBModbus lie below
  // GroupBox1's height of 81, so none of them can be seen.
  LStatus = Place<QLabel>(this, "LStatus", 184, 384, 481, 13);
  LStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  GroupBox1 = PlaceGroup(this, "GroupBox1", 8, 8, 273, 81, QStringLiteral(" Соединение "));
  Label1 = PlaceLabel(GroupBox1, "Label1", 8, 22, QStringLiteral("Порт"));
  Label2 = PlaceLabel(GroupBox1, "Label2", 121, 22, QStringLiteral("Скорость"));
  Label3 = PlaceLabel(GroupBox1, "Label3", 10, 46, QStringLiteral("Сетевой адрес прибора"));
  CBPort = Place<QComboBox>(GroupBox1, "CBPort", 40, 18, 65, 21);
  // Item i is the port FormPortName(i) for i from 0 to kFormPortCount-1; RefreshPortTips reads
  // item i as COM i+1.
  for (int i = 0; i < kFormPortCount; ++i) CBPort->addItem(QString::fromStdString(FormPortName(i)));
  // Allowing kFormPortCount visible rows lets the whole list open without scrolling.
  CBPort->setMaxVisibleItems(kFormPortCount);
  CBPort->setCurrentIndex(0);
  CBBaud = Place<QComboBox>(GroupBox1, "CBBaud", 176, 18, 85, 21);
  for (std::uint32_t rate : kFormBaudRates) CBBaud->addItem(QString::number(rate));
  CBBaud->setCurrentIndex(-1);
  RBZor = Place<QRadioButton>(GroupBox1, "RBZor", 8, 222, 252, 17);
  RBZor->setText(QStringLiteral("Протокол ВЕЛОРИТ (ЗОР/МИРТА, ДАЛ 15.33)"));
  RBZor->setChecked(true);
  // Both protocol buttons are disabled, so the user cannot change which one is checked.
  RBZor->setEnabled(false);
  RBModbus = Place<QRadioButton>(GroupBox1, "RBModbus", 8, 244, 257, 17);
  RBModbus->setText(QStringLiteral("Протокол MODBUS (ПИК-ЛТР, ДАЛ)"));
  RBModbus->setEnabled(false);
  Edit1 = Place<QLineEdit>(GroupBox1, "Edit1", 210, 42, 34, 21);
  Edit1->setMaxLength(4);
  SENetAddr = Place<TUpDown>(GroupBox1, "SENetAddr", 244, 42, 17, 21);
  // SENetAddr drives Edit1 as its associate, limited to 0..kQvmMaxNetAddr. Value and SetValue use
  // SENetAddr's Position, not Edit1's text.
  SENetAddr->SetAssociate(Edit1);
  SENetAddr->SetRange(0, kQvmMaxNetAddr);
  SENetAddr->SetPosition(0);

  GBDevice = PlaceGroup(this, "GBDevice", 56, 728, 273, 201, QStringLiteral(" Прибор "));
  Label15 = PlaceLabel(GBDevice, "Label15", 17, 24, QStringLiteral("Тип прибора"));
  EDevType = PlaceInfoEdit(GBDevice, "EDevType", 136, 21, 124, 21);
  Label7 = PlaceLabel(GBDevice, "Label7", 16, 48, QStringLiteral("Идентификационное "));
  Label8 = PlaceLabel(GBDevice, "Label8", 14, 64, QStringLiteral(" наименование ПО"));
  EPOName = PlaceInfoEdit(GBDevice, "EPOName", 136, 53, 124, 21);
  Label9 = PlaceLabel(GBDevice, "Label9", 16, 88, QStringLiteral("Номер версии "));
  Label10 = PlaceLabel(GBDevice, "Label10", 16, 104, QStringLiteral("метрологически"));
  Label11 = PlaceLabel(GBDevice, "Label11", 16, 120, QStringLiteral("значимой части ПО"));
  EPOVer = PlaceInfoEdit(GBDevice, "EPOVer", 136, 93, 124, 21);
  Label12 = PlaceLabel(GBDevice, "Label12", 16, 144, QStringLiteral("Цифровой идентификатор"));
  Label13 = PlaceLabel(GBDevice, "Label13", 16, 160, QStringLiteral("(контрольная сумма)"));
  Label14 = PlaceLabel(GBDevice, "Label14", 16, 176, QStringLiteral("ПО (алгоритм CRC32)"));
  ECRC = PlaceInfoEdit(GBDevice, "ECRC", 136, 167, 124, 21);

  BRead = PlaceButton(this, "BRead", 352, 896, 75, 25, QStringLiteral("Прочитать"));
  // BRead, BWriteSec and BReadSec are disabled, hidden and, for BRead, kept out of the focus
  // chain; their clicked signals are still connected below.
  BRead->setEnabled(false);
  BRead->setVisible(false);
  BRead->setFocusPolicy(Qt::NoFocus);
  Button1 = PlaceButton(this, "Button1", 672, 376, 75, 25, QStringLiteral("Выход"));
  BWriteSec = PlaceButton(this, "BWriteSec", 96, 376, 73, 25, QStringLiteral("Записать"));
  BWriteSec->setEnabled(false);
  BWriteSec->setVisible(false);

  GroupBox3 = PlaceGroup(this, "GroupBox3", 456, 728, 273, 201, QStringLiteral(" Информация "));
  GroupBox3->setVisible(false);
  Memo = Place<QPlainTextEdit>(GroupBox3, "Memo", 4, 17, 264, 179);
  Memo->setReadOnly(true);
  Memo->setFocusPolicy(Qt::NoFocus);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  ButtonFaceBackground(Memo);

  BReadSec = PlaceButton(this, "BReadSec", 8, 376, 75, 25, QStringLiteral("Прочитать"));
  BReadSec->setEnabled(false);
  BReadSec->setVisible(false);

  GroupBox4 = PlaceGroup(this, "GroupBox4", 744, 824, 273, 49, QStringLiteral(" Коррекция  G1"));
  // In Qt a disabled group disables every control inside it, whatever their own enabled state, so
  // these spin edits stay disabled while the group is.
  GroupBox4->setEnabled(false);
  Label4 = PlaceLabel(GroupBox4, "Label4", 8, 24, QStringLiteral("fk0"));
  Label5 = PlaceLabel(GroupBox4, "Label5", 136, 24, QStringLiteral("fku"));
  FEK01 = Place<TFlatSpinEditFloat>(GroupBox4, "FEK01", 32, 20, 97, 20);
  FEK01->SetRange(kFk0Min, kFk0Max);
  FEK01->SetValue(kFk0Start);
  FEKU1 = Place<TFlatSpinEditFloat>(GroupBox4, "FEKU1", 160, 20, 97, 20);
  FEKU1->SetRange(kFkuMin, kFkuMax);
  FEKU1->SetValue(kFkuStart);
  GroupBox5 = PlaceGroup(this, "GroupBox5", 744, 880, 273, 49, QStringLiteral(" Коррекция  G2"));
  GroupBox5->setEnabled(false);
  Label6 = PlaceLabel(GroupBox5, "Label6", 8, 24, QStringLiteral("fk0"));
  Label16 = PlaceLabel(GroupBox5, "Label16", 136, 24, QStringLiteral("fku"));
  FEK02 = Place<TFlatSpinEditFloat>(GroupBox5, "FEK02", 32, 20, 97, 20);
  FEK02->SetRange(kFk0Min, kFk0Max);
  FEK02->SetValue(kFk0Start);
  FEKU2 = Place<TFlatSpinEditFloat>(GroupBox5, "FEKU2", 160, 20, 97, 20);
  FEKU2->SetRange(kFkuMin, kFkuMax);
  FEKU2->SetValue(kFkuStart);

  GroupBox6 = PlaceGroup(this, "GroupBox6", 8, 96, 273, 265, QStringLiteral(" Тесты "));
  Button2 = PlaceButton(GroupBox6, "Button2", 16, 24, 241, 25,
                        QStringLiteral("Идентификация устройства (команда 17)"));
  Button3 = PlaceButton(GroupBox6, "Button3", 16, 64, 169, 25, QStringLiteral("Чтение регистров (команда 16)"));
  CBLong = Place<QCheckBox>(GroupBox6, "CBLong", 192, 67, 28, 17);
  CBLong->setText(QStringLiteral("L"));
  CBFloat = Place<QCheckBox>(GroupBox6, "CBFloat", 224, 67, 28, 17);
  CBFloat->setText(QStringLiteral("F"));
  Label17 = PlaceLabel(GroupBox6, "Label17", 18, 99, QStringLiteral("Старт"));
  FEStart = Place<TmxFlatFloatSpinEdit>(GroupBox6, "FEStart", 62, 96, 75, 22);
  FEStart->SetRange(0, 10000);
  FEStart->SetValue(0);
  Label18 = PlaceLabel(GroupBox6, "Label18", 154, 99, QStringLiteral("#"));
  FENumReg = Place<TmxFlatFloatSpinEdit>(GroupBox6, "FENumReg", 182, 96, 75, 22);
  // The register count is bounded by QvmModbus::kMaxReadCount; the start address and archive block
  // fields are bounded by 10000.
  FENumReg->SetRange(0, QvmModbus::kMaxReadCount);
  FENumReg->SetValue(0);
  Button4 = PlaceButton(GroupBox6, "Button4", 16, 128, 241, 25,
                        QStringLiteral("Чтение интеграторов (команда 16 ***)"));
  CBInt = Place<QComboBox>(GroupBox6, "CBInt", 16, 160, 241, 21);
  CBInt->setMaxVisibleItems(kIntegratorCount);
  Button5 = PlaceButton(GroupBox6, "Button5", 16, 192, 241, 25, QStringLiteral("Чтение архива (команда 65)"));
  Label19 = PlaceLabel(GroupBox6, "Label19", 18, 227, QStringLiteral("Номер 128-байтного блока"));
  FEArc = Place<TmxFlatFloatSpinEdit>(GroupBox6, "FEArc", 182, 224, 75, 22);
  FEArc->SetRange(0, 10000);
  FEArc->SetValue(0);

  GroupBox7 = PlaceGroup(this, "GroupBox7", 296, 8, 457, 241, QStringLiteral(" Данные "));
  MDebug = Place<QPlainTextEdit>(GroupBox7, "MDebug", 2, 15, 453, 186);
  {
    // The Monospace style hint lets Qt choose another fixed-pitch family where Courier New is
    // missing.
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    MDebug->setFont(mono);
    QPalette pal = MDebug->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button));
    // The data log shows black text on a button-face background, like the info edits.
    pal.setColor(QPalette::Text, Qt::black);
    MDebug->setPalette(pal);
  }
  MDebug->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Label20 = PlaceLabel(GroupBox7, "Label20", 13, 215, QStringLiteral("Запрос"));
  EQuery = Place<QLineEdit>(GroupBox7, "EQuery", 64, 211, 385, 21);
  EQuery->setReadOnly(true);
  ButtonFaceBackground(EQuery);

  GroupBox8 = PlaceGroup(this, "GroupBox8", 296, 256, 457, 105, QStringLiteral(" Управление дозатором "));
  GroupBox8->setVisible(false);
  Label21 = PlaceLabel(GroupBox8, "Label21", 16, 22, QStringLiteral("Значение дозы в литрах"));
  FEDoza = Place<TmxFlatFloatSpinEdit>(GroupBox8, "FEDoza", 151, 20, 75, 22);
  FEDoza->SetRange(0, qvmModBusRegisters::kMaxDoseLitres);
  // The dose has one decimal place, up to qvmModBusRegisters::kMaxDoseLitres.
  FEDoza->SetDecimals(1);
  FEDoza->SetValue(0);
  Button6 = PlaceButton(GroupBox8, "Button6", 16, 56, 97, 25, QStringLiteral("Прочитать"));
  Button7 = PlaceButton(GroupBox8, "Button7", 128, 56, 97, 25, QStringLiteral("Записать"));
  Button8 = PlaceButton(GroupBox8, "Button8", 257, 19, 56, 25, QStringLiteral("Старт"));
  // DoseCommandTag's result is dereferenced, so it must hold a value for each of Button8, Button9
  // and Button10.
  Button8->setProperty("Tag", *DoseCommandTag(TFormControl::Button8));
  Button9 = PlaceButton(GroupBox8, "Button9", 321, 19, 56, 25, QStringLiteral("Пауза"));
  Button9->setProperty("Tag", *DoseCommandTag(TFormControl::Button9));
  Button10 = PlaceButton(GroupBox8, "Button10", 385, 19, 56, 25, QStringLiteral("Стоп"));
  Button10->setProperty("Tag", *DoseCommandTag(TFormControl::Button10));
  Button11 = PlaceButton(GroupBox8, "Button11", 384, 56, 57, 25, QStringLiteral("Сброс"));
  Button12 = PlaceButton(GroupBox8, "Button12", 256, 56, 121, 25, QStringLiteral("Прочитать состояние"));

  // Tab order: connection, tests, data, exit.
  QWidget* const tabOrder[] = {CBPort, CBBaud,   Edit1,   Button2, Button3, CBLong, CBFloat, FEStart,
                               FENumReg, Button4, CBInt, Button5, FEArc,   MDebug, EQuery,  FEDoza,
                               Button6, Button7, Button8, Button9, Button10, Button12, Button11, Button1};
  // Each entry is chained to the next: 23 calls for 24 controls. Button12 comes before Button11,
  // following their positions.
  for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i) setTabOrder(tabOrder[i], tabOrder[i + 1]);

  connect(Button1, &QPushButton::clicked, this, &TIDMainFrm::Button1Click);
  // This connection is made after the port items and the first index are set, so building the list
  // calls no handler. Later index changes, including SetItemIndex from the form logic, do call
  // CBPortChange.
  connect(CBPort, &QComboBox::currentIndexChanged, this, &TIDMainFrm::CBPortChange);
  connect(BRead, &QPushButton::clicked, this, &TIDMainFrm::BReadClick);
  connect(BWriteSec, &QPushButton::clicked, this, &TIDMainFrm::BWriteSecClick);
  connect(BReadSec, &QPushButton::clicked, this, &TIDMainFrm::BReadSecClick);
  connect(Button2, &QPushButton::clicked, this, &TIDMainFrm::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TIDMainFrm::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TIDMainFrm::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &TIDMainFrm::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &TIDMainFrm::Button6Click);
  connect(Button7, &QPushButton::clicked, this, &TIDMainFrm::Button7Click);
  for (QPushButton* button : {Button8, Button9, Button10}) {
    // The three dose buttons share Button8Click; each lambda passes the button that was pressed as
    // the sender.
    connect(button, &QPushButton::clicked, this, [this, button] { Button8Click(button); });
  }
  connect(Button11, &QPushButton::clicked, this, &TIDMainFrm::Button11Click);
  connect(Button12, &QPushButton::clicked, this, &TIDMainFrm::Button12Click);
}

// ---------------------------------------------------------------------------
// Start-up, settings, closing

void TIDMainFrm::FormCreate() {
  ScaleFormFonts(*this);
  // The path reaches the form logic with native separators (backslashes on Windows) and as UTF-8
  // through toStdString.
  FForm->FormCreate(QDir::toNativeSeparators(FSettingsPath).toStdString());
  RefreshPortTips();
}

void TIDMainFrm::RefreshPortTips() {
  // The device list is read once and shared by every item's description.
  const std::vector<QvmSerialDevices::TSerialDevice> devices = QvmSerialDevices::List();
  for (int i = 0; i < CBPort->count(); ++i) {
    // Item 0 is COM1: the port number is the index plus one.
    const std::uint8_t com = static_cast<std::uint8_t>(i + 1);
    const std::string device = QvmPortMap::ResolveDevice(com);
    // The line settings the port map entry sets, if any (the form has no control for them).
    const TComLineSettings line = QvmPortMap::EntryLine(com);
    // Framing text is added only when the port map entry sets framing, after a comma following the
    // device description.
    const std::string framing = line.SetsFraming() ? ", " + ComFramingText(line) : std::string();
    const QString about = QString::fromStdString(
        QvmSerialDevices::DescribeName(device, devices, TqvmLanguage::Russian) + framing);
    CBPort->setItemData(i, CBPort->itemText(i) + QStringLiteral(": ") + about, Qt::ToolTipRole);
  }
  // The combo box's own tip repeats the selected item's tip; with no item selected it is cleared.
  CBPort->setToolTip(CBPort->currentIndex() >= 0 ? CBPort->itemData(CBPort->currentIndex(), Qt::ToolTipRole).toString()
                                                 : QString());
}

void TIDMainFrm::CBPortChange() {
  RefreshPortTips();
  FForm->CBPortChange();
}

void TIDMainFrm::FormClose() { FForm->FormClose(); }

void TIDMainFrm::Button1Click() { close(); }

void TIDMainFrm::closeEvent(QCloseEvent* event) {
  // When the form logic already reports Closing(), FormClose and closing the monitor are not
  // repeated. The event is accepted either way, so closing is never refused.
  if (!FForm->Closing()) {
    FForm->FormClose();
    if (FMonitor) FMonitor->close();
  }
  event->accept();
}

// Returns true when the key was taken, and eventFilter then stops it from reaching the control.
bool TIDMainFrm::FormKeyDown(int Key, Qt::KeyboardModifiers /*Shift*/) {
  if (Key == Qt::Key_F12) {
    ToggleMonitor();
    return true;
  }
  if (Key != Qt::Key_Escape) return false;
  // click() emits clicked, which leads to Button1Click and close(). While Button1 is disabled
  // click() does nothing, yet Esc is still taken.
  Button1->click();
  return true;
}

bool TIDMainFrm::MemoKeyDown(int Key, Qt::KeyboardModifiers Shift) { return FormKeyDown(Key, Shift); }

bool TIDMainFrm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Popups (the open list of a combo box) keep their own Esc.
    if (widget != nullptr && widget->window() == this) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Keys in the Memo or in any widget inside it, such as its viewport, go to MemoKeyDown.
      const bool inMemo = widget == Memo || Memo->isAncestorOf(widget);
      if (inMemo ? MemoKeyDown(key->key(), key->modifiers()) : FormKeyDown(key->key(), key->modifiers())) {
        return true;
      }
    }
  }
  // The port list's tips are brought up to date before they can be seen: when
  // the tip shows and when the list opens.
  if (watched == CBPort && (event->type() == QEvent::ToolTip || event->type() == QEvent::MouseButtonPress ||
                            event->type() == QEvent::KeyPress)) {
    // The refresh also runs on key presses, so opening the list from the keyboard shows current
    // tips. The event is not consumed here and goes on.
    RefreshPortTips();
  }
  // A double-click on the status line goes to the form logic and is consumed.
  if (event->type() == QEvent::MouseButtonDblClick && watched == LStatus) {
    LStatusDblClick();
    return true;
  }
  // Every other event goes to QWidget's default filter, which lets it through.
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Command frame and handlers: the form logic's

void TIDMainFrm::ShowStatus(const QString& Text, const QColor& Colour) {
  LStatus->setText(Text);
  // A new status clears the old tip; SetStatusTip can set another one afterwards.
  LStatus->setToolTip(QString());
  QPalette pal = LStatus->palette();
  pal.setColor(QPalette::WindowText, Colour);
  LStatus->setPalette(pal);
  // The observer receives every status text along with its colour.
  if (FStatusObserver) FStatusObserver(Text, Colour);
  // repaint and processEvents make the status visible at once, even in the middle of a long step
  // on the GUI thread. processEvents also runs any pending events here, including user input.
  LStatus->repaint();
  QCoreApplication::processEvents();
}

void TIDMainFrm::DisableButtons() { FForm->DisableButtons(); }
void TIDMainFrm::EnableButtons() { FForm->EnableButtons(); }
bool TIDMainFrm::OpenSelectedPort() { return FForm->OpenSelectedPort(); }
void TIDMainFrm::CloseSelectedPort() { FForm->CloseSelectedPort(); }

void TIDMainFrm::BReadClick() { FForm->BReadClick(); }
void TIDMainFrm::BWriteSecClick() { FForm->BWriteSecClick(); }
void TIDMainFrm::BReadSecClick() { FForm->BReadSecClick(); }
void TIDMainFrm::LStatusDblClick() { FForm->LStatusDblClick(); }
void TIDMainFrm::Button2Click() { FForm->Button2Click(); }
void TIDMainFrm::Button3Click() { FForm->Button3Click(); }
void TIDMainFrm::Button4Click() { FForm->Button4Click(); }
void TIDMainFrm::Button5Click() { FForm->Button5Click(); }
void TIDMainFrm::Button6Click() { FForm->Button6Click(); }
void TIDMainFrm::Button7Click() { FForm->Button7Click(); }
void TIDMainFrm::Button11Click() { FForm->Button11Click(); }
void TIDMainFrm::Button12Click() { FForm->Button12Click(); }

void TIDMainFrm::Button8Click(QObject* Sender) {
  for (TFormControl button : {TFormControl::Button8, TFormControl::Button9, TFormControl::Button10}) {
    // The sender is matched against the three dose buttons; a null or any other sender does
    // nothing.
    if (Sender != nullptr && Sender == Control(button)) return FForm->Button8Click(button);
  }
}

// ---------------------------------------------------------------------------
// The form logic's view

QWidget* TIDMainFrm::Control(TFormControl Control) const {
  // Each TFormControl listed maps to its widget; anything else gives nullptr. The getters below
  // then answer -1, an empty string, false or 0, and the setters do nothing.
  switch (Control) {
    case TFormControl::CBPort: return CBPort;
    case TFormControl::CBBaud: return CBBaud;
    case TFormControl::SENetAddr: return SENetAddr;
    case TFormControl::RBZor: return RBZor;
    case TFormControl::RBModbus: return RBModbus;
    case TFormControl::EDevType: return EDevType;
    case TFormControl::EPOName: return EPOName;
    case TFormControl::EPOVer: return EPOVer;
    case TFormControl::ECRC: return ECRC;
    case TFormControl::FEK01: return FEK01;
    case TFormControl::FEKU1: return FEKU1;
    case TFormControl::FEK02: return FEK02;
    case TFormControl::FEKU2: return FEKU2;
    case TFormControl::Button2: return Button2;
    case TFormControl::Button3: return Button3;
    case TFormControl::Button4: return Button4;
    case TFormControl::Button5: return Button5;
    case TFormControl::Button6: return Button6;
    case TFormControl::Button7: return Button7;
    case TFormControl::Button8: return Button8;
    case TFormControl::Button9: return Button9;
    case TFormControl::Button10: return Button10;
    case TFormControl::Button11: return Button11;
    case TFormControl::Button12: return Button12;
    case TFormControl::CBLong: return CBLong;
    case TFormControl::CBFloat: return CBFloat;
    case TFormControl::FEStart: return FEStart;
    case TFormControl::FENumReg: return FENumReg;
    case TFormControl::CBInt: return CBInt;
    case TFormControl::FEArc: return FEArc;
    case TFormControl::FEDoza: return FEDoza;
    case TFormControl::EQuery: return EQuery;
  }
  return nullptr;
}

int TIDMainFrm::ItemIndex(TFormControl Control) const {
  // qobject_cast gives null for a null widget or one that is not a combo box, so -1 also means
  // "not a list".
  const auto* list = qobject_cast<const QComboBox*>(this->Control(Control));
  return list != nullptr ? list->currentIndex() : -1;
}

std::string TIDMainFrm::Text(TFormControl Control) const {
  QWidget* control = this->Control(Control);
  // Combo boxes and line edits are read as UTF-8 through toStdString; other controls give an empty
  // string.
  if (const auto* list = qobject_cast<const QComboBox*>(control)) return list->currentText().toStdString();
  if (const auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text().toStdString();
  return std::string();
}

bool TIDMainFrm::Checked(TFormControl Control) const {
  const auto* box = qobject_cast<const QAbstractButton*>(this->Control(Control));
  return box != nullptr && box->isChecked();
}

double TIDMainFrm::Value(TFormControl Control) const {
  QWidget* control = this->Control(Control);
  // SENetAddr is compared directly because TUpDown is neither spin-edit type; its integer Position
  // is returned as a double.
  if (control == SENetAddr) return SENetAddr->Position();
  if (const auto* field = qobject_cast<const TFlatSpinEditFloat*>(control)) return field->Value();
  if (const auto* field = qobject_cast<const TmxFlatFloatSpinEdit*>(control)) return field->Value();
  return 0;
}

// This is the separator of the default QLocale, for example "," under a Russian locale.
std::string TIDMainFrm::DecimalSeparator() const { return QLocale().decimalPoint().toStdString(); }

void TIDMainFrm::SetItems(TFormControl Control, const std::vector<std::string>& Items) {
  auto* list = qobject_cast<QComboBox*>(this->Control(Control));
  if (list == nullptr) return;
  // The old items are all replaced by the new ones, in order.
  list->clear();
  for (const std::string& item : Items) list->addItem(QString::fromStdString(item));
}

void TIDMainFrm::SetItemIndex(TFormControl Control, int Index) {
  if (auto* list = qobject_cast<QComboBox*>(this->Control(Control))) list->setCurrentIndex(Index);
}

void TIDMainFrm::SetText(TFormControl Control, const std::string& Text) {
  if (auto* edit = qobject_cast<QLineEdit*>(this->Control(Control))) edit->setText(QString::fromStdString(Text));
}

void TIDMainFrm::SetValue(TFormControl Control, double Value) {
  QWidget* control = this->Control(Control);
  if (control == SENetAddr) {
    // static_cast truncates toward zero, so 12.9 sets position 12.
    SENetAddr->SetPosition(static_cast<int>(Value));
  } else if (auto* field = qobject_cast<TFlatSpinEditFloat*>(control)) {
    field->SetValue(Value);
  } else if (auto* field = qobject_cast<TmxFlatFloatSpinEdit*>(control)) {
    field->SetValue(Value);
  }
}

void TIDMainFrm::LockControls(std::span<const TFormControl> Controls) {
  // The focus widget is taken before any control is disabled, because disabling the focused
  // control moves the focus elsewhere.
  QWidget* focus = focusWidget();
  bool hadFocus = false;
  for (TFormControl c : Controls) {
    QWidget* control = Control(c);
    hadFocus = hadFocus || control == focus;
    // The focus is recorded only when one of these controls had it: FFocusBefore is the control
    // that lost it, and FFocusMovedTo is where Qt moved it.
    control->setEnabled(false);
    // The address is typed into the up-down's buddy.
    if (control == SENetAddr) Edit1->setEnabled(false);
  }
  if (!hadFocus) return;
  FFocusBefore = focus;
  FFocusMovedTo = focusWidget();
}

void TIDMainFrm::UnlockControls(std::span<const TFormControl> Controls) {
  bool hadFocus = false;
  for (TFormControl c : Controls) {
    QWidget* control = Control(c);
    // The focus is restored only when this span includes the control that lost it.
    hadFocus = hadFocus || control == FFocusBefore;
    control->setEnabled(true);
    if (control == SENetAddr) Edit1->setEnabled(true);
  }
  if (!hadFocus) return;
  // A disabled button loses the focus to the next control; give it back.
  if (focusWidget() == FFocusMovedTo) FFocusBefore->setFocus(Qt::OtherFocusReason);
  // The focus goes back only if it still sits where Qt moved it, so a focus change made by the
  // user in the meantime is kept. Both records are cleared either way.
  FFocusBefore = nullptr;
  FFocusMovedTo = nullptr;
}

void TIDMainFrm::ShowStatus(const std::string& Text, TStatusKind Kind) {
  // The colour for the kind is computed by StatusQColor on each call.
  ShowStatus(QString::fromStdString(Text), StatusQColor(Kind));
}

void TIDMainFrm::SetStatusTip(const std::string& Tip) { LStatus->setToolTip(QString::fromStdString(Tip)); }

void TIDMainFrm::SetDataLog(const std::vector<std::string>& Lines) {
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(Lines.size()));
  for (const std::string& line : Lines) lines << QString::fromStdString(line);
  // Each call replaces the whole text, with the lines joined by '\n'.
  MDebug->setPlainText(lines.join(QLatin1Char('\n')));
}

// Monitor() makes the window if needed, so lines are kept even before the monitor is first shown.
void TIDMainFrm::AddMonitorLine(const std::string& Line) { Monitor()->AddLine(QString::fromStdString(Line)); }

void TIDMainFrm::ReportError(const std::string& Text) {
  ::ReportError(FErrorReporter, this, windowTitle(), QString::fromStdString(Text));
}

void TIDMainFrm::ProcessMessages() { QCoreApplication::processEvents(); }

void TIDMainFrm::Post(std::function<void()> Task) {
  // With a queued connection the task never runs inside Post: it runs later from the event loop,
  // on this window's thread, even when Post is called from the worker thread.
  QMetaObject::invokeMethod(this, std::move(Task), Qt::QueuedConnection);
}

void TIDMainFrm::WaitForWorker() {
  QEventLoop loop;
  // FWorkerLoop points at this local loop only while exec runs, and is null again once it returns.
  FWorkerLoop = &loop;
  // The loop also ends when the program is told to quit.
  loop.exec();
  FWorkerLoop = nullptr;
}

void TIDMainFrm::WakeFromWorker() {
  Post([this] {
    // The quit is queued to the window's thread rather than called from the worker. When no loop
    // is waiting at the time the task runs, the task does nothing.
    if (FWorkerLoop != nullptr) FWorkerLoop->quit();
  });
}

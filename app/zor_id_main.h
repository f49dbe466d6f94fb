// The program's one window, "Modbus test", in Qt: the connection group (port,
// speed, instrument address), the test commands, the data log with the last
// request, the status line and the exit button; the identification,
// correction, information and dosing controls exist but are hidden. What the
// window does is the form logic's (TModbusTestForm): this class makes the
// controls, hands the user's actions to it and shows what it says.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ComPortBackend.h"
#include "FormView.h"
#include "ModbusTestForm.h"
#include "TrafficMonitor.h"

class QCheckBox;
class QEventLoop;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TFlatSpinEditFloat;
class TmxFlatFloatSpinEdit;
class TUpDown;

// What the window is built with; the defaults serve the program, tests set their own.
struct TMainFrmOptions {
  // Settings file; empty: DefaultSettingsPath().
  QString SettingsPath;
  // Shows an error that the program goes on after (a settings file that cannot
  // be written); none: a message box.
  std::function<void(const QString& title, const QString& text)> ErrorReporter;
  // Told of every status line change (text, colour), in order.
  std::function<void(const QString& text, const QColor& colour)> StatusObserver;
  // Line backend of the serial port; none: the system's.
  std::unique_ptr<TComPortBackend> PortBackend;
};

class TIDMainFrm : public QWidget, private TFormView {
  Q_OBJECT
  // The form logic, made before the controls and gone before them.
  std::unique_ptr<TModbusTestForm> FForm;

 public:
  explicit TIDMainFrm(TMainFrmOptions Options = {}, QWidget* parent = nullptr);
  ~TIDMainFrm() override;

  // Status colours.
  static const QColor clProgress;  // black
  static const QColor clFailure;   // red
  static const QColor clSuccess;   // green 0, 128, 0
  static const QColor clNotice;    // blue

  // The settings file beside the executable, or in the user's configuration
  // folder for an installed program (see SettingsLocation.h).
  static QString DefaultSettingsPath();
  QString SettingsPath() const { return FSettingsPath; }

  // The command frame.
  void ShowStatus(const QString& Text, const QColor& Colour);
  void DisableButtons();
  void EnableButtons();
  bool OpenSelectedPort();
  void CloseSelectedPort();

  // True while a command's exchange runs on the worker thread.
  bool CommandRunning() const { return FForm->CommandRunning(); }
  // Runs Job (exchanges of either driver) on the worker thread while the
  // window goes on handling events. Closing the window cancels the exchange
  // under way. False when the window closed meanwhile.
  bool RunOffGuiThread(const std::function<void()>& Job) { return FForm->RunOffGuiThread(Job); }

  // The traffic monitor: a window of its own that F12 opens and closes; both
  // drivers report every attempt to it. Made when first needed (the first
  // line, F12), so that the window's start does not pay for it.
  TTrafficMonitor* Monitor();

  // The form logic's start-up state and non-visual components.
  bool& ExtInfo;
  std::uint16_t& WriterNumber;
  TqvmComPort& qvmComPort;
  TqvmDal1538& Dal1538;
  TqvmZor360& Zor360;

  // Controls, by parent.
  QLabel* LStatus;
  QGroupBox* GroupBox1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QComboBox* CBPort;
  QComboBox* CBBaud;
  QRadioButton* RBZor;
  QRadioButton* RBModbus;
  QLineEdit* Edit1;
  TUpDown* SENetAddr;
  QGroupBox* GBDevice;
  QLabel* Label15;
  QLineEdit* EDevType;
  QLabel* Label7;
  QLabel* Label8;
  QLineEdit* EPOName;
  QLabel* Label9;
  QLabel* Label10;
  QLabel* Label11;
  QLineEdit* EPOVer;
  QLabel* Label12;
  QLabel* Label13;
  QLabel* Label14;
  QLineEdit* ECRC;
  QPushButton* BRead;
  QPushButton* Button1;
  QPushButton* BWriteSec;
  QGroupBox* GroupBox3;
  QPlainTextEdit* Memo;
  QPushButton* BReadSec;
  QGroupBox* GroupBox4;
  QLabel* Label4;
  QLabel* Label5;
  TFlatSpinEditFloat* FEK01;
  TFlatSpinEditFloat* FEKU1;
  QGroupBox* GroupBox5;
  QLabel* Label6;
  QLabel* Label16;
  TFlatSpinEditFloat* FEK02;
  TFlatSpinEditFloat* FEKU2;
  QGroupBox* GroupBox6;
  QPushButton* Button2;
  QPushButton* Button3;
  QCheckBox* CBLong;
  QCheckBox* CBFloat;
  QLabel* Label17;
  TmxFlatFloatSpinEdit* FEStart;
  QLabel* Label18;
  TmxFlatFloatSpinEdit* FENumReg;
  QPushButton* Button4;
  QComboBox* CBInt;
  QPushButton* Button5;
  QLabel* Label19;
  TmxFlatFloatSpinEdit* FEArc;
  QGroupBox* GroupBox7;
  QPlainTextEdit* MDebug;
  QLabel* Label20;
  QLineEdit* EQuery;
  QGroupBox* GroupBox8;
  QLabel* Label21;
  TmxFlatFloatSpinEdit* FEDoza;
  QPushButton* Button6;
  QPushButton* Button7;
  QPushButton* Button8;
  QPushButton* Button9;
  QPushButton* Button10;
  QPushButton* Button11;
  QPushButton* Button12;

 public slots:
  void Button1Click();
  void FormCreate();
  void CBPortChange();
  void FormClose();
  void BReadClick();
  void BWriteSecClick();
  void BReadSecClick();
  // Both return true when they took the key (Esc).
  bool MemoKeyDown(int Key, Qt::KeyboardModifiers Shift);
  bool FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
  void LStatusDblClick();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button11Click();
  // Start, pause or stop: the value written is the Sender's "Tag" property.
  void Button8Click(QObject* Sender);
  void Button12Click();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  // F12: opens the monitor (beside the window the first time) or closes it.
  void ToggleMonitor();
  // The tips of the port list and of its items: the device each COMn stands
  // for now (the port map can change while the window is open).
  void RefreshPortTips();
  QWidget* Control(TFormControl Control) const;

  // The form logic's view.
  int ItemIndex(TFormControl Control) const override;
  std::string Text(TFormControl Control) const override;
  bool Checked(TFormControl Control) const override;
  double Value(TFormControl Control) const override;
  std::string DecimalSeparator() const override;
  void SetItems(TFormControl Control, const std::vector<std::string>& Items) override;
  void SetItemIndex(TFormControl Control, int Index) override;
  void SetText(TFormControl Control, const std::string& Text) override;
  void SetValue(TFormControl Control, double Value) override;
  void LockControls(std::span<const TFormControl> Controls) override;
  void UnlockControls(std::span<const TFormControl> Controls) override;
  void ShowStatus(const std::string& Text, TStatusKind Kind) override;
  void SetStatusTip(const std::string& Tip) override;
  void SetDataLog(const std::vector<std::string>& Lines) override;
  void AddMonitorLine(const std::string& Line) override;
  void ReportError(const std::string& Text) override;
  void ProcessMessages() override;
  void Post(std::function<void()> Task) override;
  void WaitForWorker() override;
  void WakeFromWorker() override;

  QString FSettingsPath;
  std::function<void(const QString&, const QString&)> FErrorReporter;
  std::function<void(const QString&, const QColor&)> FStatusObserver;
  // The command button that had the focus when the buttons were disabled, and
  // where the focus went then; the button gets it back unless the user moved it.
  QPointer<QWidget> FFocusBefore;
  QPointer<QWidget> FFocusMovedTo;
  std::unique_ptr<TTrafficMonitor> FMonitor;  // none until Monitor() is first asked
  // The event loop that runs while the worker thread does.
  QEventLoop* FWorkerLoop = nullptr;
  bool FMonitorPlaced = false;
};

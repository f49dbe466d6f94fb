// The program's one window, "Modbus test": the connection group (port, speed,
// instrument address), the test commands, the data log with the last request,
// the status line and the exit button; the identification, correction,
// information and dosing controls exist but are hidden. Every command runs in
// the same frame: the command buttons are disabled, the port opened, the
// exchange run, the outcome shown, the port closed and the buttons enabled.
// The exchange itself runs on a worker thread while the window keeps painting.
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
#include "ModbusTestCommands.h"
#include "QvMComPort.h"
#include "StatusLine.h"
#include "TrafficMonitor.h"
#include "qvmDal1538.h"
#include "qvmModBusProtocol.h"
#include "qvmZor360.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TFlatSpinEditFloat;
class TIniFile;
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

class TIDMainFrm : public QWidget {
  Q_OBJECT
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
  bool CommandRunning() const { return FWorkerRunning.load(); }
  // Runs Job (exchanges of either driver) on the worker thread while the
  // window goes on handling events. Closing the window cancels the exchange
  // under way. False when the window closed meanwhile.
  bool RunOffGuiThread(const std::function<void()>& Job);

  // The traffic monitor: a window of its own that F12 opens and closes; both
  // drivers report every attempt to it.
  TTrafficMonitor* Monitor() const { return FMonitor.get(); }

  // Start-up state read by the identification command.
  bool ExtInfo = false;
  std::uint16_t WriterNumber = 0;

  // Non-visual components: the port and one driver of each instrument
  // family on it, used one at a time.
  TqvmComPort qvmComPort;
  TqvmDal1538 Dal1538;
  TqvmZor360 Zor360;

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
  using TJob = std::function<TCommandOutcome(TqvmModBusProtocol&)>;
  // A command's own use of its outcome on the GUI thread (the dose field).
  using TOutcomeStep = std::function<void(const TCommandOutcome&)>;

  void CreateControls();
  // Hands every attempt of Master (on whichever thread it runs) to the monitor.
  void WatchTraffic(TqvmCustomProtocol& Master);
  // F12: opens the monitor (beside the window the first time) or closes it.
  void ToggleMonitor();
  // The port, the device and the system's reason of a port that did not
  // open, also noted in the traffic monitor.
  QString NotePortOpenFailure();
  // The tips of the port list and of its items: the device each COMn stands
  // for now (the port map can change while the window is open).
  void RefreshPortTips();
  // A Modbus command in the frame: open, notice (when asked), the job on the
  // worker thread, the outcome into the data log, AfterShow (when given), close.
  void RunModbusCommand(bool RequestNotice, const TJob& Job, const TOutcomeStep& AfterShow = {});
  // Runs Job on the worker thread while the window goes on handling events.
  // False when the window closed meanwhile (the outcome is then not shown).
  bool RunOffGuiThread(const TJob& Job, TCommandOutcome& Outcome);
  void ShowOutcome(const TCommandOutcome& Outcome);
  // Steps 2 to 4 of the frame: port number, speed, open; no message.
  void SetUpPort();
  // The meter-protocol commands (identification, correction, stamp): true
  // while one runs; a second one, or a Modbus command, is not started then.
  bool CommandBusy() const;
  void ShowLine(const TStatusLine& Line);
  // Progress of a job on the worker thread, shown on the status line.
  TProgress StatusProgress();
  // Runs a meter-protocol job on the worker thread; false when the window
  // closed meanwhile (the port is then closed and nothing more is shown).
  bool RunMeterJob(const std::function<void()>& Job);
  // Tells both drivers to stop the exchange under way (or, with false, that
  // the next one may run).
  void CancelExchanges(bool Value = true);
  // Ends a running exchange and closes the port (the window is closing).
  void AbandonCommand();
  TNumberFormat NumberFormat() const;
  std::uint8_t NetAddress() const;

  QString FSettingsPath;
  std::unique_ptr<TIniFile> FIniFile;
  std::function<void(const QString&, const QString&)> FErrorReporter;
  std::function<void(const QString&, const QColor&)> FStatusObserver;
  // The command button that had the focus when the buttons were disabled, and
  // where the focus went then; the button gets it back unless the user moved it.
  // Port, speed and address controls: locked while a command runs.
  std::array<QWidget*, 6> LineControls() const;
  // Name of the port the running command opened, for its closing message.
  QString FOpenedPortName;
  QPointer<QWidget> FFocusBefore;
  QPointer<QWidget> FFocusMovedTo;
  std::unique_ptr<TTrafficMonitor> FMonitor;
  bool FMonitorPlaced = false;
  bool FCreating = true;
  bool FClosing = false;
  bool FMeterCommand = false;
  std::atomic<bool> FWorkerRunning{false};
};

// The window "Modbus test" without a toolkit: everything the window decides
// and does, for any view (TFormView) to show. The command frame (the command
// controls locked, the port opened, the exchange run on a worker thread
// while the view goes on handling events, the outcome shown, the port closed
// and the controls unlocked), each command's steps and texts, the status
// line's kinds, the settings file's rules ("Port" written on each change;
// "Baud", "NetAddr" and "ExtInfo" only read), the traffic monitor's lines and
// the cancel of a running exchange when the window closes. The view tells it
// what the user did through the handlers, named as the window's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ComPortBackend.h"
#include "FormView.h"
#include "ModbusTestCommands.h"
#include "QvMComPort.h"
#include "qvmDal1538.h"
#include "qvmModBusProtocol.h"
#include "qvmZor360.h"

class TIniFile;

// The port list: "COM1" ... "COM16".
inline constexpr int kFormPortCount = 16;
std::string FormPortName(int Index);

// The speed list, in the list's order; an index outside it opens at the last.
inline constexpr std::array<std::uint32_t, 3> kFormBaudRates = {9600, 19200, 57600};
std::uint32_t FormBaudRate(int Index);

// The command buttons, locked while a command runs, in the order they are
// disabled; and the line settings (port, speed, address), locked too. The
// protocol choice (RBZor, RBModbus) is no line setting: it lies outside its
// group, never shown, and stays disabled, so no command enables it and the
// keyboard never reaches it.
inline constexpr std::array<TFormControl, 11> kCommandButtons = {
    TFormControl::Button2, TFormControl::Button3, TFormControl::Button4,  TFormControl::Button5,
    TFormControl::Button6, TFormControl::Button7, TFormControl::Button8,  TFormControl::Button9,
    TFormControl::Button10, TFormControl::Button11, TFormControl::Button12};
inline constexpr std::array<TFormControl, 3> kLineControls = {TFormControl::CBPort, TFormControl::CBBaud,
                                                              TFormControl::SENetAddr};

// The status colours as red, green, blue.
struct TFormColour {
  std::uint8_t Red = 0, Green = 0, Blue = 0;
  bool operator==(const TFormColour&) const = default;
};
TFormColour StatusColour(TStatusKind Kind);

// The value a dosing button writes (its tag): start 1, pause 2, stop 0; none
// for any other control.
std::optional<std::uint16_t> DoseCommandTag(TFormControl Button);

// The start-up font correction: the factor for the window's controls' font
// heights at PixelsPerInch with the window's font FormFontHeight pixels high;
// 1 leaves them as they are.
int FontScaleQuotient(int PixelsPerInch, int FormFontHeight);

class TModbusTestForm {
 public:
  TModbusTestForm(TFormView& View, std::unique_ptr<TComPortBackend> PortBackend);
  ~TModbusTestForm();
  TModbusTestForm(const TModbusTestForm&) = delete;
  TModbusTestForm& operator=(const TModbusTestForm&) = delete;

  // Non-visual components: the port and one driver of each instrument
  // family on it, used one at a time.
  TqvmComPort qvmComPort;
  TqvmDal1538 Dal1538;
  TqvmZor360 Zor360;

  // Start-up state read by the identification command.
  bool ExtInfo = false;
  std::uint16_t WriterNumber = 0;

  // Start-up (after the view has made its controls): settings from
  // SettingsPath (a missing file reads as empty), the lists, the ready message.
  void FormCreate(const std::string& SettingsPath);
  // The port selection changed: written into the settings file at once
  // (not while FormCreate selects it).
  void CBPortChange();
  // The window closes: a running exchange is cancelled and waited for, the
  // port closed, the settings file released. Nothing is shown after it.
  void FormClose();
  bool Closing() const { return FClosing; }
  const std::string& SettingsPath() const { return FSettingsPath; }

  // The command frame.
  void ShowStatus(const std::string& Text, TStatusKind Kind);
  void DisableButtons();
  void EnableButtons();
  bool OpenSelectedPort();
  void CloseSelectedPort();

  // True while a command's exchange runs on the worker thread.
  bool CommandRunning() const { return FWorkerRunning.load(); }
  // Runs Job (exchanges of either driver) on the worker thread while the
  // view goes on handling events. False when the window closed meanwhile.
  bool RunOffGuiThread(const std::function<void()>& Job);

  // The handlers: meter protocol (identification, correction, stamp)...
  void BReadClick();
  void BWriteSecClick();
  void BReadSecClick();
  void LStatusDblClick();
  // ... and Modbus (tests and dosing). Button8Click serves the three
  // dosing buttons: the value written is the Sender's tag.
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click(TFormControl Sender);
  void Button11Click();
  void Button12Click();
  // The handler of a command button (Button2 ... Button12); false for any other control.
  bool Click(TFormControl Button);

 private:
  using TJob = std::function<TCommandOutcome(TqvmModBusProtocol&)>;
  // A command's own use of its outcome on the view's thread (the dose field).
  using TOutcomeStep = std::function<void(const TCommandOutcome&)>;
  // The steps of a meter-protocol command around its frame: Prepare (before
  // the port opens), Opened (after), Job on the worker thread with progress on
  // the status line, whose status is shown; Show (on the view's thread).
  // MeterProtocol: the job goes through the meter-protocol master (the
  // identification may go over Modbus instead).
  struct TMeterSteps {
    bool MeterProtocol = true;
    std::function<void()> Prepare;
    std::function<void()> Opened;
    std::function<TStatusLine(const TProgress&)> Job;
    std::function<void()> Show;
  };

  void WatchTraffic(TqvmCustomProtocol& Master);
  // The port, the device and the system's reason of a port that did not
  // open, also noted in the traffic monitor.
  std::string NotePortOpenFailure();
  // Steps 2 to 4 of the frame: port number, speed, open; no message.
  void SetUpPort();
  // Port number and speed alone, the port left as it is.
  void SelectPort();
  // True when the selected port's line cannot carry the meter protocol (a
  // COMn the port map points at a Modbus TCP server): the port is not opened,
  // the refusal goes to the status line (the device as its tip) and the
  // traffic monitor, and the controls are unlocked.
  bool RefuseMeterLine();
  // A Modbus command in the frame: open, notice (when asked), the job on the
  // worker thread, the outcome into the data log, AfterShow (when given), close.
  void RunModbusCommand(bool RequestNotice, const TJob& Job, const TOutcomeStep& AfterShow = {});
  // A meter-protocol command in the frame; it closes with no closing message.
  void RunMeterCommand(const TMeterSteps& Steps);
  void ShowOutcome(const TCommandOutcome& Outcome);
  // True while a command runs; a second one is not started then.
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

  TFormView& FView;
  std::string FSettingsPath;
  std::unique_ptr<TIniFile> FIniFile;
  // Name of the port the running command opened, for its closing message.
  std::string FOpenedPortName;
  bool FCreating = true;
  bool FClosing = false;
  bool FLocked = false;
  bool FMeterCommand = false;
  std::atomic<bool> FWorkerRunning{false};
};

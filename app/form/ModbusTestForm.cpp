/*
 * The window's logic behind a view: each handler reads its inputs from the view on the view's
 * thread, then runs one of two command frames. RunModbusCommand drives Dal1538 and puts the
 * outcome into the data log. RunMeterCommand mostly drives Zor360 and shows a status line. Both
 * frames lock the controls, open the port, run the job on a worker thread while the view keeps
 * handling events, show the result, close the port and unlock the controls. FLocked, FMeterCommand
 * and FWorkerRunning together keep a second command from starting, and FClosing, once set, makes
 * every frame stop without showing more. Traffic lines come from the drivers' observers and reach
 * the monitor through posted calls.
 */
#include "ModbusTestForm.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "CorrectionCommands.h"
#include "IdentifyCommand.h"
#include "IniFile.h"
#include "IntegratorTable.h"
#include "QvmClock.h"
#include "QvmPortOpenFailure.h"
#include "qvmTrafficEvent.h"
#include "qvmZetLine.h"

namespace {

// The one section under which every key of the settings file is read and written.
constexpr char kSection[] = "Signature";

// Marks a meter-protocol command as running for its scope.
class TCommandScope {
 public:
  // Sets the flag for the scope's lifetime, so every early return in RunMeterCommand and
  // LStatusDblClick clears FMeterCommand again. Copying is deleted so that no second scope could
  // clear the same flag early.
  explicit TCommandScope(bool& flag) : FFlag(flag) { FFlag = true; }
  ~TCommandScope() { FFlag = false; }
  TCommandScope(const TCommandScope&) = delete;
  TCommandScope& operator=(const TCommandScope&) = delete;

 private:
  bool& FFlag;
};

// The words come first and carry their own trailing space; nothing is inserted between them and
// the port name.
std::string StatusPortText(const std::string& port, std::string_view words) { return std::string(words) + port; }

}  // namespace

// Index 0 gives "COM1" and 15 gives "COM16"; the index is not range-checked.
std::string FormPortName(int Index) { return "COM" + std::to_string(Index + 1); }

// Index 1 gives 19200; an index of -1 (no selection) or 3 falls back to the last entry, 57600.
std::uint32_t FormBaudRate(int Index) {
  return Index >= 0 && Index < static_cast<int>(kFormBaudRates.size()) ? kFormBaudRates[static_cast<std::size_t>(Index)]
                                                                        : kFormBaudRates.back();
}

// Progress, and any value the switch does not list, is shown in black.
TFormColour StatusColour(TStatusKind Kind) {
  switch (Kind) {
    case TStatusKind::Failure: return {255, 0, 0};
    case TStatusKind::Success: return {0, 128, 0};
    case TStatusKind::Notice: return {0, 0, 255};
    case TStatusKind::Progress: break;
  }
  return {0, 0, 0};
}

std::optional<std::uint16_t> DoseCommandTag(TFormControl Button) {
  switch (Button) {
    case TFormControl::Button8: return qvmModBusRegisters::kDoseCmdStart;
    case TFormControl::Button9: return qvmModBusRegisters::kDoseCmdPause;
    case TFormControl::Button10: return qvmModBusRegisters::kDoseCmdStop;
    default: return std::nullopt;
  }
}

// Only a window font height below 11 pixels, at a density other than 96, would give a quotient of
// 0, which the minimum of 1 replaces.
int FontScaleQuotient(int PixelsPerInch, int FormFontHeight) {
  if (PixelsPerInch == 96) return 1;
  // A window font of 11 pixels gives 1, 22 gives 2, 17 gives 1; 0 (a window
  // font under 11 pixels) would leave the controls without a usable font, so
  // they keep theirs.
  const int quotient = FormFontHeight / 11;
  return quotient <= 1 ? 1 : quotient;
}

TModbusTestForm::TModbusTestForm(TFormView& View, std::unique_ptr<TComPortBackend> PortBackend)
    : qvmComPort(std::move(PortBackend)), FView(View) {
  // The port's events would run on the view's thread through posted calls;
  // the window leaves receiving in a thread off and polls through the protocol.
  qvmComPort.SetDispatcher([this](std::function<void()> task) { FView.Post(std::move(task)); });
  // Both drivers share the single port object, so only one of them can exchange at a time; the
  // command frame guarantees this because a command never starts while another is running.
  Dal1538.SetComPort(&qvmComPort);
  Dal1538.SetPacketTimeout(500);
  Dal1538.SetByteTimeout(200);
  Dal1538.SetEWrite(false);
  Dal1538.SetAltRegMapping(false);
  Zor360.SetComPort(&qvmComPort);
  Zor360.SetPacketTimeout(500);
  Zor360.SetByteTimeout(200);
  Zor360.SetRepeatCount(7);
  Zor360.SetEWrite(false);
  WatchTraffic(Dal1538);
  WatchTraffic(Zor360);
}

TModbusTestForm::~TModbusTestForm() {
  // FClosing is set first, so posted progress calls and a running frame stop showing anything. The
  // observers are then removed so the drivers no longer call into this object.
  FClosing = true;
  AbandonCommand();
  Dal1538.SetTrafficObserver(nullptr);
  Zor360.SetTrafficObserver(nullptr);
}

void TModbusTestForm::WatchTraffic(TqvmCustomProtocol& Master) {
  // Formatted on the thread of the exchange, shown on the view's.
  Master.SetTrafficObserver([this](const TqvmTrafficEvent& Event) {
    // The outcome first: a narrow monitor shows it however long the reply.
    std::string line = QvmTrafficText(Event, TqvmLanguage::Russian, TqvmTrafficOrder::OutcomeFirst);
    // The formatted text is moved into the posted call, so it is kept until the view's thread runs
    // that call.
    FView.Post([this, line = std::move(line)] { FView.AddMonitorLine(line); });
  });
}

// ---------------------------------------------------------------------------
// Start-up, settings, closing

void TModbusTestForm::FormCreate(const std::string& SettingsPath) {
  // SetItemIndex on CBPort below may fire CBPortChange; FCreating makes that handler return, so
  // reading a setting never writes it back.
  FCreating = true;
  FSettingsPath = SettingsPath;
  WriterNumber = kWriterNumber;
  FIniFile = std::make_unique<TIniFile>(FSettingsPath);

  // Port is stored one-based: 1 selects "COM1" (index 0); 0 or 17 selects nothing (-1). Baud is
  // stored as the list index: 2 selects 57600, and an index outside the list selects nothing.
  const int port = FIniFile->ReadInteger(kSection, "Port", 1);
  FView.SetItemIndex(TFormControl::CBPort, port >= 1 && port <= kFormPortCount ? port - 1 : -1);
  const int baud = FIniFile->ReadInteger(kSection, "Baud", 0);
  FView.SetItemIndex(TFormControl::CBBaud, baud >= 0 && baud < static_cast<int>(kFormBaudRates.size()) ? baud : -1);

  std::vector<std::string> integrators;
  for (int row = 0; row < kIntegratorCount; ++row) integrators.push_back(IntegratorListText(row));
  FView.SetItems(TFormControl::CBInt, integrators);
  FView.SetItemIndex(TFormControl::CBInt, 0);

  FView.SetValue(TFormControl::SENetAddr, FIniFile->ReadInteger(kSection, "NetAddr", 0));
  ExtInfo = FIniFile->ReadBool(kSection, "ExtInfo", false);

  ShowStatus("Готов к работе:   " + FView.Text(TFormControl::CBPort) + ", " + FView.Text(TFormControl::CBBaud) + " bps",
             TStatusKind::Notice);
  FCreating = false;
}

void TModbusTestForm::CBPortChange() {
  // Nothing is written during FormCreate or after FormClose has released the file.
  if (FCreating || !FIniFile) return;
  // An installed program's file lives in the user's configuration folder,
  // which the first write may have to make.
  std::error_code ignored;
  // A failure here is ignored on purpose: the write below then fails and reports its own reason.
  std::filesystem::create_directories(std::filesystem::path(FSettingsPath).parent_path(), ignored);
  // With no port selected, the index -1 is written as 0, and FormCreate later reads that back as
  // no selection.
  if (FIniFile->WriteInteger(kSection, "Port", FView.ItemIndex(TFormControl::CBPort) + 1)) return;
  FView.ReportError("Не удалось сохранить настройки в файл \"" + FSettingsPath + "\":\n" + FIniFile->LastError());
}

void TModbusTestForm::FormClose() {
  // A second call, for example from the destructor after an explicit close, does nothing.
  if (FClosing) return;
  FClosing = true;
  AbandonCommand();
  FIniFile.reset();
}

void TModbusTestForm::CancelExchanges(bool Value) {
  Dal1538.Cancel(Value);
  Zor360.Cancel(Value);
}

void TModbusTestForm::AbandonCommand() {
  // The loop polls every 1 ms until the worker clears the flag. The port is closed whether or not
  // a worker was running.
  if (FWorkerRunning.load()) {
    // The exchange stops at its next 10 ms step.
    CancelExchanges();
    while (FWorkerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  qvmComPort.Close();
}

// ---------------------------------------------------------------------------
// Command frame

void TModbusTestForm::ShowStatus(const std::string& Text, TStatusKind Kind) { FView.ShowStatus(Text, Kind); }

void TModbusTestForm::ShowLine(const TStatusLine& Line) { ShowStatus(Line.Text, Line.Kind); }

void TModbusTestForm::DisableButtons() {
  // FLocked makes locking happen only once: a repeated call just processes the view's pending
  // messages.
  if (!FLocked) {
    FLocked = true;
    FView.LockControls(kCommandButtons);
    // The line settings take no input either while a command has the port.
    FView.LockControls(kLineControls);
  }
  FView.ProcessMessages();
}

void TModbusTestForm::EnableButtons() {
  if (FLocked) {
    FLocked = false;
    // Unlocks in the reverse order of DisableButtons.
    FView.UnlockControls(kLineControls);
    FView.UnlockControls(kCommandButtons);
  }
  FView.ProcessMessages();
}

bool TModbusTestForm::OpenSelectedPort() {
  // The controls are locked before the port is touched. They stay locked on success until
  // CloseSelectedPort runs, and they are unlocked here only when the open fails.
  DisableButtons();
  if (FClosing) return false;
  SetUpPort();
  const std::string port = FView.Text(TFormControl::CBPort);
  // The name is kept so that the closing message names the port this command opened.
  FOpenedPortName = port;
  ShowStatus(StatusPortText(port, "Открытие порта "), TStatusKind::Progress);
  if (!qvmComPort.Opened()) {
    // The device, the system's reason and any access hint stay at hand as
    // the status line's tip; the status text itself is the window's own.
    const std::string reason = NotePortOpenFailure();
    ShowStatus(StatusPortText(port, "Не удалось открыть порт "), TStatusKind::Failure);
    FView.SetStatusTip(reason);
    EnableButtons();
    return false;
  }
  return true;
}

std::string TModbusTestForm::NotePortOpenFailure() {
  // The reason combines the selected port text, the device behind it and the system's error code.
  // It is also written to the traffic monitor with the time of day.
  const std::string reason =
      QvmPortOpenFailureText(FView.Text(TFormControl::CBPort), qvmComPort.DeviceName(), qvmComPort.LastOsError(),
                             TqvmLanguage::Russian);
  FView.AddMonitorLine(QvmClock::TimeOfDayText(QvmClock::Now()) + ' ' + reason);
  return reason;
}

void TModbusTestForm::SelectPort() {
  // The list index is zero-based and port numbers are one-based: index 2 selects port 3.
  qvmComPort.SetComPort(static_cast<std::uint8_t>(FView.ItemIndex(TFormControl::CBPort) + 1));
  qvmComPort.SetBaudRate(FormBaudRate(FView.ItemIndex(TFormControl::CBBaud)));
}

void TModbusTestForm::SetUpPort() {
  SelectPort();
  qvmComPort.Open();
}

bool TModbusTestForm::RefuseMeterLine() {
  // The port is only selected, not opened, so that LineKind reflects the chosen port. A true
  // result means the caller must return at once, because the controls have already been unlocked.
  SelectPort();
  if (QvmZetLineCarries(qvmComPort.LineKind())) return false;
  const std::string port = FView.Text(TFormControl::CBPort);
  const std::string reason = QvmZetLineRefusalText(port, qvmComPort.DeviceName(), TqvmLanguage::Russian);
  FView.AddMonitorLine(QvmClock::TimeOfDayText(QvmClock::Now()) + ' ' + reason);
  // The status text names the port twice, so the device name appears only in the tip.
  ShowStatus(QvmZetLineRefusalText(port, port, TqvmLanguage::Russian), TStatusKind::Failure);
  FView.SetStatusTip(reason);
  EnableButtons();
  return true;
}

void TModbusTestForm::CloseSelectedPort() {
  ShowStatus(StatusPortText(FOpenedPortName, "Закрытие порта "), TStatusKind::Progress);
  qvmComPort.Close();
  EnableButtons();
}

bool TModbusTestForm::RunOffGuiThread(const std::function<void()>& Job) {
  if (FClosing) return false;
  // Clears a cancel that an earlier abandoned command may have left on both drivers.
  CancelExchanges(false);
  // The flag is set before the thread starts, so WaitForWorker and AbandonCommand never miss a
  // running worker.
  FWorkerRunning = true;
  // Job is captured by reference; this is valid only because the thread is joined before the
  // method returns.
  std::thread worker([this, &Job] {
    Job();
    FWorkerRunning = false;
    FView.WakeFromWorker();
  });
  // The window keeps painting and can be moved or closed; the command buttons
  // are disabled, so no second command starts.
  FView.WaitForWorker();
  // The wait also ends when the program is told to quit: stop the exchange.
  if (FWorkerRunning.load()) CancelExchanges();
  worker.join();
  return !FClosing;
}

// FLocked also counts as busy, so a command cannot start while another is opening its port, before
// its worker thread exists.
bool TModbusTestForm::CommandBusy() const { return FMeterCommand || FWorkerRunning.load() || FLocked; }

// Always runs on the Dal1538 driver. AfterShow runs before the port closes. If the window closes
// midway, AbandonCommand cancels the exchange and closes the port, and the controls are left
// locked.
void TModbusTestForm::RunModbusCommand(bool RequestNotice, const TJob& Job, const TOutcomeStep& AfterShow) {
  if (!OpenSelectedPort()) return;
  if (FClosing) return AbandonCommand();
  if (RequestNotice) {
    ShowStatus("Отправка запроса ", TStatusKind::Notice);
    if (FClosing) return AbandonCommand();
  }
  TCommandOutcome outcome;
  // The worker writes outcome and the view's thread reads it only after join, so the two never
  // touch it at the same time.
  if (!RunOffGuiThread([&] { outcome = Job(Dal1538); })) return AbandonCommand();
  ShowOutcome(outcome);
  if (AfterShow) AfterShow(outcome);
  CloseSelectedPort();
}

void TModbusTestForm::ShowOutcome(const TCommandOutcome& Outcome) {
  FView.SetDataLog(Outcome.Lines);
  if (Outcome.Query) FView.SetText(TFormControl::EQuery, *Outcome.Query);
}

TProgress TModbusTestForm::StatusProgress() {
  // Called on the worker thread. Each line is copied into a posted call, and FClosing is checked
  // when that call runs, not when it is posted.
  return [this](const TStatusLine& line) {
    FView.Post([this, line] {
      if (!FClosing) ShowLine(line);
    });
  };
}

bool TModbusTestForm::RunMeterJob(const std::function<void()>& Job) {
  if (FClosing || !RunOffGuiThread(Job)) {
    AbandonCommand();
    return false;
  }
  return true;
}

void TModbusTestForm::RunMeterCommand(const TMeterSteps& Steps) {
  // The order is: busy check, lock, Prepare, line check, open, Opened, Job, status line, Show,
  // close, unlock. Unlike RunModbusCommand, it closes without the "closing port" message.
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  DisableButtons();
  if (Steps.Prepare) Steps.Prepare();
  // With MeterProtocol false (identification over Modbus), the line check is skipped.
  if (Steps.MeterProtocol && RefuseMeterLine()) return;
  if (!OpenSelectedPort()) return;
  if (FClosing) return AbandonCommand();
  if (Steps.Opened) Steps.Opened();
  TStatusLine status;
  const TProgress progress = StatusProgress();
  if (!RunMeterJob([&] { status = Steps.Job(progress); })) return;
  ShowLine(status);
  if (Steps.Show) Steps.Show();
  qvmComPort.Close();
  EnableButtons();
}

TNumberFormat TModbusTestForm::NumberFormat() const {
  TNumberFormat fmt;
  // Only the decimal separator is taken from the view; the other fields keep their defaults.
  fmt.DecimalSeparator = FView.DecimalSeparator();
  return fmt;
}

std::uint8_t TModbusTestForm::NetAddress() const {
  return static_cast<std::uint8_t>(FView.Value(TFormControl::SENetAddr));
}

// ---------------------------------------------------------------------------
// Meter-protocol commands

void TModbusTestForm::BReadClick() {
  // Show copies result.Fields[i] into fields[i], so this order must match the order of the
  // result's fields.
  static constexpr std::array<TFormControl, 4> fields = {TFormControl::EDevType, TFormControl::EPOName,
                                                         TFormControl::EPOVer, TFormControl::ECRC};
  // Every input is read here, on the view's thread, because the Job lambda runs on the worker
  // thread.
  const std::uint8_t addr = NetAddress();
  const bool meterProtocol = FView.Checked(TFormControl::RBZor);
  const bool extInfo = ExtInfo;
  TIdentifyResult result;
  RunMeterCommand({
      .MeterProtocol = meterProtocol,
      .Prepare =
          [&] {
            for (TFormControl field : fields) FView.SetText(field, std::string());
          },
      .Opened =
          [&] {
            const std::string port = FView.Text(TFormControl::CBPort);
            ShowStatus(meterProtocol ? MeterSearchText(port, addr) : ModbusSearchText(port), TStatusKind::Progress);
          },
      .Job =
          [&](const TProgress& progress) {
            // The meter path uses Zor360 with ExtInfo and reports progress. The Modbus path uses
            // Dal1538 and reports no progress.
            result = meterProtocol ? IdentifyMeter(Zor360, addr, extInfo, progress) : IdentifyModbus(Dal1538, addr);
            return result.Status;
          },
      .Show =
          [&] {
            for (std::size_t i = 0; i < result.Fields.size(); ++i) FView.SetText(fields[i], result.Fields[i]);
          },
  });
}

void TModbusTestForm::BWriteSecClick() {
  // The four correction values are read before the frame starts, for the same reason: the write
  // runs off the view's thread.
  const TCorrection values = {FView.Value(TFormControl::FEK01), FView.Value(TFormControl::FEK02),
                              FView.Value(TFormControl::FEKU1), FView.Value(TFormControl::FEKU2)};
  const std::uint8_t addr = NetAddress();
  const std::uint16_t writer = WriterNumber;
  TMeterSteps steps;
  steps.Job = [&](const TProgress& progress) { return WriteCorrection(Zor360, addr, writer, values, progress).Status; };
  RunMeterCommand(steps);
}

void TModbusTestForm::BReadSecClick() {
  static constexpr std::array<TFormControl, kCorrectionCount> edits = {TFormControl::FEK01, TFormControl::FEK02,
                                                                       TFormControl::FEKU1, TFormControl::FEKU2};
  const std::uint8_t addr = NetAddress();
  TCorrectionResult result;
  TMeterSteps steps;
  steps.Job = [&](const TProgress& progress) {
    result = ReadCorrection(Zor360, addr, progress);
    return result.Status;
  };
  steps.Show = [&] {
    // When the read yields no values, the edits keep what they showed before.
    if (!result.Values) return;
    for (std::size_t i = 0; i < kCorrectionCount; ++i) FView.SetValue(edits[i], (*result.Values)[i]);
  };
  RunMeterCommand(steps);
}

void TModbusTestForm::LStatusDblClick() {
  // Not locked: a double-click while a command runs is not taken.
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  // Unlike RunMeterCommand, no progress text is shown. A failed open is reported only in the
  // monitor, and the result is shown only when its status text is not empty.
  const std::uint8_t addr = NetAddress();
  DisableButtons();
  if (FClosing || RefuseMeterLine()) return;
  SetUpPort();
  if (!qvmComPort.Opened()) {
    // No message of its own; the traffic monitor still says why.
    NotePortOpenFailure();
    return EnableButtons();
  }
  TCorrectionResult result;
  if (!RunMeterJob([&] { result = ReadStamp(Zor360, addr); })) return;
  if (!result.Status.Text.empty()) ShowLine(result.Status);
  qvmComPort.Close();
  EnableButtons();
}

// ---------------------------------------------------------------------------
// Modbus test commands

void TModbusTestForm::Button2Click() {
  const std::uint8_t addr = NetAddress();
  RunModbusCommand(false, [addr](TqvmModBusProtocol& mb) { return RunIdentify(mb, addr); });
}

void TModbusTestForm::Button3Click() {
  const std::uint8_t addr = NetAddress();
  // The value is truncated toward zero before the conversion: 12.7 becomes register 12.
  const auto start = static_cast<std::uint16_t>(std::trunc(FView.Value(TFormControl::FEStart)));
  const auto count = static_cast<std::uint16_t>(std::trunc(FView.Value(TFormControl::FENumReg)));
  const bool showLong = FView.Checked(TFormControl::CBLong);
  const bool showFloat = FView.Checked(TFormControl::CBFloat);
  const TNumberFormat fmt = NumberFormat();
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) {
    return RunReadRegisters(mb, addr, start, count, showLong, showFloat, fmt);
  });
}

void TModbusTestForm::Button4Click() {
  const std::uint8_t addr = NetAddress();
  // Clamping makes no selection (-1) read row 0.
  const int row = std::clamp(FView.ItemIndex(TFormControl::CBInt), 0, kIntegratorCount - 1);
  const TNumberFormat fmt = NumberFormat();
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) { return RunReadIntegrator(mb, addr, row, fmt); });
}

void TModbusTestForm::Button5Click() {
  const std::uint8_t addr = NetAddress();
  const auto block = static_cast<std::uint16_t>(std::trunc(FView.Value(TFormControl::FEArc)));
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) { return RunReadArchive(mb, addr, block); });
}

// ---------------------------------------------------------------------------
// Dosing controller commands

void TModbusTestForm::Button6Click() {
  const std::uint8_t addr = NetAddress();
  // The dose read also fills the dose field.
  RunModbusCommand(
      true, [=](TqvmModBusProtocol& mb) { return RunReadDose(mb, addr); },
      [this](const TCommandOutcome& outcome) {
        // The dose field changes only when the read succeeded and returned a dose.
        if (outcome.Ok && outcome.Dose) FView.SetValue(TFormControl::FEDoza, *outcome.Dose);
      });
}

void TModbusTestForm::Button7Click() {
  const std::uint8_t addr = NetAddress();
  const double litres = FView.Value(TFormControl::FEDoza);
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) { return RunWriteDose(mb, addr, litres); });
}

void TModbusTestForm::Button8Click(TFormControl Sender) {
  // Button9 gives the pause tag. Any control other than the three dosing buttons returns here
  // without opening the port.
  const std::optional<std::uint16_t> command = DoseCommandTag(Sender);
  if (!command) return;
  const std::uint8_t addr = NetAddress();
  RunModbusCommand(true, [addr, value = *command](TqvmModBusProtocol& mb) { return RunDoseCommand(mb, addr, value); });
}

void TModbusTestForm::Button11Click() {
  const std::uint8_t addr = NetAddress();
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) { return RunDoseReset(mb, addr); });
}

void TModbusTestForm::Button12Click() {
  const std::uint8_t addr = NetAddress();
  RunModbusCommand(true, [=](TqvmModBusProtocol& mb) { return RunReadDoseState(mb, addr); });
}

bool TModbusTestForm::Click(TFormControl Button) {
  // Button8, Button9 and Button10 share one handler, which receives the pressed button so it can
  // pick that button's tag.
  switch (Button) {
    case TFormControl::Button2: Button2Click(); return true;
    case TFormControl::Button3: Button3Click(); return true;
    case TFormControl::Button4: Button4Click(); return true;
    case TFormControl::Button5: Button5Click(); return true;
    case TFormControl::Button6: Button6Click(); return true;
    case TFormControl::Button7: Button7Click(); return true;
    case TFormControl::Button8:
    case TFormControl::Button9:
    case TFormControl::Button10: Button8Click(Button); return true;
    case TFormControl::Button11: Button11Click(); return true;
    case TFormControl::Button12: Button12Click(); return true;
    default: return false;
  }
}

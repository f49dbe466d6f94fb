// The window's meter-protocol commands: identification (either protocol),
// the correction coefficients and the calibration stamp. Each runs in the
// command frame with its exchanges on the worker thread; the results are
// put into the controls on the GUI thread.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "CorrectionCommands.h"
#include "IdentifyCommand.h"
#include "controls/FloatSpinEdit.h"
#include "controls/UpDown.h"
#include "zor_id_main.h"

// Each command kind marks itself differently: the meter commands set FMeterCommand through
// TCommandScope, FWorkerRunning covers a job on the worker thread, and a disabled Button2 covers a
// Modbus command. Any one of them makes the window refuse a new command.
bool TIDMainFrm::CommandBusy() const {
  // A Modbus command holds the command buttons disabled for its duration.
  return FMeterCommand || FWorkerRunning.load() || !Button2->isEnabled();
}

void TIDMainFrm::ShowLine(const TStatusLine& Line) {
  // The array is indexed by Line.Kind, so its order must follow the numbering of that enum; a kind
  // past the fourth would index beyond it.
  static const QColor* const colours[] = {&clProgress, &clFailure, &clSuccess, &clNotice};
  ShowStatus(QString::fromStdString(Line.Text), *colours[static_cast<int>(Line.Kind)]);
}

TProgress TIDMainFrm::StatusProgress() {
  // The returned callback is meant for the worker thread. It copies each line into a queued call,
  // so ShowLine runs later on the GUI thread. FClosing is tested when the call is delivered,
  // because the window may have begun closing since the line was sent.
  return [this](const TStatusLine& line) {
    QMetaObject::invokeMethod(
        this, [this, line] {
          if (!FClosing) ShowLine(line);
        },
        Qt::QueuedConnection);
  };
}

// On false the command has already been abandoned. Callers then return at once and skip ShowLine,
// the port close and EnableButtons.
bool TIDMainFrm::RunMeterJob(const std::function<void()>& Job) {
  if (FClosing || !RunOffGuiThread(Job)) {
    AbandonCommand();
    return false;
  }
  return true;
}

namespace {

// Marks a meter-protocol command as running for its scope.
class TCommandScope {
 public:
  // Because the destructor clears the flag, every early return in a click handler clears
  // FMeterCommand. Copying is deleted so that only one object ever clears it.
  explicit TCommandScope(bool& flag) : FFlag(flag) { FFlag = true; }
  ~TCommandScope() { FFlag = false; }
  TCommandScope(const TCommandScope&) = delete;
  TCommandScope& operator=(const TCommandScope&) = delete;

 private:
  bool& FFlag;
};

}  // namespace

void TIDMainFrm::BReadClick() {
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  const std::uint8_t addr = NetAddress();
  const bool meterProtocol = RBZor->isChecked();
  // The address, protocol choice and ExtInfo are copied here on the GUI thread, before the
  // exchange runs on the worker.
  const bool extInfo = ExtInfo;
  QLineEdit* const fields[] = {EDevType, EPOName, EPOVer, ECRC};
  DisableButtons();
  for (QLineEdit* field : fields) field->clear();
  if (!OpenSelectedPort()) return;
  if (FClosing) return AbandonCommand();

  const std::string port = CBPort->currentText().toStdString();
  TIdentifyResult result;
  if (meterProtocol) {
    ShowStatus(QString::fromStdString(MeterSearchText(port, SENetAddr->Position())), clProgress);
    const TProgress progress = StatusProgress();
    if (!RunMeterJob([&] { result = IdentifyMeter(Zor360, addr, extInfo, progress); })) return;
  } else {
    ShowStatus(QString::fromStdString(ModbusSearchText(port)), clProgress);
    if (!RunMeterJob([&] { result = IdentifyModbus(Dal1538, addr); })) return;
  }
  ShowLine(result.Status);
  qvmComPort.Close();
  // Fields are matched to the edits by position: entry 0 goes to EDevType, 1 to EPOName, 2 to
  // EPOVer and 3 to ECRC.
  for (std::size_t i = 0; i < result.Fields.size(); ++i) fields[i]->setText(QString::fromStdString(result.Fields[i]));
  EnableButtons();
}

void TIDMainFrm::BWriteSecClick() {
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  DisableButtons();
  // The values are read before the port opens, in the order K01, K02, KU1, KU2.
  const TCorrection values = {FEK01->Value(), FEK02->Value(), FEKU1->Value(), FEKU2->Value()};
  const std::uint8_t addr = NetAddress();
  const std::uint16_t writer = WriterNumber;
  if (!OpenSelectedPort()) return;
  if (FClosing) return AbandonCommand();
  TCorrectionResult result;
  const TProgress progress = StatusProgress();
  if (!RunMeterJob([&] { result = WriteCorrection(Zor360, addr, writer, values, progress); })) return;
  ShowLine(result.Status);
  qvmComPort.Close();
  EnableButtons();
}

void TIDMainFrm::BReadSecClick() {
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  const std::uint8_t addr = NetAddress();
  if (!OpenSelectedPort()) return;
  if (FClosing) return AbandonCommand();
  TCorrectionResult result;
  const TProgress progress = StatusProgress();
  if (!RunMeterJob([&] { result = ReadCorrection(Zor360, addr, progress); })) return;
  ShowLine(result.Status);
  // When Values is empty, the spin edits keep their previous contents. The edits are listed in the
  // same order as in BWriteSecClick.
  if (result.Values) {
    TFlatSpinEditFloat* const edits[] = {FEK01, FEK02, FEKU1, FEKU2};
    for (std::size_t i = 0; i < kCorrectionCount; ++i) edits[i]->SetValue((*result.Values)[i]);
  }
  qvmComPort.Close();
  EnableButtons();
}

void TIDMainFrm::LStatusDblClick() {
  // Not locked: a double-click while a command runs is not taken.
  if (CommandBusy() || FClosing) return;
  TCommandScope scope(FMeterCommand);
  const std::uint8_t addr = NetAddress();
  DisableButtons();
  if (FClosing) return;
  // This command opens the port itself rather than through OpenSelectedPort, so on failure it
  // re-enables the buttons here.
  SetUpPort();
  if (!qvmComPort.Opened()) {
    // No message of its own; the traffic monitor still says why.
    NotePortOpenFailure();
    return EnableButtons();
  }
  TCorrectionResult result;
  if (!RunMeterJob([&] { result = ReadStamp(Zor360, addr); })) return;
  // An empty status text leaves the status line showing its previous message.
  if (!result.Status.Text.empty()) ShowLine(result.Status);
  qvmComPort.Close();
  EnableButtons();
}

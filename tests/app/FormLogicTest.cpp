// The window's form logic without any toolkit: a recording view stands for
// the window, a scripted line for the instrument. Each handler run checks the
// request bytes, the data log, the request field, the status line's texts and
// kinds and the controls locked while the exchange ran; then the settings
// file's rules, the stamp, the traffic monitor's lines and closing during a
// command.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "CaseNames.h"
#include "ModbusTestForm.h"
#include "ScriptedComPortBackend.h"
#include "TempDir.h"
#include "TestFrames.h"
#include "TestInstruments.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using TReply = TScriptedComPortBackend::TReply;
using TStatus = std::pair<std::string, TStatusKind>;

// A view that keeps what the form shows and hands it the user's settings.
// Posted tasks run when the form processes messages or waits for its worker.
class TRecordingView : public TFormView {
 public:
  // Port starts at index 0 and baud at -1, which Text turns into an empty string. RBZor is
  // checked, so the meter protocol is chosen unless a test unchecks it.
  std::map<TFormControl, int> Indexes{{TFormControl::CBPort, 0}, {TFormControl::CBBaud, -1}};
  std::map<TFormControl, std::string> Texts;
  std::map<TFormControl, bool> Checks{{TFormControl::RBZor, true}};
  std::map<TFormControl, double> Values;
  std::map<TFormControl, std::vector<std::string>> Items;
  std::set<TFormControl> Locked;
  // A copy of Locked, taken when the form starts waiting for its worker: the controls locked
  // during the exchange.
  std::set<TFormControl> LockedWhileWorking;
  std::set<TFormControl> Unlocked;  // every control the form ever enabled
  std::vector<TStatus> Status;
  std::string Tip;
  std::vector<std::string> Log;
  std::vector<std::string> Monitor;
  std::vector<std::string> Errors;
  // Runs at most once, from inside WaitForWorker, so a test can act while a command is in flight.
  std::function<void()> WhileWaiting;  // runs once the worker has started

  int ItemIndex(TFormControl c) const override { return Lookup(Indexes, c, -1); }
  std::string Text(TFormControl c) const override {
    const int i = ItemIndex(c);
    // Port and baud texts are derived from the selected index, as a combo box would give them.
    if (c == TFormControl::CBPort) return i >= 0 ? FormPortName(i) : std::string();
    if (c == TFormControl::CBBaud) return i >= 0 ? std::to_string(kFormBaudRates[static_cast<std::size_t>(i)]) : "";
    return Lookup(Texts, c, std::string());
  }
  bool Checked(TFormControl c) const override { return Lookup(Checks, c, false); }
  double Value(TFormControl c) const override { return Lookup(Values, c, 0.0); }
  // The comma separator is why the log shows "3,141593".
  std::string DecimalSeparator() const override { return ","; }
  void SetItems(TFormControl c, const std::vector<std::string>& items) override { Items[c] = items; }
  void SetItemIndex(TFormControl c, int i) override { Indexes[c] = i; }
  void SetText(TFormControl c, const std::string& t) override { Texts[c] = t; }
  void SetValue(TFormControl c, double v) override { Values[c] = v; }
  void LockControls(std::span<const TFormControl> cs) override { Locked.insert(cs.begin(), cs.end()); }
  void UnlockControls(std::span<const TFormControl> cs) override {
    for (TFormControl c : cs) Locked.erase(c);
    Unlocked.insert(cs.begin(), cs.end());
  }
  // Showing a status clears the tip, so a tip stays only if it is set after the status. Queued
  // tasks then run, as a real window repaints.
  void ShowStatus(const std::string& t, TStatusKind k) override {
    Status.emplace_back(t, k);
    Tip.clear();
    ProcessMessages();
  }
  void SetStatusTip(const std::string& t) override { Tip = t; }
  void SetDataLog(const std::vector<std::string>& lines) override { Log = lines; }
  void AddMonitorLine(const std::string& line) override { Monitor.push_back(line); }
  void ReportError(const std::string& text) override { Errors.push_back(text); }
  // Each task is taken off under the lock but run outside it, so a task may Post further tasks
  // without deadlocking.
  void ProcessMessages() override {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard l(FMutex);
        if (FQueue.empty()) return;
        task = std::move(FQueue.front());
        FQueue.pop_front();
      }
      task();
    }
  }
  // Wakes WaitForWorker so that a posted task runs while a command is still in flight.
  void Post(std::function<void()> task) override {
    std::lock_guard l(FMutex);
    FQueue.push_back(std::move(task));
    FChanged.notify_all();
  }
  // Runs queued tasks and sleeps in turn until the worker has woken it and the queue is empty, so
  // no posted task is left behind. FWoken is reset for the next command. std::exchange clears
  // WhileWaiting before calling it, so it cannot run twice.
  void WaitForWorker() override {
    LockedWhileWorking = Locked;
    if (WhileWaiting) std::exchange(WhileWaiting, nullptr)();
    for (;;) {
      ProcessMessages();
      std::unique_lock l(FMutex);
      if (FWoken && FQueue.empty()) break;
      FChanged.wait(l, [this] { return FWoken || !FQueue.empty(); });
    }
    FWoken = false;
  }
  void WakeFromWorker() override {
    std::lock_guard l(FMutex);
    FWoken = true;
    FChanged.notify_all();
  }

 private:
  template <class M, class V>
  static V Lookup(const M& map, TFormControl c, V none) {
    const auto it = map.find(c);
    return it != map.end() ? it->second : none;
  }
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FQueue;
  bool FWoken = false;
};

// The controls expected to be locked while any command runs: every command button and every line
// control.
std::set<TFormControl> AllLocked() {
  std::set<TFormControl> s(kCommandButtons.begin(), kCommandButtons.end());
  s.insert(kLineControls.begin(), kLineControls.end());
  return s;
}

// A form over the recording view and a scripted line, started on Settings.
struct TFormBench {
  // The default settings select COM5, baud index 2 and address 1. An empty string writes no file,
  // so FormCreate starts from defaults.
  explicit TFormBench(const std::string& settings = "[Signature]\nPort=5\nBaud=2\nNetAddr=1\n") {
    auto backend = std::make_unique<TScriptedComPortBackend>();
    // The test keeps the backend's shared state, so it can script replies and inspect traffic
    // after the form has taken the backend.
    Line = backend->State();
    Form = std::make_unique<TModbusTestForm>(View, std::move(backend));
    // Short timeouts make a silent instrument fail quickly rather than stall the test.
    Form->Dal1538.SetPacketTimeout(40);
    Form->Dal1538.SetByteTimeout(20);
    Form->Zor360.SetPacketTimeout(40);
    Form->Zor360.SetByteTimeout(20);
    if (!settings.empty()) std::ofstream(Ini()) << settings;
    Form->FormCreate(Ini());
  }
  // Whatever the test ran, the hidden protocol choice was never enabled (a
  // view would then let the keyboard reach it).
  ~TFormBench() {
    // The form is destroyed first, so anything it enables while closing is counted by the check
    // below.
    Form.reset();
    for (const TFormControl hidden : {TFormControl::RBZor, TFormControl::RBModbus})
      EXPECT_EQ(View.Unlocked.count(hidden), 0u) << "the form enabled a hidden protocol button";
  }
  std::string Ini() const { return (std::filesystem::path(Dir.Path()) / "modbus-test.ini").string(); }
  std::string ReadIni() const {
    std::ifstream in(Ini());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<TStatus> StatusFrom(std::size_t first) const {
    // Clamping with min makes an index past the end give an empty list instead of an invalid
    // iterator.
    return {View.Status.begin() + static_cast<std::ptrdiff_t>(std::min(first, View.Status.size())), View.Status.end()};
  }

  TTempDir Dir;
  TRecordingView View;
  std::shared_ptr<TScriptedComPortBackend::TState> Line;
  std::unique_ptr<TModbusTestForm> Form;
};

// The expected status entries around an exchange on COM5; the sending text ends with a blank.
const TStatus kOpen{"Открытие порта COM5", TStatusKind::Progress};
const TStatus kSend{"Отправка запроса ", TStatusKind::Notice};
const TStatus kClose{"Закрытие порта COM5", TStatusKind::Progress};

// Replies are queued one per request, and running out means silence. Only the first request is
// compared, and an empty Requests only demands that something was sent. An empty Log is not
// checked.
struct THandlerRun {
  const char* Name;
  std::function<void(TRecordingView&)> Setup;
  TFormControl Button;
  std::vector<Bytes> Replies;  // one a request; none left: silence
  std::vector<Bytes> Requests;
  std::vector<std::string> Log;
  std::optional<std::string> Query;  // none: the field keeps "previous"
  std::vector<TStatus> Status;
};

using namespace QvmTestInstruments;

// Identification sends 01 11 with its CRC and shows the request in the query field. The register
// run reads two registers from 100 (0x64), and 40 49 0F DB is both the long 1078530011 and a float
// close to pi. Integrator index 18 reads 4 registers at 0x0202, and the raw 00 00 01 00 gives 256.
// With no reply, address 7 fails with ErrCode=2.
const THandlerRun kHandlerRuns[] = {
    {"identification", nullptr, TFormControl::Button2,
     {WithCrc({0x01, 0x11, 0x00, 0x03, 'A', 'B', 'C'})},
     {WithCrc({0x01, 0x11})},
     {"OK", "ID = ABC"}, "01 11 C0 2C ", {kOpen, kClose}},
    {"registers with L and F",
     [](TRecordingView& v) {
       v.Values[TFormControl::FEStart] = 100;
       v.Values[TFormControl::FENumReg] = 2;
       v.Checks[TFormControl::CBLong] = true;
       v.Checks[TFormControl::CBFloat] = true;
     },
     TFormControl::Button3,
     {ReadReply({0x40, 0x49, 0x0F, 0xDB})},
     {WithCrc({1, 3, 0, 100, 0, 2})},
     {"OK", "=Данные=", "40 49 0F DB ", "long: 1078530011", "float:     3,141593"},
     "01 03 00 64 00 02 85 D4 ", {kOpen, kSend, kClose}},
    {"integrator Twork1",
     [](TRecordingView& v) { v.Indexes[TFormControl::CBInt] = 18; },
     TFormControl::Button4,
     {ReadReply({0, 0, 1, 0, 0, 0, 0, 0})},
     {WithCrc({1, 3, 0x02, 0x02, 0, 4})},
     {"OK", "Raw: 00 00 01 00 ", "Twork1 = 256 сек"}, std::nullopt, {kOpen, kSend, kClose}},
    {"silent address",
     [](TRecordingView& v) { v.Values[TFormControl::SENetAddr] = 7; },
     TFormControl::Button3,
     {},
     {WithCrc({7, 3, 0, 0, 0, 0})},
     {"Failed", "ErrCode=2"}, std::nullopt, {kOpen, kSend, kClose}},
    {"dose start writes the start tag", nullptr, TFormControl::Button8,
     {WriteReply(0, 1)},
     {},
     {}, std::nullopt, {kOpen, kSend, kClose}},
};

void PrintTo(const THandlerRun& run, std::ostream* out) { *out << run.Name; }

class FormHandlerRuns : public ::testing::TestWithParam<THandlerRun> {};

TEST_P(FormHandlerRuns, RequestLogQueryStatusAndLocks) {
  const THandlerRun& run = GetParam();
  TFormBench b;
  b.View.Texts[TFormControl::EQuery] = "previous";
  if (run.Setup) run.Setup(b.View);
  // The replies are queued before the click, because the exchange runs inside Click.
  for (const Bytes& reply : run.Replies) b.Line->Queue.push_back(TReply{reply});
  // Statuses written while the form started are skipped, so only this command's entries are
  // compared.
  const std::size_t first = b.View.Status.size();
  ASSERT_TRUE(b.Form->Click(run.Button));
  // The requests sent (a purge that no write followed leaves an empty entry).
  std::vector<Bytes> sent;
  // Sent frames are taken from Requests with the empty entries dropped.
  std::copy_if(b.Line->Requests.begin(), b.Line->Requests.end(), std::back_inserter(sent),
               [](const Bytes& r) { return !r.empty(); });
  if (!run.Requests.empty()) {
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent.front(), run.Requests.front());
  } else {
    EXPECT_FALSE(sent.empty());
  }
  if (!run.Log.empty()) {
    EXPECT_EQ(b.View.Log, run.Log);
  }
  // A failed run with no expected query must leave the field at "previous".
  if (run.Query) {
    EXPECT_EQ(b.View.Texts[TFormControl::EQuery], *run.Query);
  } else if (run.Log.size() > 0 && run.Log[0] == "Failed") {
    EXPECT_EQ(b.View.Texts[TFormControl::EQuery], "previous");
  }
  EXPECT_EQ(b.StatusFrom(first), run.Status);
  // Every command and line control was locked during the exchange, and all were unlocked and the
  // port closed afterwards. The line was opened on COM5 at 57600, the rate that FormBaudRate(-1)
  // also gives.
  EXPECT_EQ(b.View.LockedWhileWorking, AllLocked());
  EXPECT_TRUE(b.View.Locked.empty());
  EXPECT_FALSE(b.Form->qvmComPort.Opened());
  EXPECT_EQ(b.Line->LastComPort, 5);
  EXPECT_EQ(b.Line->LastBaud, 57600u);
}

INSTANTIATE_TEST_SUITE_P(Table, FormHandlerRuns, ::testing::ValuesIn(kHandlerRuns),
                         [](const auto& info) { return CaseName(info.param.Name); });

TEST(FormLogic, StartsFromTheSettingsFile) {
  // Port=7 selects index 6 and Baud=1 selects index 1, whose rate of 19200 the ready status shows.
  TFormBench b("[Signature]\nPort=7\nBaud=1\nNetAddr=5\nExtInfo=1\n");
  EXPECT_EQ(b.View.Indexes[TFormControl::CBPort], 6);
  EXPECT_EQ(b.View.Indexes[TFormControl::CBBaud], 1);
  EXPECT_EQ(b.View.Values[TFormControl::SENetAddr], 5);
  EXPECT_TRUE(b.Form->ExtInfo);
  EXPECT_EQ(b.Form->WriterNumber, 9669);
  ASSERT_EQ(b.View.Items[TFormControl::CBInt].size(), 34u);
  EXPECT_EQ(b.View.Items[TFormControl::CBInt][18], "514 (Twork1) [long]");
  EXPECT_EQ(b.View.Status, (std::vector<TStatus>{{"Готов к работе:   COM7, 19200 bps", TStatusKind::Notice}}));
}

// With no file, the defaults COM1 and 9600 show and no file is created at start.
TEST(FormLogic, NoFileReadsAsDefaultsAndWritesOnlyThePort) {
  TFormBench b("");
  EXPECT_EQ(b.View.Status.back().first, "Готов к работе:   COM1, 9600 bps");
  EXPECT_FALSE(std::filesystem::exists(b.Ini()));
  b.View.Indexes[TFormControl::CBPort] = 6;
  // A port change writes only the Port key; the later baud, address, command and closing add
  // nothing.
  b.Form->CBPortChange();
  EXPECT_EQ(b.ReadIni(), "[Signature]\nPort=7\n");
  b.View.Indexes[TFormControl::CBBaud] = 2;
  b.View.Values[TFormControl::SENetAddr] = 9;
  b.Form->Button2Click();
  b.Form->FormClose();
  EXPECT_EQ(b.ReadIni(), "[Signature]\nPort=7\n");
}

TEST(FormLogic, AnUnwritableFileIsReported) {
  TFormBench b("");
  // A directory at the file's path makes saving fail, which must yield exactly one error.
  std::filesystem::create_directory(b.Ini());  // a folder where the file should be
  b.View.Indexes[TFormControl::CBPort] = 2;
  b.Form->CBPortChange();
  ASSERT_EQ(b.View.Errors.size(), 1u);
  // rfind with position 0 tests only whether the error text begins with this prefix.
  EXPECT_EQ(b.View.Errors[0].rfind("Не удалось сохранить настройки в файл \"" + b.Ini() + "\":\n", 0), 0u);
}

// When opening fails, the failure status follows the opening status. The tip holds the detail, and
// the only monitor line repeats it. Nothing was written, and nothing stays locked.
TEST(FormLogic, APortThatDoesNotOpen) {
  TFormBench b;
  b.Line->OpenFails = true;
  const std::size_t first = b.View.Status.size();
  b.Form->Button2Click();
  EXPECT_EQ(b.StatusFrom(first),
            (std::vector<TStatus>{kOpen, {"Не удалось открыть порт COM5", TStatusKind::Failure}}));
  EXPECT_FALSE(b.View.Tip.empty());
  ASSERT_EQ(b.View.Monitor.size(), 1u);
  EXPECT_NE(b.View.Monitor[0].find(b.View.Tip), std::string::npos);
  EXPECT_TRUE(b.View.Locked.empty());
  EXPECT_TRUE(b.Line->Written.empty());
}

// The worker's traffic lines are posted to the view and arrive when the form processes messages;
// the first one holds the request bytes.
TEST(FormLogic, TrafficReachesTheMonitorOnTheViewsThread) {
  TFormBench b;
  b.Line->Queue.push_back(TReply{WithCrc({0x01, 0x11, 0x00, 0x01, 'A'})});
  b.Form->Button2Click();
  ASSERT_GE(b.View.Monitor.size(), 2u);
  EXPECT_NE(b.View.Monitor[0].find("01 11 C0 2C"), std::string::npos);
}

// A stamp on a port that does not open adds no status at all, only one monitor line.
TEST(FormLogic, StampOnADoubleClickShowsNothingWhenThePortDoesNotOpen) {
  TFormBench b;
  b.Line->OpenFails = true;
  const std::size_t first = b.View.Status.size();
  b.Form->LStatusDblClick();
  EXPECT_TRUE(b.StatusFrom(first).empty());
  EXPECT_EQ(b.View.Monitor.size(), 1u);
  EXPECT_TRUE(b.View.Locked.empty());
}

// A COMn that stands for a Modbus TCP server: every command of the meter
// protocol refuses at once, opening nothing and sending nothing, and says why
// on the status line (the device as its tip) and in the traffic monitor.
struct TMeterLineRefusal {
  const char* Name;
  std::function<void(TModbusTestForm&)> Run;
};

void PrintTo(const TMeterLineRefusal& refusal, std::ostream* out) { *out << refusal.Name; }

class FormRefusesTheMeterProtocol : public ::testing::TestWithParam<TMeterLineRefusal> {};

// The 5000 packet timeout against a 4-second bound shows that the refusal did not wait for a
// reply. Calls.Open being 0 shows that no port was opened.
TEST_P(FormRefusesTheMeterProtocol, OnAModbusTcpLine) {
  TFormBench b;
  b.Line->LineKind = TComLineKind::ModbusTcp;
  b.Form->Zor360.SetPacketTimeout(5000);  // a refusal that waited for a reply would show
  const std::size_t first = b.View.Status.size();
  const auto started = std::chrono::steady_clock::now();
  GetParam().Run(*b.Form);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(b.StatusFrom(first), (std::vector<TStatus>{
                                     {"COM5 — линия Modbus TCP: протокол счётчика по ней не передаётся",
                                      TStatusKind::Failure}}));
  EXPECT_EQ(b.View.Tip, "COM5 (scripted:COM5) — линия Modbus TCP: протокол счётчика по ней не передаётся");
  ASSERT_EQ(b.View.Monitor.size(), 1u);
  EXPECT_NE(b.View.Monitor[0].find(b.View.Tip), std::string::npos);
  EXPECT_EQ(b.Line->Calls.Open, 0);
  EXPECT_TRUE(b.Line->Written.empty());
  EXPECT_TRUE(b.View.Locked.empty());
  EXPECT_FALSE(b.Form->CommandRunning());
}

// Names with underscores are valid test names as they stand, so the suite uses them without
// CaseName.
const TMeterLineRefusal kMeterLineRefusals[] = {
    {"identification", [](TModbusTestForm& f) { f.BReadClick(); }},
    {"correction_write", [](TModbusTestForm& f) { f.BWriteSecClick(); }},
    {"correction_read", [](TModbusTestForm& f) { f.BReadSecClick(); }},
    {"stamp", [](TModbusTestForm& f) { f.LStatusDblClick(); }},
};

INSTANTIATE_TEST_SUITE_P(Table, FormRefusesTheMeterProtocol, ::testing::ValuesIn(kMeterLineRefusals),
                         [](const auto& info) { return std::string(info.param.Name); });

// Unchecking RBZor sends the identification over Modbus; the line must open once, carry the
// request unchanged, and never mention Modbus TCP in any status.
TEST(FormLogic, ModbusCommandsGoOverAModbusTcpLine) {
  TFormBench b;
  b.Line->LineKind = TComLineKind::ModbusTcp;
  b.View.Checks[TFormControl::RBZor] = false;  // the identification over Modbus
  b.Line->Queue.push_back(TReply{WithCrc({0x01, 0x11, 0x00, 0x01, 'A'})});
  b.Form->BReadClick();
  EXPECT_EQ(b.Line->Calls.Open, 1);
  const Bytes request = WithCrc({0x01, 0x11});
  ASSERT_GE(b.Line->Written.size(), request.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), b.Line->Written.begin()));
  for (const TStatus& status : b.View.Status)
    EXPECT_EQ(status.first.find("Modbus TCP"), std::string::npos) << status.first;
}

// WhileWaiting closes the form once the worker is running, so the command must end well before its
// 5000 timeout. The statuses stop after sending, no log is written, and the port is closed.
TEST(FormLogic, ClosingDuringACommandCancelsIt) {
  TFormBench b;
  b.Form->Dal1538.SetPacketTimeout(5000);
  b.View.WhileWaiting = [&] { b.Form->FormClose(); };
  const std::size_t first = b.View.Status.size();
  const auto started = std::chrono::steady_clock::now();
  b.Form->Button3Click();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(b.StatusFrom(first), (std::vector<TStatus>{kOpen, kSend}));
  EXPECT_TRUE(b.View.Log.empty());
  EXPECT_FALSE(b.Form->qvmComPort.Opened());
  EXPECT_TRUE(b.Form->Closing());
}

TEST(FormLogic, ColoursAndTags) {
  EXPECT_EQ(StatusColour(TStatusKind::Progress), (TFormColour{0, 0, 0}));
  EXPECT_EQ(StatusColour(TStatusKind::Failure), (TFormColour{255, 0, 0}));
  EXPECT_EQ(StatusColour(TStatusKind::Success), (TFormColour{0, 128, 0}));
  EXPECT_EQ(StatusColour(TStatusKind::Notice), (TFormColour{0, 0, 255}));
  EXPECT_EQ(DoseCommandTag(TFormControl::Button8), 1);
  EXPECT_EQ(DoseCommandTag(TFormControl::Button9), 2);
  EXPECT_EQ(DoseCommandTag(TFormControl::Button10), 0);
  EXPECT_FALSE(DoseCommandTag(TFormControl::Button2));
  // An index of -1 maps to 57600, and index 1 maps to 19200.
  EXPECT_EQ(FormBaudRate(-1), 57600u);
  EXPECT_EQ(FormBaudRate(1), 19200u);
  // 96 and 144 both give a quotient of 1, and 192 gives 2.
  EXPECT_EQ(FontScaleQuotient(96, 22), 1);
  EXPECT_EQ(FontScaleQuotient(144, 17), 1);
  EXPECT_EQ(FontScaleQuotient(192, 22), 2);
}

}  // namespace

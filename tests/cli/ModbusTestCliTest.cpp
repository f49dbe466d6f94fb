// modbus-test-cli end to end: the built program, run as a child process,
// against simulated instruments on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CliCommands.h"
#include "CliParse.h"
#include "CliUsageCheck.h"
#include "CliTestSupport.h"
#include "ModbusTestCommands.h"
#include "QvmCalibrationFile.h"
#include "QvmText.h"
#include "SimLine.h"
#include "TempPortMap.h"
#include "TestFrames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Path of the built tool, fixed at build time through QVM_CLI_PATH; every end-to-end test below
// starts this binary as a child process.
const char* const kCli = QVM_CLI_PATH;

std::string Hex(const Bytes& b) { return QvmText::HexText(b); }
// Builds the hex text of a function 3 read request: address, 3, start as high then low byte, a
// zero byte, then the count's low byte only. Every caller passes counts of at most 8, so that byte
// holds it. Read3(10, 3) starts 01 03 00 0A 00 03, followed by whatever WithCrc appends. Tests
// compare it with the request line the tool prints last.
std::string Read3(std::uint16_t start, std::uint16_t count, std::uint8_t addr = 1) {
  return Hex(WithCrc({addr, 3, std::uint8_t(start >> 8), std::uint8_t(start), 0, std::uint8_t(count)}));
}
// Hex text of a function 6 single-register write. The tool prints this request after "OK". For
// example, "dose set 6553.5" must print Write6(2201, 65535), the dose in tenths of a litre.
std::string Write6(std::uint16_t reg, std::uint16_t value) {
  return Hex(WithCrc({1, 6, std::uint8_t(reg >> 8), std::uint8_t(reg), std::uint8_t(value >> 8),
                      std::uint8_t(value)}));
}

// A line with two frozen instruments (addresses 1 and 7) and a port map of its own.
class CliLine : public ::testing::Test {
 protected:
  // Each test gets a new line with the instrument at address 1 and the one at address 7. An ASSERT
  // failing here ends the test before the tool is ever run.
  void SetUp() override {
    ASSERT_TRUE(sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(sim.AddDevice(7, "pik"));
    sim.Freeze(true);
    // LastError is streamed so that a simulator that will not start says why.
    ASSERT_TRUE(sim.Start()) << sim.LastError();
  }
  // Stopping the simulator after every test means no late reply or fault setting carries into the
  // next test.
  void TearDown() override { sim.Stop(); }
  // Runs the tool on the simulated line with short timeouts (a loaded machine
  // may still pause the simulator for tens of milliseconds).
  TRunResult Cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // Port, timeouts and caller arguments are joined in this order, so a caller may repeat
    // --packet-timeout. The "silence" trace case shows the later value wins: it expects "no reply
    // within 10 ms" although 300 comes first.
    std::vector<std::string> argv = {kCli, "--port", sim.SlavePath(), "--packet-timeout", "300",
                                     "--byte-timeout", "100"};
    argv.insert(argv.end(), args.begin(), args.end());
    // env holds extra environment variables for the child; the locale test uses it to switch the
    // tool's number format.
    return RunChild(argv, env);
  }

  // Files the tests create, such as the plain file in PortThatDoesNotOpen, are made through
  // Ports.File.
  TTempPortMap Ports;  // the tool's port map and the test's files
  TSimLine sim;
};

// One command: what the instrument holds, the arguments, the expected output.
struct TCliCase {
  const char* Name;
  // May be null; the test then runs the tool against the instrument's default contents.
  std::function<void(TSimLine&)> Prepare;
  std::vector<std::string> Args;
  // The tool's expected exit status: 0 on success, 2 when there is no reply, 4 on an exception
  // reply, 7 when a write is held back.
  int Exit;
  std::vector<std::string> Out;  // stdout lines
  const char* ErrHas = "";       // stderr contains
};

// Lets gtest print a parameter by its case name, not as a byte dump, in failure messages.
void PrintTo(const TCliCase& c, std::ostream* os) { *os << c.Name; }

// The fixture's simulated line combined with a TCliCase parameter, so each case runs on a new
// line.
class CliCommands : public CliLine, public ::testing::WithParamInterface<TCliCase> {};

TEST_P(CliCommands, PrintsTheLogLinesAndTheRequest) {
  const TCliCase& c = GetParam();
  // Runs before the tool starts, so the values the command reads are already stored.
  if (c.Prepare) c.Prepare(sim);
  const TRunResult r = Cli(c.Args);
  EXPECT_EQ(r.Exit, c.Exit) << r.Err;
  // Standard output is compared whole, line by line, so the line order and the trailing space
  // after hex bytes must match exactly.
  EXPECT_EQ(SplitLines(r.Out), c.Out);
  // Standard error need only contain ErrHas, not equal it.
  EXPECT_NE(r.Err.find(c.ErrHas), std::string::npos) << r.Err;
}

std::vector<TCliCase> CliCases() {
  // Archive block contents run downward from 0xFF: byte i is 0xFF - i, so the last of the 128
  // bytes is 0x80.
  std::array<std::uint8_t, 128> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xFF - i);
  std::vector<std::string> archive = {"OK", "=Данные="};
  // The tool prints the 128-byte block as 8 lines of 16 bytes each; this builds those same 8
  // lines.
  for (int i = 0; i < 8; ++i) archive.push_back(QvmText::HexText(std::span(block).subspan(16 * i, 16)));
  archive.push_back("");
  // After a blank line, the archive output ends with the request for block 5.
  archive.push_back(Hex(WithCrc({1, 0x41, 0, 5, 0, 1})));

  // The last expected line of each case is the request as hex. The escaped-identify case needs ESC
  // shown as \x1B, so raw control bytes from the instrument never reach the terminal.
  // WriteRegistersSent shows mixed data arguments "00 0A", "0x01" and "2" becoming the bytes 00 0A
  // 01 02 in one function 0x10 frame.
  return {
      {"Identify",
       [](TSimLine& s) { s.Modbus(1)->SetIdText("TDAL2 №7 тест"); },
       {"id"},
       0,
       {"OK", "ID = TDAL2 №7 тест", "01 11 C0 2C "}},
      {"IdentifyControlBytesEscaped",
       [](TSimLine& s) { s.Modbus(1)->SetIdTextRaw({'A', 0x1B, '[', '2', 'J', 'B'}); },
       {"id"},
       0,
       {"OK", "ID = A\\x1B[2JB", "01 11 C0 2C "}},
      {"ReadWithLongAndFloat",
       [](TSimLine& s) { s.Modbus(1)->SetBytes(10, {0x00, 0x01, 0x00, 0x02, 0x40, 0x49}); },
       {"--long", "--float", "read", "10", "3"},
       0,
       {"OK", "=Данные=", "00 01 00 02 40 49 ", "long: 65538", "float:     0.000000", Read3(10, 3)}},
      {"ReadPiHexArguments",
       [](TSimLine& s) { s.Modbus(1)->SetBytes(0x20, {0x40, 0x49, 0x0F, 0xDB}); },
       {"read", "0x20", "2", "--float"},
       0,
       {"OK", "=Данные=", "40 49 0F DB ", "float:     3.141593", Read3(0x20, 2)}},
      {"ReadEightRegisters",
       [](TSimLine& s) {
         // Eight registers fill a single 16-byte hex line; the empty line after it is part of the
         // expected output.
         s.Modbus(1)->SetBytes(40, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
       },
       {"read", "40", "8"},
       0,
       {"OK", "=Данные=", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", "", Read3(40, 8)}},
      {"ReadUnmappedIsExceptionReply",
       nullptr,
       {"read", "700", "2"},
       4,
       {"Failed", "ErrCode=4", "Exception 02 ILLEGAL DATA ADDRESS", Read3(700, 2)},
       "exception 02 ILLEGAL DATA ADDRESS"},
      {"IntegratorV1ByRow",
       [](TSimLine& s) {
         // Row 12 is read as two 4-register blocks, at 384 and at 396. The tool prints both raw
         // values and joins the two requests with "; ".
         s.Modbus(1)->SetBytes(384, {0x3F, 0, 0, 0});
         s.Modbus(1)->SetBytes(396, {0, 0, 0, 0x0C});
       },
       {"integrator", "12"},
       0,
       {"OK", "Raw: 3F 00 00 00 ", "Raw(i): 00 00 00 0C ", "V1 =    12.500000 M3",
        Read3(384, 4) + "; " + Read3(396, 4)}},
      {"IntegratorTwork1ByName",
       [](TSimLine& s) { s.Modbus(1)->SetU32(514, 256); },
       {"integrator", "Twork1"},
       0,
       {"OK", "Raw: 00 00 01 00 ", "Twork1 = 256 сек", Read3(514, 4) + "; "}},
      {"IntegratorT1LatinAlias",
       [](TSimLine& s) { s.Modbus(1)->SetFloat(256, 20.5f); },
       {"integrator", "T1"},
       0,
       {"OK", "Raw: 41 A4 00 00 ", "Т1 =    20.500000 град.", Read3(256, 4) + "; "}},
      {"Archive",
       [block](TSimLine& s) { s.Modbus(1)->SetArchiveBlock(5, block); },
       {"archive", "5"},
       0,
       archive},
      {"DoseGet",
       [](TSimLine& s) { s.Modbus(1)->SetWords(2201, {123}); },
       {"dose", "get"},
       0,
       {"OK", "=Данные=", "00 7B", Read3(2201, 1)}},
      {"DoseSet",
       nullptr,
       {"dose", "set", "6553.5"},
       0,
       {"OK", Write6(2201, 65535)}},
      {"DoseStateStopped",
       nullptr,
       {"dose", "state"},
       0,
       {"OK", "=Данные=", "00 00", "Состояние дозатора: остановлен", Read3(2202, 1)}},
      {"DosePause", nullptr, {"dose", "pause"}, 0, {"OK", Write6(2202, 2)}},
      {"DoseReset", nullptr, {"dose", "reset"}, 0, {"OK", Write6(2203, 1)}},
      {"WriteRegister", nullptr, {"--write", "write-register", "100", "0x1234"}, 0, {"OK", Write6(100, 0x1234)}},
      // A write held back is no success: refused, nothing sent, and why.
      {"WriteRegistersHeldBack",
       nullptr,
       {"write-registers", "100", "00 0A", "01", "02"},
       7,
       {"Failed", "ErrCode=7", "Nothing was sent: --write was not given"},
       "write-registers: nothing was sent: commands that write to the instrument are sent only with --write"},
      {"WriteRegistersSent",
       nullptr,
       {"--write", "write-registers", "1", "00 0A", "0x01", "2"},
       0,
       {"OK", "01 10 00 01 00 02 04 00 0A 01 02 92 30 "}},
      {"NoInstrumentAtAddress",
       nullptr,
       {"--addr", "5", "--repeat", "2", "id"},
       2,
       {"Failed", "ErrCode=2", Hex(WithCrc({5, 0x11}))},
       "no reply"},
      {"SecondAddressOnTheLine",
       [](TSimLine& s) { s.Modbus(7)->SetWords(2202, {1}); },
       {"--addr", "7", "dose", "state"},
       0,
       {"OK", "=Данные=", "00 01", "Состояние дозатора: запущен", Read3(2202, 1, 7)}},
  };
}

// Test names come from TCliCase::Name, so every name must stay a valid gtest identifier: letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Sim, CliCommands, ::testing::ValuesIn(CliCases()),
                         [](const ::testing::TestParamInfo<TCliCase>& i) { return i.param.Name; });

TEST_F(CliLine, WritesReachTheInstrument) {
  // The dose commands write without --write. "12,3" is accepted although the decimal separator is
  // "." here, and it is stored as 123 tenths of a litre.
  EXPECT_EQ(Cli({"dose", "set", "12,3"}).Exit, 0);
  EXPECT_EQ(sim.Modbus(1)->Words(2201, 1), std::vector<std::uint16_t>{123});
  // Exit 7 means the write was held back; the next check proves register 100 still holds 0.
  EXPECT_EQ(Cli({"write-register", "100", "0x1234"}).Exit, 7);
  EXPECT_EQ(sim.Modbus(1)->Words(100, 1), std::vector<std::uint16_t>{0});  // held back
  EXPECT_EQ(Cli({"--write", "write-register", "100", "0x1234"}).Exit, 0);
  EXPECT_EQ(sim.Modbus(1)->Words(100, 1), std::vector<std::uint16_t>{0x1234});
  EXPECT_EQ(Cli({"write-registers", "110", "AB", "CD"}).Exit, 7);
  EXPECT_EQ(sim.Modbus(1)->Words(110, 1), std::vector<std::uint16_t>{0});  // held back
  // One argument may hold several bytes: "AB CD 00 01" gives four bytes, which fill registers 110
  // and 111.
  EXPECT_EQ(Cli({"--write", "write-registers", "110", "AB CD 00 01"}).Exit, 0);
  EXPECT_EQ(sim.Modbus(1)->Words(110, 2), (std::vector<std::uint16_t>{0xABCD, 0x0001}));
  EXPECT_EQ(Cli({"dose", "start"}).Exit, 0);
  // "dose start" must leave the dosing state at 1, and "dose stop" must bring it back to 0.
  EXPECT_EQ(sim.Modbus(1)->Dosing().State(), std::uint16_t{1});
  EXPECT_EQ(Cli({"dose", "stop"}).Exit, 0);
  EXPECT_EQ(sim.Modbus(1)->Dosing().State(), std::uint16_t{0});
}

// The simulator's serving thread sees a frame after the tool has sent it;
// under load, perhaps only after the tool has ended.
void WaitForRequest(const std::atomic<int>& requests) {
  // Polls every 5 ms for up to 10 s. It returns quietly on timeout, and the caller's count check
  // then fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Every command that changes what an instrument stores: without --write (or
// a --signature that allows writing) nothing goes on the line, the log says
// "Failed", "ErrCode=7" and that --write was missing, and the tool exits with
// 7; with it the command is sent. The line here has no instrument, so that a
// command sent ends at its first request's timeout.
TEST(CliWrites, SentOnlyWhenWritingIsAllowed) {
  // Temporary calibration files give the restore commands a real file to read.
  TTempPortMap files;
  TCalibration dal, zor;
  // Only zor is switched to the Zor family; dal keeps the default family of TCalibration.
  zor.Family = TCalibrationFamily::Zor;
  for (TCalibration* c : {&dal, &zor}) {
    c->DeviceNumber = "1";
    c->Date = "2024-03-09 23:59:07";
    // Two default channels per calibration, with the same device number in both.
    c->Channels = {TChannelCalibration{}, TChannelCalibration{}};
    std::string error;
    const std::string path = files.File(c == &dal ? "dal.json" : "zor.json");
    // The file name depends on which of the two calibrations is being saved.
    ASSERT_TRUE(QvmCalibrationFile::Save(path, *c, &error)) << error;
  }
  // Allow lists the options that let the command through. Still lists options that must keep it
  // held back, such as a --signature value that does not allow writing.
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Allow = {"--write"};  // what lets the command through
    std::vector<std::string> Still = {};           // options that do not
  };
  const std::vector<TCase> cases = {
      {{"write-register", "100", "0x1234"}},
      {{"write-registers", "100", "00 0A"}},
      {{"meter", "write", "clock", "0", "59"}},
      {{"meter", "set-clock"}},
      {{"meter", "unlock"}},
      {{"meter", "cmd", "0x7777"}},  // the fast reset
      {{"meter", "cmd", "0x1234"}},  // a code not known as a read
      {{"dal", "k", "1", "2", "0.5"}, {"--signature", "ABCD1234"}, {"--signature", "ABCD0000"}},
      {{"zor", "obr", "1", "9", "2"}, {"--signature", "ABCD1234"}, {"--signature", "ABC"}},
      {{"dal", "reset"}},
      {{"zor", "reset"}},
      {{"zor", "fast-reset"}},
      {{"zor", "reset-dev"}},
      {{"dal", "restore", files.File("dal.json")}},
      {{"zor", "restore", files.File("zor.json")}, {"--signature", "ABCD1234"}},
      {{"correction", "write", "0", "0", "1", "1"}},
  };
  // A raw command that only reads is sent without --write.
  for (const char* read : {"0x0000", "0x0001", "0x0C00", "0x0C01", "0x0F01", "0x0F02", "0x0F03"})
    EXPECT_EQ(FindCliWritingCommand(ParseCliArgs({"meter", "cmd", read}, ".")), nullptr) << read;
  // The cases cover every form of the table of writing commands.
  for (const TCliWritingCommand& w : CliWritingCommands()) {
    bool covered = false;
    for (const TCase& c : cases) covered = covered || w.Is(ParseCliArgs(c.Args, "."));
    EXPECT_TRUE(covered) << w.Form;
  }

  TSimLine sim;
  std::atomic<int> requests{0};
  // Runs on the simulator's own thread, hence the atomic counter. Incoming frames are the requests
  // the tool put on the line.
  sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) ++requests;
  });
  ASSERT_TRUE(sim.Start()) << sim.LastError();
  // One attempt with 10 ms timeouts, so a command that is sent gives up quickly on this silent
  // line.
  auto run = [&](const std::vector<std::string>& options, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCli, "--port", sim.SlavePath(), "--repeat", "1", "--packet-timeout", "10",
                                     "--byte-timeout", "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv);
  };
  // Builds the same options-then-arguments order that run passes, so the parser checks see the
  // same command line as the child.
  auto with = [](std::vector<std::string> options, const std::vector<std::string>& args) {
    options.insert(options.end(), args.begin(), args.end());
    return options;
  };

  // Held back: these open no port, so they run side by side.
  std::vector<std::pair<std::vector<std::string>, std::future<TRunResult>>> held;
  for (const TCase& c : cases) {
    // Each case runs once with no options, and once more with its Still options if it has any.
    std::vector<std::vector<std::string>> optionSets = {{}};
    if (!c.Still.empty()) optionSets.push_back(c.Still);
    for (const auto& options : optionSets)
      held.emplace_back(with(options, c.Args), std::async(std::launch::async, run, options, c.Args));
  }
  for (auto& [args, result] : held) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_NE(FindCliWritingCommand(ParseCliArgs(args, ".")), nullptr);
    // Checks the parser's WriteHeldBack flag for the same arguments whose run the next lines
    // inspect.
    EXPECT_TRUE(ParseCliArgs(args, ".").WriteHeldBack);
    const TRunResult r = result.get();
    EXPECT_EQ(r.Exit, 7) << r.Err;
    const std::vector<std::string> out = SplitLines(r.Out);
    // Exactly three lines: Failed, ErrCode=7 and a line starting "Nothing was sent: " that names
    // --write. The ASSERT stops the indexing below when the count is wrong.
    ASSERT_EQ(out.size(), 3u) << r.Out;
    EXPECT_EQ(out[0], "Failed");
    EXPECT_EQ(out[1], "ErrCode=7");
    EXPECT_EQ(out[2].rfind("Nothing was sent: ", 0), 0u) << out[2];
    EXPECT_NE(out[2].find("--write"), std::string::npos) << out[2];
    EXPECT_NE(r.Err.find("nothing was sent: commands that write to the instrument are sent only with --write"),
              std::string::npos)
        << r.Err;
  }
  // All held-back runs have ended by this point, and none of them put a frame on the line.
  EXPECT_EQ(requests.load(), 0);

  // Allowed: sent (the silent line then times the request out).
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(with(c.Allow, c.Args)));
    // With Allow in front, the parser must no longer hold the command back.
    EXPECT_FALSE(ParseCliArgs(with(c.Allow, c.Args), ".").WriteHeldBack);
    // Reset before each run, so a frame counted from an earlier command cannot satisfy this one.
    requests = 0;
    const TRunResult r = run(c.Allow, c.Args);
    // Only "not held back" is checked. With no instrument, the run ends in a timeout, not in
    // success.
    EXPECT_NE(r.Exit, 7) << r.Err;
    EXPECT_EQ(r.Out.find("Nothing was sent"), std::string::npos) << r.Out;
    // The frame may reach the observer only after the child has exited, so the count is awaited,
    // not read at once.
    WaitForRequest(requests);
    EXPECT_GE(requests.load(), 1) << r.Err;
  }
  // The dosing commands are the controller's own: they act without --write.
  for (const std::vector<std::string>& dose : {std::vector<std::string>{"dose", "set", "1"},
                                               std::vector<std::string>{"dose", "reset"}}) {
    // The dose commands are not in the writing table, yet they still send a request. With no
    // instrument the run exits 2 (no reply).
    EXPECT_EQ(FindCliWritingCommand(ParseCliArgs(dose, ".")), nullptr);
    requests = 0;
    EXPECT_EQ(run({}, dose).Exit, 2);
    WaitForRequest(requests);
    EXPECT_GE(requests.load(), 1);
  }
  // Stopping here, while requests is still in scope, keeps the observer from touching the counter
  // after the test body returns.
  sim.Stop();
}

TEST_F(CliLine, JsonOutputParses) {
  sim.Modbus(1)->SetBytes(10, {0x40, 0x49, 0x0F, 0xDB});
  sim.Modbus(1)->SetWords(2201, {123});
  sim.Modbus(1)->SetIdTextRaw({'T', 'D', 'A', 'L', '"', '\\', 0x01 + 21, 0xC4});
  struct {
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Keys;
    std::vector<std::string> Values;
  } cases[] = {
      {{"read", "10", "2"},
       0,
       {"ok", "error", "request", "data", "long", "float"},
       {"true", "0", "\"" + Read3(10, 2) + "\"", "\"40 49 0F DB \"", "1078530011", "3.1415927410125732"}},
      {{"id"}, 0, {"ok", "text"}, {"true", "\"TDAL\\\"\\\\\\u0016Д\""}},
      {{"dose", "get"}, 0, {"ok", "dose", "data", "lines"},
       {"true", "12.3", "\"00 7B\"", "[\"OK\", \"=Данные=\", \"00 7B\"]"}},
      {{"dose", "state"}, 0, {"state", "state_text"}, {"0", "\"остановлен\""}},
      {{"read", "700", "2"}, 4, {"ok", "error", "exception", "exception_name", "request"},
       {"false", "4", "2", "\"ILLEGAL DATA ADDRESS\"", "\"" + Read3(700, 2) + "\""}},
      {{"--addr", "9", "--repeat", "1", "archive", "0"}, 2, {"ok", "error", "exception"},
       {"false", "2", "null"}},
      {{"write-registers", "1", "00", "01"}, 7, {"ok", "error", "sent", "request", "message"},
       {"false", "7", "false", "\"\"",
        "\"nothing was sent: commands that write to the instrument are sent only with --write\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.back());
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRunResult r = Cli(args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    // JsonFields returns the raw JSON text of each listed key, so strings keep their quotes.
    // "long" is 0x40490FDB = 1078530011, and "float" is that single value widened to double.
    EXPECT_EQ(JsonFields(r.Out, c.Keys), c.Values) << r.Out;
  }
}

TEST_F(CliLine, TraceShowsRequestAndReplyWithTime) {
  sim.Modbus(1)->SetIdText("PIK");
  const TRunResult r = Cli({"--trace", "id"});
  EXPECT_EQ(r.Exit, 0);
  // "#1/3" is attempt 1 of the default three (Repeat defaults to 3). The time stamp is
  // hours:minutes:seconds with milliseconds.
  const std::regex sent(R"((^|\n)\d\d:\d\d:\d\d\.\d{3} #1/3 > 01 11 C0 2C\n)");
  // A reply line repeats the attempt number, lists the reply bytes, and ends with the outcome in
  // brackets after two spaces.
  const std::regex received(R"((^|\n)\d\d:\d\d:\d\d\.\d{3} #1/3 < 01 11 [0-9A-F ]+  \[OK\]\n)");
  EXPECT_TRUE(std::regex_search(r.Err, sent)) << r.Err;
  EXPECT_TRUE(std::regex_search(r.Err, received)) << r.Err;
}

// After the bytes of each attempt the trace says how the attempt ended.
TEST_F(CliLine, TraceShowsEachAttemptsOutcome) {
  // Fault sets up the simulator before the run. Replies holds one pattern per attempt that ended,
  // in order.
  struct TCase {
    const char* Name;
    std::function<void()> Fault;
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Replies;  // each attempt's reply line after the time, as a pattern
  };
  const std::vector<TCase> cases = {
      {"exception", [] {}, {"read", "700", "2"}, 4,
       {R"(#1/3 < 01 83 02 C0 F1  \[exception 02 ILLEGAL DATA ADDRESS\])"}},
      {"silence", [] {}, {"--addr", "9", "--repeat", "2", "--packet-timeout", "10", "read", "0", "1"}, 2,
       {R"(#1/2 < \(none\)  \[timeout: no reply within 10 ms\])",
        R"(#2/2 < \(none\)  \[timeout: no reply within 10 ms\])"}},
      {"bad CRC, then good", [this] { sim.Modbus(1)->Faults().Set({TSimFaultKind::BadCrc, 0, 0, 1}); },
       {"read", "0", "1"}, 0,
       {R"(#1/3 < 01 03 02 [0-9A-F ]+  \[wrong CRC\])", R"(#2/3 < 01 03 02 [0-9A-F ]+  \[OK\])"}},
  };
  const std::regex time(R"(\d\d:\d\d:\d\d\.\d{3} )");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Faults are set but never cleared inside this loop. The bad-CRC case comes last and touches
    // only that one reply.
    c.Fault();
    std::vector<std::string> args = {"--trace"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRunResult r = Cli(args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    std::vector<std::string> requests, replies;
    for (const std::string& line : SplitLines(r.Err)) {
      std::smatch m;
      // Only lines that begin with a time stamp are trace lines; any other standard-error line is
      // skipped.
      if (!std::regex_search(line, m, time) || m.position(0) != 0) continue;
      const std::string rest = m.suffix();
      (rest.find(" > ") != std::string::npos ? requests : replies).push_back(rest);
    }
    // Each attempt must leave exactly one request line and one reply line.
    EXPECT_EQ(requests.size(), c.Replies.size()) << r.Err;
    ASSERT_EQ(replies.size(), c.Replies.size()) << r.Err;
    for (std::size_t k = 0; k < replies.size(); ++k)
      EXPECT_TRUE(std::regex_match(replies[k], std::regex(c.Replies[k]))) << replies[k];
  }
}

// A slow instrument and a timeout shorter than its answer: a late reply is
// never shown as another request's answer. Each run either fails or prints
// what the same command prints on a prompt line.
TEST_F(CliLine, LateRepliesAreNeverShownAsAnotherRequestsAnswer) {
  // The good run's output must contain "122.89", made from the float stored at 436 and the number
  // stored at 448.
  sim.Modbus(1)->SetFloat(436, 0.89f);
  sim.Modbus(1)->SetU32(448, 122);
  struct TCase {
    const char* Name;
    // Extra delay before a reply. At 150 or 200 ms it exceeds the 100 ms packet timeout these runs
    // use, so each slowed reply arrives late.
    std::uint32_t SlowMs;  // the instrument's extra turnaround, for SlowReplies replies
    int SlowReplies;
    std::vector<std::string> Args;
  };
  // Two requests in one command: the second must not take the late reply
  // to the first (or to its retry).
  const std::vector<TCase> cases = {
      {"two late replies, two attempts", 200, 2, {"--repeat", "2", "integrator", "Q3"}},
      {"one late reply, one attempt each", 200, 1, {"--repeat", "1", "integrator", "Q3"}},
      {"three late replies, three attempts", 150, 3, {"--repeat", "3", "integrator", "Q3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv = {"--packet-timeout", "100"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    // A run with no fault gives the text that any later success must match exactly.
    const TRunResult good = Cli(argv);
    ASSERT_EQ(good.Exit, 0) << good.Err;
    ASSERT_NE(good.Out.find("122.89"), std::string::npos) << good.Out;
    // Slows the next SlowReplies replies by SlowMs each; Q3 needs two requests, so a late reply
    // could land in the second one.
    sim.Modbus(1)->Faults().Set({TSimFaultKind::SlowTurnaround, c.SlowMs, 0, c.SlowReplies});
    const TRunResult r = Cli(argv);
    // A success must print exactly what the good run printed. A failure must not print "OK" at
    // all.
    if (r.Exit == 0)
      EXPECT_EQ(r.Out, good.Out) << "printed another request's answer";
    else
      EXPECT_EQ(r.Out.find("OK"), std::string::npos) << r.Out;
    // Let the last late reply pass before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * c.SlowMs));
    sim.Modbus(1)->Faults().ClearAll();
  }
}

// Runs back to back, as a script makes them: a run whose request went
// without its own reply waits, before it exits, until that reply can no
// longer come, so that the run after it never shows it as its own answer.
// Inside one run, the driver's two reads (320, then 315) obey the same rule.
TEST_F(CliLine, BackToBackRunsNeverTakeTheLastRunsReply) {
  // The ASSERT stops the test if the registers at 0 cannot be stored.
  ASSERT_TRUE(sim.Modbus(1)->SetWords(0, {0x4170, 0x0000, 0x4161, 0x999A}));
  // 0x0017 × 65536 + 0x77D1 = 1507328 + 30673 = 1538001.
  ASSERT_TRUE(sim.Modbus(1)->SetWords(315, {0x0017, 0x77D1}));  // 1538001
  ASSERT_TRUE(sim.Modbus(1)->SetWords(320, {0x0000, 0x0000}));
  struct TCase {
    const char* Name;
    std::uint32_t SlowMs;  // the instrument's extra turnaround, for SlowReplies replies
    int SlowReplies;
    // With Second empty, the case checks that one run is not hit by a late reply within its own
    // requests.
    std::vector<std::string> First, Second;  // Second empty: First alone
  };
  const std::vector<TCase> cases = {
      {"read, then dose state", 190, 2, {"--repeat", "2", "read", "0", "10"}, {"--repeat", "2", "--json", "dose", "state"}},
      {"two reads of the same length", 190, 2, {"--repeat", "2", "read", "315", "2"}, {"--repeat", "2", "read", "0", "2"}},
      {"a failed read, then another", 300, 1, {"--repeat", "1", "read", "315", "2"}, {"--repeat", "1", "read", "0", "2"}},
      {"the DAL device number", 233, 1, {"--repeat", "1", "dal", "number"}, {}},
      {"identification over Modbus", 233, 1, {"--repeat", "1", "identify", "--modbus"}, {}},
  };
  const auto withTimeout = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--packet-timeout", "100"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The run whose output is judged: Second, or First when there is no Second. Its fault-free
    // output is the reference.
    const std::vector<std::string> last = withTimeout(c.Second.empty() ? c.First : c.Second);
    const TRunResult good = Cli(last);
    ASSERT_EQ(good.Exit, 0) << good.Err;
    // The fault is set after the reference run, so only First, and Second if the slowed replies
    // last that long, meet slow replies.
    sim.Modbus(1)->Faults().Set({TSimFaultKind::SlowTurnaround, c.SlowMs, 0, c.SlowReplies});
    TRunResult r = Cli(withTimeout(c.First));
    // Second starts the moment First exits. It is correct only if First waited out its owed reply
    // before ending.
    if (!c.Second.empty()) r = Cli(last);  // at once
    if (r.Exit == 0)
      EXPECT_EQ(r.Out, good.Out) << "printed another request's answer";
    else
      EXPECT_EQ(r.Out.find("\"ok\":true"), std::string::npos) << r.Out;
    sim.Modbus(1)->Faults().ClearAll();
  }
}

// The same for a meter command.
TEST(CliMeterLine, LateRepliesAreNeverShownAsAnotherRequestsAnswer) {
  TTempPortMap ports;
  TSimLine meterSim;
  // This line holds only the meter at address 5, which the meter commands use.
  ASSERT_TRUE(meterSim.AddDevice(5, "zor360"));
  meterSim.Freeze(true);
  ASSERT_TRUE(meterSim.Start()) << meterSim.LastError();
  std::vector<std::uint8_t> cfg(8);
  // Config bytes C0 to C7 stored at 0x100 (256); reading 4 from 256 gives C0 C1 C2 C3.
  for (std::size_t k = 0; k < cfg.size(); ++k) cfg[k] = static_cast<std::uint8_t>(0xC0 + k);
  ASSERT_TRUE(meterSim.Meter(5)->Write(TSimMeterArea::Cfg, 0x100, cfg));
  const std::vector<std::string> argv = {kCli, "--port", meterSim.SlavePath(), "--addr", "5",
                                         "--packet-timeout", "100", "--byte-timeout", "100", "--repeat", "2",
                                         "meter", "read", "cfg", "256", "4"};
  const TRunResult good = RunChild(argv);
  ASSERT_EQ(good.Exit, 0) << good.Err;
  ASSERT_NE(good.Out.find("C0 C1 C2 C3"), std::string::npos) << good.Out;
  // 350 ms extra turnaround against a 100 ms packet timeout: both attempts time out, and both
  // replies come late.
  meterSim.Meter(5)->Faults().Set({TSimFaultKind::SlowTurnaround, 350, 0, 2});
  const TRunResult r = RunChild(argv);
  if (r.Exit == 0)
    EXPECT_EQ(r.Out, good.Out) << "printed another request's answer";
  else
    EXPECT_EQ(r.Out.find("OK"), std::string::npos) << r.Out;
  // Back to back: a failed run's owed reply is never the next run's answer.
  std::vector<std::string> other = argv;
  // Keeps COUNT at 4 and moves ADDR to 260, which gives C4 C5 C6 C7, so the late reply to 256
  // would show as the wrong bytes.
  other.back() = "4";
  other[other.size() - 2] = "260";
  const TRunResult goodOther = RunChild(other);
  ASSERT_EQ(goodOther.Exit, 0) << goodOther.Err;
  meterSim.Meter(5)->Faults().Set({TSimFaultKind::SlowTurnaround, 250, 0, 2});
  // Result ignored: this run only leaves a reply owed on the line for the next run.
  RunChild(argv);
  // Starts at once, while the previous run's slowed reply may still be on its way.
  const TRunResult next = RunChild(other);  // at once
  if (next.Exit == 0)
    EXPECT_EQ(next.Out, goodOther.Out) << "printed the last run's reply";
  else
    EXPECT_EQ(next.Out.find("OK"), std::string::npos) << next.Out;
  meterSim.Stop();
}

TEST_F(CliLine, PortMapNamesTheDevice) {
  // COM3 is linked to the simulated line, so the tool must look the name up in the port map to
  // reach it.
  ASSERT_TRUE(sim.LinkAsCom(3)) << sim.LastError();
  sim.Modbus(1)->SetIdText("PIK");
  // The run uses the tool's default timeouts and only --baud changed; the expected lines match the
  // fixture's identify case.
  const TRunResult r = RunChild({kCli, "--port", "COM3", "--baud", "19200", "id"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(SplitLines(r.Out), (std::vector<std::string>{"OK", "ID = PIK", "01 11 C0 2C "}));
}

TEST_F(CliLine, PortThatDoesNotOpen) {
  // No map entry: COM200 stands for /dev/ttyS199, which does not exist.
  TRunResult r = RunChild({kCli, "--port", "COM200", "id"});
  // Exit 6 is the port-open failure. Nothing goes to standard output; standard error names both
  // the COM name and the device path it stood for.
  EXPECT_EQ(r.Exit, 6);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("COM200"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("/dev/ttyS199"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("No such file or directory"), std::string::npos) << r.Err;

  // A file that is no serial device.
  const std::string plain = Ports.File("plain");
  // An empty regular file is created, so the open reaches a file that is not a serial device.
  FILE* f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  r = RunChild({kCli, "--port", plain, "--json", "dose", "get"});
  EXPECT_EQ(r.Exit, 6);
  EXPECT_NE(r.Err.find(plain), std::string::npos) << r.Err;
  // Even when the port fails to open, the JSON output must hold the error, an empty request, sent
  // false and no lines.
  EXPECT_EQ(JsonFields(r.Out, {"ok", "error", "request", "sent", "lines"}),
            (std::vector<std::string>{"false", "6", "\"\"", "false", "[]"}));

  // The line is held by another program (this test's own open of the device).
  const int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test's own lock fail at once rather than wait. The run that follows must
  // meet an exclusively locked line.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  r = Cli({"id"});
  // The lock is released only after the run has ended, so the tool saw it held the whole time.
  close(fd);
  EXPECT_EQ(r.Exit, 6);
  EXPECT_NE(r.Err.find(sim.SlavePath()), std::string::npos) << r.Err;
}

TEST_F(CliLine, DecimalSeparatorOfTheLocale) {
  // A Russian locale compiled into the build tree at the first run (none need
  // be installed).
  const std::string locales = QVM_TEST_LOCALE_DIR;
  // The locale is built once; later runs reuse the compiled files in the build tree.
  if (!std::filesystem::exists(locales + "/ru_RU.UTF-8/LC_NUMERIC")) {
    std::filesystem::create_directories(locales);
    // localedef compiles ru_RU with UTF-8 into the test's own directory. If LC_NUMERIC still does
    // not exist afterwards, the test is skipped and shows localedef's error.
    const TRunResult built =
        RunChild({"/usr/bin/localedef", "-i", "ru_RU", "-f", "UTF-8", locales + "/ru_RU.UTF-8"});
    if (!std::filesystem::exists(locales + "/ru_RU.UTF-8/LC_NUMERIC"))
      GTEST_SKIP() << "no Russian locale: " << built.Err;
  }
  // LOCPATH makes the C library look for locale files in the build tree first; LC_ALL selects the
  // Russian number format for the child.
  const std::map<std::string, std::string> ru = {{"LOCPATH", locales}, {"LC_ALL", "ru_RU.UTF-8"}};

  sim.Modbus(1)->SetBytes(10, {0x40, 0x49, 0x0F, 0xDB});
  TRunResult r = Cli({"--float", "read", "10", "2"}, ru);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // Line index 3 is the float line, after "OK", the data header and the hex line; it uses the
  // locale's comma.
  EXPECT_EQ(SplitLines(r.Out)[3], "float:     3,141593");
  r = Cli({"--json", "dose", "set", "0,1"}, ru);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // "0,1" litres is stored as 1, the dose in tenths.
  EXPECT_EQ(sim.Modbus(1)->Words(2201, 1), std::vector<std::uint16_t>{1});
  r = Cli({"--json", "dose", "get"}, ru);
  // JSON keeps the point in the number, while dose_text follows the locale's comma.
  EXPECT_EQ(JsonFields(r.Out, {"dose", "dose_text"}), (std::vector<std::string>{"0.1", "\"0,1\""}));
}

TEST_F(CliLine, InterruptEndsTheWaitAndClosesThePort) {
  // Address 9 never answers: 24 attempts of 2 s each, cut short by Ctrl-C
  // once the first request is on the line.
  std::atomic<bool> requested{false};
  // Set from the simulator's thread when the first request arrives, so the interrupt falls during
  // the wait for a reply.
  sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) requested = true;
  });
  const TRunResult r = RunChild(
      {kCli, "--port", sim.SlavePath(), "--addr", "9", "--repeat", "24", "--packet-timeout", "2000", "id"}, {},
      {}, [&](pid_t pid) {
        // Waits up to 1000 × 10 ms for the request, then 50 ms more, so SIGINT comes while the
        // tool waits for the reply.
        for (int i = 0; i < 1000 && !requested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGINT);
      });
  // Cleared before requested goes out of scope, so the simulator thread cannot touch it
  // afterwards.
  sim.SetFrameObserver(nullptr);
  EXPECT_TRUE(requested);
  // 130 is 128 plus SIGINT's number 2, the usual status for a run ended by Ctrl-C.
  EXPECT_EQ(r.Exit, 130) << r.Err;
  EXPECT_NE(r.Err.find("interrupted"), std::string::npos) << r.Err;
  // Ten seconds is far below the 24 × 2 s the attempts could take without the interrupt.
  EXPECT_LT(r.Took, std::chrono::seconds(10));
  // The exchange was cancelled, not timed out.
  EXPECT_EQ(SplitLines(r.Out), (std::vector<std::string>{"Failed", "Cancelled", Hex(WithCrc({9, 0x11}))}));
  EXPECT_NE(r.Err.find("id cancelled"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("timeout"), std::string::npos) << r.Err;
}

TEST_F(CliLine, InterruptedJsonSaysCancelled) {
  std::atomic<bool> requested{false};
  sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) requested = true;
  });
  const TRunResult r = RunChild(
      {kCli, "--port", sim.SlavePath(), "--json", "--addr", "9", "--repeat", "24", "--packet-timeout", "2000",
       "read", "0", "2"},
      {}, {}, [&](pid_t pid) {
        for (int i = 0; i < 1000 && !requested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGINT);
      });
  sim.SetFrameObserver(nullptr);
  EXPECT_EQ(r.Exit, 130) << r.Err;
  // The request had gone out before the interrupt, so sent is true even though the run failed.
  EXPECT_EQ(JsonFields(r.Out, {"ok", "error", "message", "sent"}),
            (std::vector<std::string>{"false", "130", "\"cancelled (interrupted)\"", "true"}));
}

// The meter commands run on the meter protocol component: on a line with no
// meter they send their request, time out and say so, in text and JSON.
TEST_F(CliLine, MeterCommandOnALineWithoutAMeter) {
  // With one attempt, the trace shows "#1/1". On a line without a meter the run ends with exit 2
  // (no reply) and says timeout.
  TRunResult r = Cli({"--repeat", "1", "--packet-timeout", "10", "--trace", "meter", "id"});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_EQ(SplitLines(r.Out), (std::vector<std::string>{"Failed", "ErrCode=2", "55 01 FE 00 00 00 AB "}));
  EXPECT_NE(r.Err.find("meter id failed: no reply from the instrument (timeout)"), std::string::npos) << r.Err;
  EXPECT_TRUE(std::regex_search(r.Err, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d{3} #1/1 > 55 01 FE 00 00 00 AB\n)")))
      << r.Err;

  // The request field holds the meter request for 4 bytes at 338 from address 5, as the tool would
  // have sent it.
  r = Cli({"--json", "--repeat", "1", "--packet-timeout", "10", "--addr", "5", "meter", "read", "cfg", "338", "4"});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_EQ(JsonFields(r.Out, {"command", "ok", "error", "message", "request", "sent"}),
            (std::vector<std::string>{"\"meter read\"", "false", "2", "\"no reply from the instrument (timeout)\"",
                                      "\"55 05 FA 0F 01 03 01 52 04 41 \"", "true"}));

  // Writes need --write: without it nothing goes on the line.
  r = Cli({"--json", "meter", "write", "cfg", "0x5E0", "AA", "BB"});
  EXPECT_EQ(r.Exit, 7) << r.Err;
  EXPECT_EQ(JsonFields(r.Out, {"ok", "error", "sent", "request", "lines"}),
            (std::vector<std::string>{"false", "7", "false", "\"\"",
                                      "[\"Failed\", \"ErrCode=7\", \"Nothing was sent: --write was not given\"]"}));
  EXPECT_NE(r.Err.find("meter write: nothing was sent: commands that write to the instrument are sent only with "
                       "--write"),
            std::string::npos)
      << r.Err;

  // Ctrl-C ends the wait (7 attempts of 2 s by default here).
  r = RunProgram({kCli, "--port", sim.SlavePath(), "--packet-timeout", "2000", "meter", "id"}, {}, {},
                 [](pid_t pid) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(300));
                   kill(pid, SIGINT);
                 });
  EXPECT_EQ(r.Exit, 130) << r.Err;
  EXPECT_LT(r.Took, std::chrono::seconds(10));

  // A port that does not open.
  r = RunProgram({kCli, "--port", "COM200", "meter", "detect"});
  EXPECT_EQ(r.Exit, 6);
  EXPECT_EQ(r.Out, "");
}

struct TUsageCase {
  std::vector<std::string> Args;
  const char* ErrHas;
};

TEST(CliArgs, BadUsageIsRefusedWithTheReason) {
  const TUsageCase cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frob", "id"}, "unknown option '--frob'"},
      {{"--port"}, "--port: missing value"},
      {{"--port", "COMX", "id"}, "neither COMn"},
      {{"--port", "", "id"}, "--port: empty port name"},
      {{"--port", "COM0", "id"}, "--port COMn: 0 is out of range (1..255)"},
      {{"--port", "COM256", "id"}, "out of range (1..255)"},
      {{"--baud", "12345", "id"}, "--baud: 12345 is not one of"},
      {{"--addr", "128", "id"}, "--addr: 128 is out of range (0..127)"},
      {{"--addr", "-1", "id"}, "--addr: '-1' is not a number"},
      {{"--addr", "0x80", "id"}, "--addr: 0x80 is out of range (0..127)"},
      {{"--addr", "1x", "id"}, "is not a number"},
      {{"--addr", "0x", "id"}, "is not a number"},
      {{"--packet-timeout", "10000", "id"}, "out of range (10..9990)"},
      {{"--packet-timeout", "255", "id"}, "not a multiple of 10"},
      {{"--byte-timeout", "3000", "id"}, "out of range (10..2990)"},
      {{"--byte-timeout", "0", "id"}, "out of range (10..2990)"},
      {{"--repeat", "0", "id"}, "--repeat: 0 is out of range (1..24)"},
      {{"--repeat", "25", "id"}, "out of range (1..24)"},
      {{"--json=yes", "id"}, "--json takes no value"},
      {{"id", "extra"}, "id: too many arguments"},
      {{"read", "0"}, "read: missing arguments"},
      {{"read", "0", "0"}, "COUNT: 0 is out of range (1..127)"},
      {{"read", "0", "128"}, "COUNT: 128 is out of range (1..127)"},
      {{"read", "65536", "1"}, "START: 65536 is out of range (0..65535)"},
      {{"read", "99999999999999999999", "1"}, "out of range"},
      {{"integrator", "34"}, "ROW: 34 is out of range (0..33)"},
      {{"integrator", "Q7"}, "ROW: 'Q7' is neither"},
      {{"archive", "0x10000"}, "BLOCK: 0x10000 is out of range"},
      {{"write-register", "1", "65536"}, "VALUE: 65536 is out of range"},
      {{"write-registers", "1"}, "write-registers: missing arguments"},
      {{"write-registers", "1", "0A"}, "do not make whole registers"},
      {{"write-registers", "1", "GG", "00"}, "HEXBYTE: 'GG' is not a byte"},
      {{"write-registers", "1", "100", "00"}, "HEXBYTE: '100' is not a byte"},
      {{"write-registers", "1", "  "}, "no data bytes given"},
      {{"dose"}, "dose: missing arguments"},
      {{"dose", "fill"}, "dose: unknown action 'fill'"},
      {{"dose", "get", "1"}, "too many arguments"},
      {{"dose", "set"}, "missing arguments; usage: dose set LITRES"},
      {{"dose", "set", "6553.6"}, "LITRES: 6553.6 is out of range (0..6553.5)"},
      {{"dose", "set", "70000"}, "out of range"},
      {{"dose", "set", "1.25"}, "more than one decimal"},
      {{"dose", "set", "-1"}, "LITRES: '-1' is not a dose in litres"},
      {{"dose", "set", "1e3"}, "is not a dose in litres"},
      {{"dose", "set", "1."}, "is not a dose in litres"},
      {{"dose", "set", ",5"}, "is not a dose in litres"},
      {{"--port", "/dev/ttyUSB0", "--port", "COM3", "id"}, "--port given twice"},
      {{"--port=COM2", "--port", "COM2", "id"}, "--port given twice"},
      {{"-x", "id"}, "unknown option '-x'"},
      {{"-a", "200", "id"}, "--addr: 200 is out of range (0..127)"},
      {{"-b9601", "id"}, "--baud: 9601 is not one of"},
      {{"-hx"}, "-h takes no value"},
      {{"-o", "10", "id"}, "-o: '10' is not a time in seconds"},
      {{"-o", "0.001", "id"}, "-o: '0.001' is not a time in seconds"},
      {{"-o", "0", "id"}, "is not a time in seconds"},
      {{"read", "0", "2", "--format", "u17"}, "--format: 'u17' is not one of hex, u16, s16, u32, s32, f32, u64, f64"},
      {{"read", "0", "2", "--format", "u16,,f32"}, "--format: empty item"},
      {{"read", "0", "2", "--format", "f32", "--order", "abcd"}, "--order: 'abcd' is not one of"},
      {{"read", "0", "2", "--order", "CDAB"}, "--order: give --format"},
      {{"id", "--format", "u16"}, "--format is for read and poll"},
      {{"read", "0", "2", "--csv", "x.csv"}, "--csv is for poll"},
      {{"read", "0", "2", "--count", "2"}, "--count is for poll"},
      {{"id", "--interval", "100"}, "--interval is for poll"},
      {{"poll", "0"}, "poll: missing arguments; usage: poll START COUNT"},
      {{"poll", "0", "128"}, "COUNT: 128 is out of range (1..127)"},
      {{"poll", "0", "1", "--interval", "5"}, "--interval: 5 is out of range (10..86400000)"},
      {{"poll", "0", "1", "--count", "0"}, "--count: 0 is out of range"},
      {{"poll", "0", "1", "--csv", ""}, "--csv: empty file name"},
      {{"scan", "5-3"}, "scan: 5-3: LAST is below FIRST"},
      {{"scan", "0-128"}, "LAST: 128 is out of range (0..127)"},
      {{"scan", "1", "2"}, "scan: too many arguments"},
      {{"scan", "--addr", "3"}, "--addr is not for scan"},
      {{"scan", "--speeds", "9600,1234"}, "--speeds: 1234 is not one of"},
      {{"scan", "--protocol", "bacnet"}, "--protocol: 'bacnet' is not one of modbus, meter, both"},
      {{"id", "--speeds", "9600"}, "--speeds is for scan"},
  };
  // ExpectUsageError checks that each argument list is refused with its reason text.
  for (const auto& c : cases) ExpectUsageError(c.Args, c.ErrHas);
  // 246 data bytes (123 registers) fit one request; 248 do not.
  std::vector<std::string> args = {"write-registers", "0"};
  // 246 bytes make 123 whole registers, the largest write that fits one request.
  for (int i = 0; i < 246; ++i) args.push_back("00");
  EXPECT_EQ(ParseCliArgs(args, ".").Data.size(), 246u);
  // Two more bytes keep the count even, so the refusal is for size and not for a half register.
  args.push_back("00");
  args.push_back("00");
  EXPECT_THROW(ParseCliArgs(args, "."), TUsageError);
}

TEST(CliArgs, Accepted) {
  TCliArgs a = ParseCliArgs({"id"}, ".");
  // Defaults with only a command given: COM1, 9600 baud, address 1, timeouts of 500 and 200 ms,
  // three attempts, writing off.
  EXPECT_EQ(a.Port, "COM1");
  EXPECT_EQ(a.ComNumber, 1);
  EXPECT_EQ(a.Baud, 9600u);
  EXPECT_EQ(a.Addr, 1);
  EXPECT_EQ(a.PacketTimeout, 500u);
  EXPECT_EQ(a.ByteTimeout, 200u);
  EXPECT_EQ(a.Repeat, 3);
  EXPECT_FALSE(a.Write);

  // Options are accepted both before and after the command and in "=" form. "com12" is taken as
  // COM12, and 0x7F is read as 127.
  a = ParseCliArgs({"--port=com12", "--baud", "57600", "--addr=0x7F", "--repeat", "24", "read", "0xFFFF",
                    "--long", "127", "--packet-timeout", "9990", "--byte-timeout=10"},
                   ".");
  EXPECT_EQ(a.Port, "COM12");
  EXPECT_EQ(a.ComNumber, 12);
  EXPECT_EQ(a.Baud, 57600u);
  EXPECT_EQ(a.Addr, 127);
  EXPECT_EQ(a.Repeat, 24);
  EXPECT_EQ(a.Command, TCliCommand::Read);
  EXPECT_EQ(a.Start, 0xFFFF);
  EXPECT_EQ(a.Count, 127);
  EXPECT_TRUE(a.ShowLong);
  EXPECT_EQ(a.PacketTimeout, 9990u);
  EXPECT_EQ(a.ByteTimeout, 10u);

  // Any path other than a COMn name is kept as the device path itself.
  a = ParseCliArgs({"--port", "/dev/ttyUSB0", "integrator", "gm2"}, ".");
  EXPECT_EQ(a.DevicePath, "/dev/ttyUSB0");
  EXPECT_EQ(a.Row, 29);
  // Rows may be named with a Cyrillic letter, its Latin form in either case, or a hex number: 0x21
  // is row 33.
  EXPECT_EQ(ParseCliArgs({"integrator", "\xD0\xA2" "2"}, ".").Row, 31);  // Cyrillic Т
  EXPECT_EQ(ParseCliArgs({"integrator", "t2"}, ".").Row, 31);
  EXPECT_EQ(ParseCliArgs({"integrator", "0x21"}, ".").Row, 33);

  // One argument "0x00 0A" gives two bytes, and a lone "1" gives the byte 0x01.
  a = ParseCliArgs({"write-registers", "1", "0x00 0A", "1", "2"}, ".");
  EXPECT_EQ(a.Data, (std::vector<std::uint8_t>{0x00, 0x0A, 0x01, 0x02}));

  struct {
    const char* Text;
    const char* Separator;
    double Litres;
  } doses[] = {{"12.3", ".", 12.3}, {"12,3", ".", 12.3}, {"0", ",", 0.0}, {"6553.50", ".", 6553.5},
               {"007", ".", 7.0},   {"0.1", ",", 0.1},   {"4\u066B5", "\u066B", 4.5}};
  for (const auto& d : doses) {
    SCOPED_TRACE(d.Text);
    a = ParseCliArgs({"dose", "set", d.Text}, d.Separator);
    EXPECT_EQ(a.Command, TCliCommand::DoseSet);
    EXPECT_EQ(a.Litres, d.Litres);
  }
}

TEST(CliArgs, ShortOptionsAsInMbpoll) {
  struct {
    std::vector<std::string> Args;
    std::function<void(const TCliArgs&)> Check;
  } const cases[] = {
      {{"-a", "5", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.Addr, 5); }},
      {{"-a7", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.Addr, 7); }},
      {{"-b", "19200", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.Baud, 19200u); }},
      {{"-b57600", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.Baud, 57600u); }},
      {{"-l", "250", "poll", "0", "1"}, [](const TCliArgs& a) { EXPECT_EQ(a.Poll.IntervalMs, 250u); }},
      {{"-o", "0.5", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.PacketTimeout, 500u); }},
      {{"-o", "2", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.PacketTimeout, 2000u); }},
      {{"-o0.01", "id"}, [](const TCliArgs& a) { EXPECT_EQ(a.PacketTimeout, 10u); }},
      {{"-v", "id"}, [](const TCliArgs& a) { EXPECT_TRUE(a.Trace); }},
      {{"-V"}, [](const TCliArgs& a) { EXPECT_TRUE(a.Version); }},
      {{"-h"}, [](const TCliArgs& a) { EXPECT_TRUE(a.Help); }},
      // Short options and the command mixed.
      {{"-a", "3", "read", "0", "2"}, [](const TCliArgs& a) { EXPECT_EQ(a.Count, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    c.Check(ParseCliArgs(c.Args, "."));
  }
}

TEST(CliArgs, PollScanAndFormats) {
  TCliArgs a = ParseCliArgs({"read", "0", "4", "--format", "f32,u16,f32", "--order", "DCBA"}, ".");
  // A repeated format is kept only once: f32,u16,f32 gives F32 then U16.
  EXPECT_EQ(a.Formats, (std::vector<TValueType>{TValueType::F32, TValueType::U16}));
  EXPECT_EQ(a.Order, TWordOrder::DCBA);

  a = ParseCliArgs({"poll", "100", "10"}, ".");
  EXPECT_EQ(a.Command, TCliCommand::Poll);
  // Poll defaults: one read each 1000 ms, count 0, and the usual 500 ms packet timeout.
  EXPECT_EQ(a.Poll.IntervalMs, 1000u);
  EXPECT_EQ(a.Poll.Count, 0u);
  EXPECT_EQ(a.PacketTimeout, 500u);
  a = ParseCliArgs({"poll", "100", "10", "--interval=50", "--count", "3", "--csv", "out.csv"}, ".");
  EXPECT_EQ(a.Poll.IntervalMs, 50u);
  EXPECT_EQ(a.Poll.Count, 3u);
  EXPECT_EQ(a.Poll.CsvPath, "out.csv");

  a = ParseCliArgs({"scan"}, ".");
  EXPECT_EQ(a.Command, TCliCommand::Scan);
  EXPECT_EQ(a.Scan.First, 0);
  EXPECT_EQ(a.Scan.Last, 127);
  EXPECT_EQ(a.Scan.Bauds, (std::vector<std::uint32_t>{9600, 19200, 57600}));
  EXPECT_TRUE(a.Scan.Modbus && a.Scan.Meter);
  // Scan uses its own timeout and repeat defaults, not those of the other commands.
  EXPECT_EQ(a.PacketTimeout, kScanPacketTimeout);
  EXPECT_EQ(a.ByteTimeout, kScanByteTimeout);
  EXPECT_EQ(a.Repeat, kScanRepeat);
  a = ParseCliArgs({"scan", "5", "--baud", "19200", "--protocol", "meter", "--packet-timeout", "100", "--repeat", "2"},
                   ".");
  // A single address scans just that one, so First and Last are both 5.
  EXPECT_EQ(a.Scan.First, 5);
  EXPECT_EQ(a.Scan.Last, 5);
  EXPECT_EQ(a.Scan.Bauds, std::vector<std::uint32_t>{19200});
  EXPECT_FALSE(a.Scan.Modbus);
  EXPECT_TRUE(a.Scan.Meter);
  EXPECT_EQ(a.PacketTimeout, 100u);
  EXPECT_EQ(a.Repeat, 2);
  a = ParseCliArgs({"scan", "0x10-0x20", "--speeds", "57600,9600,57600"}, ".");
  EXPECT_EQ(a.Scan.First, 16);
  EXPECT_EQ(a.Scan.Last, 32);
  // Hex bounds are accepted; duplicate speeds are dropped, and first-seen order is kept.
  EXPECT_EQ(a.Scan.Bauds, (std::vector<std::uint32_t>{57600, 9600}));
}

TEST(CliUsage, BadUsageExits64) {
  const std::vector<std::string> cases[] = {{"--addr", "200", "id"}, {"read", "0"}, {"--bogus"},
                                            {"meter", "read", "cfg", "0", "249"},
                                            {"--port", "COM3", "id"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    // Every case names a port that does not exist. Exit 64 with empty standard output shows the
    // usage error came before any attempt to open it.
    std::vector<std::string> argv = {kCli, "--port", "/nonexistent/port"};
    argv.insert(argv.end(), args.begin(), args.end());
    const TRunResult r = RunChild(argv);
    EXPECT_EQ(r.Exit, 64);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("modbus-test-cli: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
  }
}

TEST(CliUsage, HelpListsEveryCommandAndOption) {
  // Every listed command form, option, the exit-status section and the number 64 must appear in
  // the help text on standard output.
  const TRunResult r = RunChild({kCli, "--help"});
  EXPECT_EQ(r.Exit, 0);
  for (const char* word : {"--port", "--baud", "--addr", "--packet-timeout", "--byte-timeout", "--repeat",
                           "--write", "--json", "--trace", "--long", "--float", "id", "read START COUNT",
                           "integrator ROW", "archive BLOCK", "write-register REG VALUE",
                           "write-registers START HEXBYTE", "dose get", "dose set LITRES",
                           "start|pause|stop", "reset", "state", "meter id", "meter softver",
                           "meter read AREA ADDR COUNT", "meter write AREA ADDR HEXBYTE", "meter unlock",
                           "meter set-clock", "meter cmd CODE", "meter detect", "meter sfr", "cfg", "clock",
                           "ram", "flash", "Exit status", "64"})
    EXPECT_NE(r.Out.find(word), std::string::npos) << word;
}

}  // namespace

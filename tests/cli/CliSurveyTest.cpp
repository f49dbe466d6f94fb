// modbus-test-cli's register values in every number format and byte order
// (checked against pymodbus's decoding of the same registers), the repeated
// read with its CSV file, and the scan for instruments, end to end against
// simulated instruments on pseudo-terminals.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"
#include "QvmText.h"
#include "SimLine.h"
#include "TempPortMap.h"
#include "TestFrames.h"

namespace {

const char* const kCli = QVM_CLI_PATH;

// Runs the tool on Path with short timeouts.
TRunResult Cli(const std::string& path, std::vector<std::string> args) {
  std::vector<std::string> argv = {kCli, "--port", path, "--packet-timeout", "300", "--byte-timeout", "100"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv);
}

class CliSurvey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.AddDevice(1, "tdal2"));
    sim.Freeze(true);
    sim.SetTurnaroundMs(1);
    ASSERT_TRUE(sim.Start()) << sim.LastError();
  }
  TTempPortMap Ports;  // the tool's port map and the test's files
  TSimLine sim;
};

// pymodbus decodes the registers for each type in each order and compares
// with the tool's JSON values: 16-bit ones always high byte first, 32- and
// 64-bit ones with pymodbus's byte order (within a register) and word order.
const char* const kPymodbusCheck = R"(
import json, math, struct, sys
from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadDecoder
order, regs = sys.argv[1], [int(w) for w in sys.argv[2:]]
byte = Endian.Big if order in ("ABCD", "CDAB") else Endian.Little
word = Endian.Big if order in ("ABCD", "BADC") else Endian.Little
got = json.load(sys.stdin)["values"]
kinds = {"hex": (1, "decode_16bit_uint"), "u16": (1, "decode_16bit_uint"), "s16": (1, "decode_16bit_int"),
         "u32": (2, "decode_32bit_uint"), "s32": (2, "decode_32bit_int"), "f32": (2, "decode_32bit_float"),
         "u64": (4, "decode_64bit_uint"), "f64": (4, "decode_64bit_float")}
bad = 0
for name, (width, method) in kinds.items():
    want = []
    for at in range(0, len(regs) - width + 1, width):
        d = BinaryPayloadDecoder.fromRegisters(regs[at:at + width], byteorder=Endian.Big if width == 1 else byte,
                                               wordorder=word)
        want.append(getattr(d, method)())
    have = got[name]
    if len(have) != len(want):
        print(name, "count", len(have), "!=", len(want)); bad += 1; continue
    for i, (h, w) in enumerate(zip(have, want)):
        if name == "hex":
            ok = h == "%04X" % w
        elif name == "f32":
            ok = (h is None and not math.isfinite(w)) or (h is not None and struct.pack(">f", h) == struct.pack(">f", w))
        elif name == "f64":
            ok = (h is None and not math.isfinite(w)) or h == w
        else:
            ok = h == w
        if not ok:
            print(name, i, "tool", h, "pymodbus", w); bad += 1
print("checked", sum(len(got[n]) for n in kinds))
sys.exit(1 if bad else 0)
)";

TEST_F(CliSurvey, EveryFormatAndOrderAsPymodbusDecodesThem) {
  // Nine registers (one left over for each wider type), with signs, a float
  // and a double pattern somewhere in every order.
  const std::vector<std::uint16_t> words = {0xC2F6, 0xE979, 0x4048, 0xF5C3, 0x8000, 0x0001, 0xFFFF, 0x3FF1, 0x7F80};
  sim.Modbus(1)->SetWords(100, words);
  std::vector<std::string> regs;
  for (std::uint16_t w : words) regs.push_back(std::to_string(w));
  for (const char* order : {"ABCD", "CDAB", "BADC", "DCBA"}) {
    SCOPED_TRACE(order);
    const TRunResult r = Cli(sim.SlavePath(), {"--json", "read", "100", "9", "--format",
                                               "hex,u16,s16,u32,s32,f32,u64,f64", "--order", order});
    ASSERT_EQ(r.Exit, 0) << r.Err;
    std::vector<std::string> argv = {kPython, "-c", kPymodbusCheck, order};
    argv.insert(argv.end(), regs.begin(), regs.end());
    const TRunResult check = RunChild(argv, {}, r.Out);
    EXPECT_EQ(check.Exit, 0) << check.Out << check.Err << "\n" << r.Out;
    // 9 values of each 16-bit type, 4 of each 32-bit one, 2 of each 64-bit one
    EXPECT_NE(check.Out.find("checked 43"), std::string::npos) << check.Out;
  }
}

// The text lines: a heading per format, each value with its first register.
TEST_F(CliSurvey, FormatLinesInText) {
  sim.Modbus(1)->SetWords(10, {0x0000, 0x4170, 0xFFFE});
  const TRunResult r = Cli(sim.SlavePath(), {"read", "10", "3", "--format", "s16,f32,u32", "--order", "CDAB"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(SplitLines(r.Out),
            (std::vector<std::string>{"OK", "=Данные=", "00 00 41 70 FF FE ", "s16:", "  [10] 0", "  [11] 16752",
                                      "  [12] -2", "f32 CDAB:", "  [10] 15", "  (1 register left over)",
                                      "u32 CDAB:", "  [10] 1097859072", "  (1 register left over)",
                                      QvmText::HexText(WithCrc({1, 3, 0, 10, 0, 3}))}));
}

// Splits a CSV text with Python's csv module and prints the rows as JSON.
std::vector<std::vector<std::string>> CsvRows(const std::string& path) {
  const TRunResult r = RunChild({kPython, "-c",
                                 "import csv,json,sys\n"
                                 "for row in csv.reader(open(sys.argv[1], newline='')): print(json.dumps(row))\n",
                                 path});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : SplitLines(r.Out)) {
    // ["a", "b", ...] with plain texts (the test's values need no escapes)
    std::vector<std::string> row;
    std::regex item("\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item); it != std::sregex_iterator(); ++it)
      row.push_back((*it)[1]);
    rows.push_back(row);
  }
  return rows;
}

TEST_F(CliSurvey, PollWritesLinesCsvAndStatistics) {
  sim.Modbus(1)->SetWords(20, {0x4170, 0x0000, 0x0007});
  // The first read goes unanswered, the others succeed.
  sim.Modbus(1)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 1});
  const std::string csv = Ports.File("poll.csv");
  const TRunResult r = Cli(sim.SlavePath(), {"--repeat", "1", "poll", "20", "3", "--count", "3", "--interval", "20",
                                             "--format", "f32,u16", "--csv", csv});
  EXPECT_EQ(r.Exit, 2) << r.Err;  // the code of the failed read
  const std::vector<std::string> lines = SplitLines(r.Out);
  ASSERT_EQ(lines.size(), 6u) << r.Out;
  const std::string iso = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(iso + "  Failed: ErrCode=2 \\(no reply from the instrument \\(timeout\\)\\)")))
      << lines[0];
  for (int i : {1, 2})
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(iso + "  f32: 15  u16: 16752 0 7  \\d+\\.\\d ms"))) << lines[i];
  EXPECT_EQ(lines[3], "Reads: 3, OK: 2, failed: 1");
  EXPECT_EQ(lines[4], "  ErrCode=2 (no reply from the instrument (timeout)): 1");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(Response time: min \d+\.\d ms, median \d+\.\d ms, max \d+\.\d ms)")))
      << lines[5];

  const auto rows = CsvRows(csv);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "f32 20", "u16 20", "u16 21", "u16 22", "response_ms", "error"}));
  EXPECT_TRUE(std::regex_match(rows[1][0], std::regex(iso)));
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].end()),
            (std::vector<std::string>{"", "", "", "", "", "2: no reply from the instrument (timeout)"}));
  for (int i : {2, 3}) {
    ASSERT_EQ(rows[i].size(), 7u);
    EXPECT_TRUE(std::regex_match(rows[i][0], std::regex(iso)));
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].begin() + 5),
              (std::vector<std::string>{"15", "16752", "0", "7"}));
    EXPECT_TRUE(std::regex_match(rows[i][5], std::regex(R"(\d+\.\d)"))) << rows[i][5];
    EXPECT_EQ(rows[i][6], "");
  }
}

TEST_F(CliSurvey, PollJsonAndExceptions) {
  const TRunResult r = Cli(sim.SlavePath(), {"--json", "poll", "700", "1", "--count", "2", "--interval", "10"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  const auto lines = SplitLines(r.Out);
  ASSERT_EQ(lines.size(), 3u) << r.Out;
  EXPECT_EQ(JsonFields(lines[0], {"ok", "error", "exception"}), (std::vector<std::string>{"false", "4", "2"}));
  EXPECT_EQ(JsonFields(lines[2], {"reads", "ok_reads", "failures"}),
            (std::vector<std::string>{"2", "0", "{\"4:02\": 2}"}));
}

TEST_F(CliSurvey, PollCsvThatCannotBeMade) {
  const TRunResult r = Cli(sim.SlavePath(), {"poll", "0", "1", "--count", "1", "--csv", "/nonexistent-dir/x.csv"});
  EXPECT_EQ(r.Exit, 73);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("cannot create /nonexistent-dir/x.csv"), std::string::npos) << r.Err;
  EXPECT_EQ(sim.Modbus(1)->RequestCount(), 0u);  // nothing went on the line
}

TEST_F(CliSurvey, PollUntilInterrupted) {
  std::atomic<int> requests{0};
  sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) ++requests;
  });
  const TRunResult r = RunChild({kCli, "--port", sim.SlavePath(), "poll", "0", "1", "--interval", "10"}, {}, {},
                                [&](pid_t pid) {
                                  for (int i = 0; i < 1000 && requests < 3; ++i)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  kill(pid, SIGINT);
                                });
  sim.SetFrameObserver(nullptr);
  EXPECT_EQ(r.Exit, 130) << r.Err;
  EXPECT_NE(r.Out.find("Reads: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(", failed: 0"), std::string::npos) << r.Out;
}

// The scan's own timeouts are short; a simulator thread of this process held
// up by a busy machine still makes these (the window's own).
std::vector<std::string> PatientScan(std::vector<std::string> argv) {
  argv.insert(argv.begin() + 1, {"--packet-timeout", "500", "--byte-timeout", "200"});
  return argv;
}

// Two lines whose instruments run at fixed speeds (a request at another
// speed goes unanswered): each scan finds exactly what is there.
TEST(CliScan, FindsInstrumentsByAddressSpeedAndProtocol) {
  TTempPortMap ports;
  TSimLine fast, slow;
  ASSERT_TRUE(fast.AddDevice(3, "tdal2"));
  ASSERT_TRUE(fast.AddDevice(6, "zor360"));
  fast.SetBaud(19200);
  ASSERT_TRUE(slow.AddDevice(5, "pik"));
  slow.SetBaud(9600);
  for (TSimLine* s : {&fast, &slow}) {
    s->Freeze(true);
    s->SetTurnaroundMs(1);
    ASSERT_TRUE(s->Start()) << s->LastError();
  }
  TRunResult r = RunChild(PatientScan({kCli, "--port", fast.SlavePath(), "scan", "2-6", "--speeds", "9600,19200"}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(SplitLines(r.Out),
            (std::vector<std::string>{"Address 3, 19200 baud, Modbus: \"TDAL2 Теплосчётчик двухканальный\"",
                                      "Address 6, 19200 baud, meter protocol: \"ZOR-360 Тепловычислитель\""}));
  EXPECT_NE(r.Err.find("scan: 2 instruments found; 10 of 10 address and speed pairs tried in "), std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find('\r'), std::string::npos);  // no progress bar off a terminal

  r = RunChild(PatientScan({kCli, "--port", slow.SlavePath(), "--json", "scan", "4-5", "--speeds", "19200,9600"}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(JsonFields(r.Out, {"found", "probes", "complete"}),
            (std::vector<std::string>{
                "[{\"address\": 5, \"baud\": 9600, \"speeds\": [9600], \"protocol\": \"modbus\", \"text\": "
                "\"PIK-LTR Тепловычислитель\"}]",
                "4", "true"}));
}

// An instrument that answers at every speed is one instrument, shown once
// with its speeds; the summary counts instruments, and the pairs apart.
TEST(CliScan, InstrumentAtSeveralSpeedsIsShownOnce) {
  TSimLine line;
  ASSERT_TRUE(line.AddDevice(3, "tdal2"));
  ASSERT_TRUE(line.AddDevice(4, "zor360"));
  line.Freeze(true);
  line.SetTurnaroundMs(1);
  ASSERT_TRUE(line.Start()) << line.LastError();
  TRunResult r =
      RunChild(PatientScan({kCli, "--port", line.SlavePath(), "scan", "2-4", "--speeds", "57600,9600,19200"}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(SplitLines(r.Out),
            (std::vector<std::string>{
                "Address 3, 57600, 9600 and 19200 baud, Modbus: \"TDAL2 Теплосчётчик двухканальный\"",
                "Address 4, 57600, 9600 and 19200 baud, meter protocol: \"ZOR-360 Тепловычислитель\""}));
  EXPECT_NE(r.Err.find("scan: 2 instruments found (answering at 6 address and speed pairs); 9 of 9 address and "
                       "speed pairs tried in "),
            std::string::npos)
      << r.Err;

  r = RunChild(PatientScan({kCli, "--port", line.SlavePath(), "--json", "scan", "3", "--speeds", "9600,19200"}));
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(JsonFields(r.Out, {"found", "instruments", "probes"}),
            (std::vector<std::string>{
                "[{\"address\": 3, \"baud\": 9600, \"speeds\": [9600, 19200], \"protocol\": \"modbus\", \"text\": "
                "\"TDAL2 Теплосчётчик двухканальный\"}]",
                "1", "2"}));
}

TEST(CliScan, NothingFoundIsNoSuccess) {
  TSimLine empty;
  ASSERT_TRUE(empty.AddDevice(9, "tdal"));
  ASSERT_TRUE(empty.Start());
  const TRunResult r = RunChild({kCli, "--port", empty.SlavePath(), "scan", "1", "--protocol", "modbus"});
  EXPECT_EQ(r.Exit, 2) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("no instrument answered"), std::string::npos) << r.Err;
}

// An instrument without function 17 is still found by the register read.
TEST(CliScan, RegisterReadWhenIdentificationGoesUnanswered) {
  TSimLine line;
  ASSERT_TRUE(line.AddDevice(2, "tdal"));
  line.SetTurnaroundMs(1);
  ASSERT_TRUE(line.Start());
  // The read is answered; the identification request that follows goes
  // unanswered.
  line.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>& bytes, const std::string&) {
    if (incoming && bytes.size() > 1 && bytes[1] == 0x03)
      line.Modbus(2)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 1});
  });
  const TRunResult r =
      RunChild(PatientScan({kCli, "--port", line.SlavePath(), "scan", "2", "--speeds", "9600", "--protocol", "modbus"}));
  line.SetFrameObserver(nullptr);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "Address 2, 9600 baud, Modbus: (no identification; register 0 read)\n");
}

TEST(CliScan, InterruptStopsCleanly) {
  TSimLine line;
  ASSERT_TRUE(line.AddDevice(1, "tdal"));
  ASSERT_TRUE(line.Start());
  std::atomic<int> requests{0};
  line.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (incoming) ++requests;
  });
  const TRunResult r = RunChild({kCli, "--port", line.SlavePath(), "scan"}, {}, {}, [&](pid_t pid) {
    for (int i = 0; i < 1000 && requests < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
  });
  line.SetFrameObserver(nullptr);
  EXPECT_EQ(r.Exit, 130) << r.Err;
  EXPECT_NE(r.Err.find("interrupted at address"), std::string::npos) << r.Err;
  EXPECT_LT(r.Took, std::chrono::seconds(20));
}

}  // namespace

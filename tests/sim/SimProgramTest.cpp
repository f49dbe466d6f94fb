// The modbus-test-sim program as a user runs it, and the simulator answered
// by a third-party master (mbpoll).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "SimLine.h"
#include "SimMeterFrames.h"
#include "SimTestSupport.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Function 3 to address 1 for one register at 0x0899, which is 2201; an unchanged instrument
// answers 0x0064 (100), the reply the tests below expect.
const TBytes kReadDose = WithCrc({1, 3, 0x08, 0x99, 0, 1});

// Reads the whole file into a string; a missing file gives an empty string, so a find on it fails
// instead of throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program in a child process with its standard streams on pipes.
struct TProcess : TChildProcess {
  // Puts the simulator binary in front of Args; a non-empty Xdg becomes XDG_CONFIG_HOME, so the
  // COM link is created inside a temporary folder rather than the user's config.
  bool Start(const std::vector<std::string>& args, const std::string& xdg = "") {
    std::vector<std::string> argv = {SIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    if (!xdg.empty()) env["XDG_CONFIG_HOME"] = xdg;
    return TChildProcess::Start(argv, env);
  }
};

TEST(SimProgram, UsageAndExitStatus) {
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    const char* Says;  // in stdout for 0, stderr otherwise
  };
  // A zero status must show its text on stdout, any other status on stderr; bad options end with
  // 64, and a state file that cannot be written ends with 73.
  const TCase cases[] = {
      {{"--help"}, 0, "--com N"},
      {{"--list-profiles"}, 0, "tdal2v2\t\"TDAL2"},
      {{"--list-profiles"}, 0, "zor360\t\"ZOR-360 Тепловычислитель\"\tmeter: device number 360000+ADDR at 338"},
      {{"--list-profiles"}, 0, "dal1538sw\t\"DAL-15.38"},
      {{"--help"}, 0, "meters zor360, zor360s, zor340, dal33b, pik340"},
      {{"--device", "5:zor360", "--device", "5:tdal"}, 64, "already has an instrument"},
      {{"--bogus"}, 64, "unknown option \"--bogus\""},
      {{"--device", "128:tdal"}, 64, "ADDR 0..127"},
      {{"--device", "1:nosuch"}, 64, "unknown profile"},
      {{"--device", "1:tdal", "--device", "1:pik"}, 64, "already has an instrument"},
      {{"--com", "0"}, 64, "1..255"},
      {{"--baud", "12345"}, 64, "one of 1200"},
      {{"--fault", "1:melt"}, 64, "unknown fault"},
      {{"--fault", "1:gap"}, 64, "needs a value"},
      {{"--turnaround"}, 64, "needs 0..60000"},
      {{"--state", "/nonexistent-dir/sim.state"}, 73, "cannot write /nonexistent-dir/sim.state.tmp"},
  };
  for (const auto& c : cases) {
    TProcess p;
    // Standard input is closed at once, so a run that reached its command loop would still end.
    ASSERT_TRUE(p.Start(c.Args));
    p.CloseInput();
    EXPECT_EQ(p.Wait(), c.Status) << c.Args[0];
    EXPECT_NE((c.Status == 0 ? p.StdOut : p.StdErr).find(c.Says), std::string::npos)
        << c.Args[0] << ": " << p.StdOut << p.StdErr;
  }
  // An unknown fault kind: the known ones listed, "error" said once.
  TProcess p;
  ASSERT_TRUE(p.Start({"--fault", "1:melt"}));
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 64);
  EXPECT_NE(p.StdErr.find("--fault \"1:melt\": unknown fault \"melt\" (known: silent, badcrc, stray, gap, truncate, "
                          "exception, slow, badcompl)"),
            std::string::npos)
      << p.StdErr;
  // The message names the fault and lists the known kinds without the word "error".
  EXPECT_EQ(p.StdErr.find("error"), std::string::npos) << p.StdErr;
}

// What is no regular file is no state file: a FIFO would hold the start up
// until a writer came, a folder or a device cannot be one.
TEST(SimProgram, StateThatIsNoRegularFileIsRefused) {
  const TTempDir tmp("simprog-fifo");
  const std::string fifo = tmp.File("state.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, the temporary folder itself and a device; each must be refused before anything opens
  // it.
  for (const std::string& path : {fifo, tmp.Path(), std::string("/dev/null")}) {
    TProcess p;
    ASSERT_TRUE(p.Start({"--state", path}));
    p.CloseInput();
    // With a FIFO, a program that opened it would block with no writer; Wait then gives -1 and the
    // child is killed so the loop can go on.
    const int status = p.Wait(10000);
    if (status < 0) p.Stop(SIGKILL);
    EXPECT_EQ(status, 64) << path;
    EXPECT_NE(p.StdErr.find("--state " + path + ": not a regular file"), std::string::npos) << p.StdErr;
  }
}

TEST(SimProgram, OneNumberRuleForOptionsAndCommands) {
  // 010 is ten on the command line and in the control commands alike.
  TProcess p;
  // Both spellings are read as numbers: "010" is decimal ten, not octal eight, and "0x0B" is
  // eleven.
  ASSERT_TRUE(p.Start({"--device", "010:tdal2", "--device", "0x0B:pik", "--freeze"}));
  ASSERT_TRUE(p.WaitFor("ready")) << p.StdOut;
  EXPECT_NE(p.StdOut.find("instrument 10: tdal2"), std::string::npos) << p.StdOut;
  EXPECT_NE(p.StdOut.find("instrument 11: pik"), std::string::npos) << p.StdOut;
  p.Type("get 010 2201");
  EXPECT_TRUE(p.WaitFor("ok 00 64")) << p.StdOut;
  p.Type("get 0xA 0x899");
  // WaitFor searches only past the earlier marker, so this match must come from a second reply.
  EXPECT_TRUE(p.WaitFor("ok 00 64")) << p.StdOut;
  // Address 8 is what an octal reading of 010 would give, so it must hold no instrument.
  p.Type("get 8 2201");
  EXPECT_TRUE(p.WaitFor("error: no instrument at address 8")) << p.StdOut;
  p.Type("quit");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(SimProgram, MetersBesideModbusInstruments) {
  const TTempDir tmp("meters");
  const fs::path dir = tmp;
  const std::string state = (dir / "sim.state").string();
  {
    TProcess p;
    // --turnaround 1 keeps the reply delay short for the raw master.
    ASSERT_TRUE(p.Start({"--device", "1:tdal2", "--device", "5:zor360", "--state", state, "--freeze",
                         "--turnaround", "1"}));
    ASSERT_TRUE(p.WaitFor("ready")) << p.StdOut << p.StdErr;
    EXPECT_NE(p.StdOut.find("instrument 5: zor360 \"ZOR-360 Тепловычислитель\" (meter protocol)"), std::string::npos)
        << p.StdOut;
    TRawMaster m(p.Value("slave"));
    // The profile listing gives the device number as 360000+ADDR at 338, so address 5 reads back
    // 360005.
    EXPECT_EQ(HexOf(m.Exchange(SimMeterFrames::Request(5, 0x0F, 0x01, SimMeterFrames::At16(338, 4)))),
              HexOf(SimMeterFrames::Reply(5, 0x0F, 0x01, {0x00, 0x05, 0x7E, 0x45})));
    EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 3, 2, 0x00, 0x64})));
    // A calibration value written over the line after the unlock survives a restart.
    m.Exchange(SimMeterFrames::Request(5, 0x0F, 0xF1));
    const TBytes write = {0x06, 0x50, 0x3F, 0x80, 0x00, 0x00};  // K 2 of channel 2 at 1616
    EXPECT_FALSE(m.Exchange(SimMeterFrames::Request(5, 0x0F, 0x81, write)).empty());
    p.Type("peek 5 cfg 1616 4");
    EXPECT_TRUE(p.WaitFor("ok 3F 80 00 00")) << p.StdOut;
    p.Type("status");
    // The unlock is still shown as active with its 60 s count.
    EXPECT_TRUE(p.WaitFor("unlocked (60 s left)")) << p.StdOut;
    p.Type("quit");
    EXPECT_EQ(p.Wait(), 0) << p.StdErr;
  }
  {
    TProcess p;
    // No --device here: the instruments and the written calibration come only from the state file.
    ASSERT_TRUE(p.Start({"--state", state}));
    ASSERT_TRUE(p.WaitFor("ready")) << p.StdOut << p.StdErr;
    EXPECT_NE(p.StdOut.find("instrument 5: zor360"), std::string::npos) << p.StdOut;
    p.Type("peek 5 cfg 1616 4");
    EXPECT_TRUE(p.WaitFor("ok 3F 80 00 00")) << p.StdOut;
    p.Type("quit");
    EXPECT_EQ(p.Wait(), 0) << p.StdErr;
  }
  fs::remove_all(dir);
}

TEST(SimProgram, ComLinkRemovedOnSignal) {
  // Each signal gets a fresh folder, so a link left behind by the first run cannot hide a failure
  // in the second.
  for (int sig : {SIGTERM, SIGINT}) {
    const TTempDir tmp("simprog-com");
    const fs::path dir = tmp;
    const fs::path com = dir / "modbus-test" / "ports" / "COM9";
    TProcess p;
    ASSERT_TRUE(p.Start({"--com", "9", "--device", "3:tdalr", "--turnaround", "1"}, dir.string()));
    ASSERT_TRUE(p.WaitFor("ready")) << p.StdOut;
    EXPECT_EQ(p.Value("link"), com.string());
    // The link at COMn points at the pseudo-terminal's slave side that the program reports.
    EXPECT_EQ(fs::read_symlink(com).string(), p.Value("slave"));
    {
      TRawMaster m(com.string());
      // Function 17 (report server ID): after address, function and byte count comes the text
      // length, so the name starts at byte 4.
      const TBytes r = m.Exchange(WithCrc({3, 17}));
      ASSERT_GT(r.size(), 10u);
      EXPECT_EQ(std::string(r.begin() + 4, r.begin() + 9), "TDALR");
    }
    ::kill(p.Pid, sig);
    EXPECT_EQ(p.Wait(), 0) << p.StdErr;
    // symlink_status looks at the link itself, so a dangling link still counts as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(com))) << "signal " << sig;
    fs::remove_all(dir);
  }
}

TEST(SimProgram, StateKeptAcrossRuns) {
  const TTempDir tmp("simprog-state");
  const fs::path dir = tmp;
  const std::string state = (dir / "sim.state").string();
  {
    TProcess p;
    ASSERT_TRUE(p.Start({"--state", state, "--device", "1:tdal2", "--device", "2:pik", "--freeze"}));
    ASSERT_TRUE(p.WaitFor("ready"));
    p.Type("set 1 2201 0x7B");
    ASSERT_TRUE(p.WaitFor("ok"));
    p.Type("save");
    ASSERT_TRUE(p.WaitFor("ok saved " + state));
    // One "regs" line holds address 1 from 2200: 0000 at 2200, then 007B (123) at 2201.
    EXPECT_NE(Slurp(state).find("regs 1 2200 0000 007B"), std::string::npos) << Slurp(state);
    TRawMaster m(p.Value("slave"));
    // This write to instrument 2 comes after the save, so the second run can only see it if
    // SIGTERM saves the state again.
    const TBytes write = WithCrc({2, 16, 0x01, 0x3B, 0, 2, 4, 0x00, 0x01, 0xE2, 0x40});  // 123456 at 315
    EXPECT_EQ(HexOf(m.Exchange(write)), HexOf(WithCrc({2, 16, 0x01, 0x3B, 0, 2})));
    ::kill(p.Pid, SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.StdErr;
  }
  ASSERT_TRUE(fs::exists(state));
  {
    TProcess p;  // the instruments come from the file
    ASSERT_TRUE(p.Start({"--state", state, "--turnaround", "1"}));
    ASSERT_TRUE(p.WaitFor("ready"));
    EXPECT_NE(p.StdOut.find("instrument 2: pik"), std::string::npos);
    TRawMaster m(p.Value("slave"));
    // The value set before the save survives.
    EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 3, 2, 0x00, 0x7B})));
    // The value written after the save survives too.
    EXPECT_EQ(HexOf(m.Exchange(WithCrc({2, 3, 0x01, 0x3B, 0, 2}))), HexOf(WithCrc({2, 3, 4, 0x00, 0x01, 0xE2, 0x40})));
    p.Type("quit");
    EXPECT_EQ(p.Wait(), 0);
  }
  // A damaged file stops the start with a message and is left as it was.
  {
    // The appended line makes the file unreadable to the loader, which expects "regs ADDR START
    // WORD...".
    std::ofstream f(state, std::ios::app);
    f << "regs 1 99999 0000\n";
  }
  // The size is taken before the start to show that the failed start leaves the file unchanged.
  const auto size = fs::file_size(state);
  TProcess p;
  ASSERT_TRUE(p.Start({"--state", state}));
  EXPECT_EQ(p.Wait(), 65);
  EXPECT_NE(p.StdErr.find("expected \"regs ADDR START WORD...\""), std::string::npos) << p.StdErr;
  EXPECT_NE(p.StdErr.find("left untouched"), std::string::npos);
  EXPECT_EQ(fs::file_size(state), size);
  fs::remove_all(dir);
}

TEST(SimProgram, FaultsFromOptionsStdinAndFifo) {
  const TTempDir tmp("simprog-fifo");
  const fs::path dir = tmp;
  const std::string fifo = (dir / "control").string();
  const std::string log = (dir / "sim.log").string();
  TProcess p;
  // exception=6:1 makes the first request fail with exception 6, and the next one is answered
  // normally.
  ASSERT_TRUE(p.Start({"--device", "1:dal1538", "--fault", "1:exception=6:1", "--control", fifo, "--log", log,
                       "--turnaround", "1"}));
  ASSERT_TRUE(p.WaitFor("ready"));
  TRawMaster m(p.Value("slave"));
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  // 0x83 is function 3 with the exception bit set, followed by the code 6.
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 0x83, 6})));
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));
  {
    // The writer is closed at the end of the block, which ends the line the program reads from the
    // FIFO.
    std::ofstream f(fifo);
    f << "fault 1 silent\n";
  }
  ASSERT_TRUE(p.WaitFor("ok silent"));
  // A silent instrument lets a 100 ms wait pass with no bytes.
  EXPECT_TRUE(m.Exchange(kReadDose, 100).empty());
  p.Type("clear 1");
  ASSERT_TRUE(p.WaitFor("ok"));
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));
  // End of standard input does not stop the simulator.
  p.CloseInput();
  // The pause gives the program time to see end of input before the line is tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));
  {
    std::ofstream f(fifo);
    f << "quit\n";
  }
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(fs::exists(fifo));  // made by the program, removed by it
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<- 01 03 08 99 00 01 56 45  request"), std::string::npos) << text.str();
  // The expected text is the reply's hex without its last character, then two spaces and "reply".
  EXPECT_NE(text.str().find("-> " + HexOf(good).substr(0, HexOf(good).size() - 1) + "  reply"), std::string::npos);
  EXPECT_NE(text.str().find("no reply (silent)"), std::string::npos);
  fs::remove_all(dir);
}

// --- mbpoll as the master ------------------------------------------------

struct TRun {
  int Status;
  std::string Out;
};

TRun Mbpoll(const std::string& args) {
  // The fixed options match the simulator line: RTU at 57600 with no parity; each call passes one
  // poll, plus its own arguments, which are split on spaces.
  std::vector<std::string> argv = {"mbpoll", "-m", "rtu", "-b", "57600", "-P", "none", "-o", "0.5", "-1"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  const TRunResult run = RunProgram(argv, {}, {}, {}, 10000);
  // A child ended by a signal, including the kill after the 10 s limit, gives status -1; stdout
  // and stderr are joined for the searches.
  return {run.Exit >= 128 ? -1 : run.Exit, run.Out + run.Err};
}

class SimMbpoll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check runs through the shell; with no mbpoll on PATH the whole fixture is skipped.
    if (std::system("command -v mbpoll > /dev/null 2>&1") != 0) GTEST_SKIP() << "mbpoll not installed";
    Sim.AddDevice(1, "tdal2");
    Sim.AddDevice(4, "tdal2v2");
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start());
    Path = Sim.SlavePath();
  }
  TSimLine Sim;
  std::string Path;
};

TEST_F(SimMbpoll, ReadsAndWritesRegisters) {
  // The three registers from 2201: 100 at 2201 and 0 at 2203.
  TRun r = Mbpoll("-a 1 -r 2201 -c 3 -0 " + Path);
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("[2201]: \t100"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[2203]: \t0"), std::string::npos) << r.Out;
  // 32-bit values, high half in the lower register.
  r = Mbpoll("-a 4 -r 315 -t 4:int -B -0 " + Path);
  EXPECT_NE(r.Out.find("[315]: \t2210004"), std::string::npos) << r.Out;
  Sim.Modbus(4)->SetFloat(0, 3.14159265f);
  r = Mbpoll("-a 4 -r 0 -t 4:float -B -0 " + Path);
  EXPECT_NE(r.Out.find("[0]: \t3.14159"), std::string::npos) << r.Out;
  // Function 6 for one value.
  r = Mbpoll("-a 1 -r 2201 -0 " + Path + " 250");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(Sim.Modbus(1)->ReadWord(2201), 250);
  // Byte 1 of the last request is the function code, so this checks which write function mbpoll
  // chose.
  EXPECT_EQ(Sim.Modbus(1)->LastRequest().at(1), 6);
  // Function 16 for several.
  r = Mbpoll("-a 1 -r 100 -0 " + Path + " 7 8 9");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(Sim.Modbus(1)->Words(100, 3), (std::vector<std::uint16_t>{7, 8, 9}));
  EXPECT_EQ(Sim.Modbus(1)->LastRequest().at(1), 16);
  r = Mbpoll("-a 1 -r 100 -c 3 -0 " + Path);
  EXPECT_NE(r.Out.find("[102]: \t9"), std::string::npos) << r.Out;
  // Dosing start through the line; the state reads running.
  Mbpoll("-a 1 -r 2202 -0 " + Path + " 1");
  EXPECT_EQ(Sim.Modbus(1)->Dosing().State(), kSimDoseRunning);
}

TEST_F(SimMbpoll, ExceptionsAndIdentification) {
  TRun r = Mbpoll("-a 1 -r 1000 -c 2 -0 " + Path);
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Out.find("Illegal data address"), std::string::npos) << r.Out;
  // 9 is refused at 2202, while 1 is accepted there above.
  r = Mbpoll("-a 1 -r 2202 -0 " + Path + " 9");
  EXPECT_NE(r.Out.find("Illegal data value"), std::string::npos) << r.Out;
  // Exception code 4 is reported by mbpoll as a server failure.
  Sim.Modbus(1)->Faults().Set({TSimFaultKind::Exception, 4, 0, 1});
  r = Mbpoll("-a 1 -r 0 -0 " + Path);
  EXPECT_NE(r.Out.find("Slave device or server failure"), std::string::npos) << r.Out;
  r = Mbpoll("-a 2 -r 0 -0 " + Path);  // nobody at 2
  EXPECT_NE(r.Out.find("timed out"), std::string::npos) << r.Out;
  // Report server ID: byte count L+1, then L, then the text.
  Sim.Modbus(4)->SetIdText("TDAL2 x");
  r = Mbpoll("-a 4 -u " + Path);
  EXPECT_NE(r.Out.find("Length: 8"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Id    : 0x07"), std::string::npos) << r.Out;
}

}  // namespace

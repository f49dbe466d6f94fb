// The calibration commands against the simulated instruments over a
// pseudo-terminal: backup, change, restore and the tables identical again for
// both families; the channel order and the alternative SFR mapping of the
// DAL-15.38 variants; the meter's reset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliParse.h"
#include "DriverCommands.h"
#include "QvMComPort.h"
#include "QvmCalibrationFile.h"
#include "SimLine.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The four simulated instrument addresses. kDalAlt reports a different device number from kDal
// (1540003 against 1538001), and the refused-restore check below depends on that difference.
constexpr std::uint8_t kDal = 1, kDalSwapped = 2, kDalAlt = 3, kZor = 5;

// Each test gets a fresh simulator holding three DAL-15.38 variants and one ZOR-360 meter. They
// all sit on one line, linked as COM 8 and served to both masters through one port.
class DriverSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so separate test processes keep apart. It is
    // removed first in case an earlier run left files behind.
    Dir = fs::temp_directory_path() / ("driver-sim-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    ::setenv("XDG_CONFIG_HOME", Dir.c_str(), 1);
    // Each AddDevice call sets which simulated variant answers at that address; the names pair
    // with the constants above.
    ASSERT_TRUE(Sim.AddDevice(kDal, "dal1538"));
    ASSERT_TRUE(Sim.AddDevice(kDalSwapped, "dal1538sw"));
    ASSERT_TRUE(Sim.AddDevice(kDalAlt, "dal1538alt"));
    ASSERT_TRUE(Sim.AddDevice(kZor, "zor360"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start()) << Sim.LastError();
    // The simulator is reachable as COM 8, so the port below must be given the same number before
    // Open.
    ASSERT_TRUE(Sim.LinkAsCom(8)) << Sim.LastError();
    Port.SetComPort(8);
    Port.SetBaudRate(57600);
    ASSERT_TRUE(Port.Open());
    // Both masters are bound to the same opened port with identical timing, so a test can switch
    // family without reopening anything.
    for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&Dal), static_cast<TqvmCustomProtocol*>(&Zor)}) {
      m->SetComPort(&Port);
      m->SetPacketTimeout(200);
      m->SetByteTimeout(100);
      m->SetRepeatCount(2);
    }
  }
  // The port is closed before the simulator stops, and then the directory with any backups is
  // removed.
  void TearDown() override {
    Port.Close();
    Sim.Stop();
    fs::remove_all(Dir);
  }

  // One command line as modbus-test-cli would run it (the options it honours
  // here: --write, --signature, --alt-map, --force).
  TCommandOutcome Run(std::uint8_t addr, const std::vector<std::string>& args) {
    // The "." separator means decimal points. Arguments are parsed exactly as the CLI parses them,
    // so a bad argument list throws TUsageError out of the test.
    const TCliArgs a = ParseCliArgs(args, ".");
    TDriverRun run;
    run.Command = a.Driver;
    run.NetAddr = addr;
    run.Force = a.Force;
    // Only restore loads a backup. A file that fails to load leaves Restore empty and records a
    // failure without stopping the test, since EXPECT_TRUE lets it continue.
    if (a.Driver.Action == TDriverAction::Restore) {
      std::string error;
      run.Restore = QvmCalibrationFile::Load(a.Driver.File, &error);
      EXPECT_TRUE(run.Restore) << error;
    }
    const bool zor = a.Driver.Family == TCalibrationFamily::Zor;
    TqvmCustomProtocol& master = zor ? static_cast<TqvmCustomProtocol&>(Zor) : Dal;
    // Write permission and the alternative mapping are set again on every run because the masters
    // outlive a single Run. Without this, a --write or --alt-map from one command would carry into
    // the next read.
    master.SetEWrite(a.Write);
    if (a.Signature) {
      // The signature goes to both masters, whichever family the command is for.
      Dal.SetSignature(*a.Signature);
      Zor.SetSignature(*a.Signature);
    }
    if (a.Write) master.SetEWrite(true);
    Dal.SetAltRegMapping(a.AltRegMapping);
    return zor ? RunZorCommand(Zor, run) : RunDalCommand(Dal, run);
  }

  // Builds a backup path inside the per-test directory.
  std::string File(const char* name) const { return (Dir / name).string(); }

  fs::path Dir;
  TSimLine Sim;
  TqvmComPort Port;
  TqvmDal1538 Dal;
  TqvmZor360 Zor;
};

// The table is read, backed up and changed by two writes; restoring must then give back exactly
// the lines and JSON read before.
TEST_F(DriverSim, DalBackupChangeRestore) {
  const TCommandOutcome before = Run(kDal, {"dal", "table", "all"});
  ASSERT_TRUE(before.Ok) << before.Message;
  const TCommandOutcome backup = Run(kDal, {"dal", "backup", File("dal.json")});
  ASSERT_TRUE(backup.Ok) << backup.Message;
  // Lines[0] is the status line, so Lines[1] is the first line the backup prints.
  EXPECT_EQ(backup.Lines[1], "Device number = 1538001");

  ASSERT_TRUE(Run(kDal, {"dal", "k", "2", "5", "0.75", "--write"}).Ok);
  ASSERT_TRUE(Run(kDal, {"dal", "k", "1", "0", "-12", "--write"}).Ok);
  // "k 2 5" lands as a float at register 197, and "k 1 0" as a single word at 370. -12 in 16-bit
  // two's complement is 0x10000 - 12 = 0xFFF4.
  EXPECT_EQ(Sim.Modbus(kDal)->Float(197), 0.75f);
  EXPECT_EQ(Sim.Modbus(kDal)->ReadWord(370), 0xFFF4);
  const TCommandOutcome changed = Run(kDal, {"dal", "table", "all"});
  EXPECT_NE(changed.Lines, before.Lines);

  const TCommandOutcome restore = Run(kDal, {"dal", "restore", File("dal.json"), "--write"});
  EXPECT_TRUE(restore.Ok) << restore.Message << ::testing::PrintToString(restore.Lines);
  const TCommandOutcome after = Run(kDal, {"dal", "table", "all"});
  EXPECT_EQ(after.Lines, before.Lines);
  EXPECT_EQ(after.Json, before.Json);

  // The backup of one instrument is refused on another unless forced.
  const TCommandOutcome other = Run(kDalAlt, {"dal", "restore", File("dal.json"), "--write"});
  // A device-number mismatch is reported with qvmErrBadCount. The message names both numbers and
  // the --force option.
  EXPECT_EQ(other.ErrorCode, qvmErrBadCount);
  EXPECT_EQ(other.Message,
            "the backup is of device 1538001, the instrument is device 1540003; nothing was written (--force "
            "restores it anyway)");
}

// This also checks that the table checksum stays valid after a write, and that a signature alone
// lets a write through.
TEST_F(DriverSim, ZorBackupChangeRestore) {
  const TCommandOutcome before = Run(kZor, {"zor", "table", "all"});
  ASSERT_TRUE(before.Ok) << before.Message;
  EXPECT_NE(before.Lines.back().find(", valid"), std::string::npos) << before.Lines.back();
  ASSERT_TRUE(Run(kZor, {"zor", "backup", File("zor.json")}).Ok);

  // There is no --write here: the signature by itself allows the write, and it is then stored as a
  // record.
  const TCommandOutcome write = Run(kZor, {"zor", "obr", "2", "9", "1.25", "--signature", "SVC12345"});
  ASSERT_TRUE(write.Ok) << write.Message << ::testing::PrintToString(write.Lines);
  EXPECT_EQ(write.Lines.back(), "Signature record written");
  // The record is the eight signature characters at configuration address 2016.
  const auto record = Sim.Meter(kZor)->Read(TSimMeterArea::Cfg, 2016, 8);
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(record->begin(), record->end()), "SVC12345");
  const TCommandOutcome changed = Run(kZor, {"zor", "table", "2"});
  // Lines[11] is index 9 of channel 2: one status line, one header, then rows 0 to 9.
  EXPECT_NE(changed.Lines[11].find("1.25"), std::string::npos) << changed.Lines[11];
  EXPECT_NE(changed.Lines.back().find(", valid"), std::string::npos);

  const TCommandOutcome restore = Run(kZor, {"zor", "restore", File("zor.json"), "--write"});
  EXPECT_TRUE(restore.Ok) << restore.Message << ::testing::PrintToString(restore.Lines);
  const TCommandOutcome after = Run(kZor, {"zor", "table", "all"});
  EXPECT_EQ(after.Lines, before.Lines);
}

TEST_F(DriverSim, ChannelOrderAndAlternativeMapping) {
  struct TCase {
    std::uint8_t Addr;
    std::vector<std::string> Args;
    std::string Register;
  };
  const TCase cases[] = {
      {kDal, {"dal", "sfr", "1"}, "Register = 107"},
      {kDal, {"dal", "sfr", "2"}, "Register = 105"},
      {kDalSwapped, {"dal", "sfr", "1"}, "Register = 105"},
      {kDalSwapped, {"dal", "sfr", "2"}, "Register = 107"},
      {kDalAlt, {"dal", "sfr", "1", "--alt-map"}, "Register = 97"},
      {kDalAlt, {"dal", "sfr", "2", "--alt-map"}, "Register = 107"},
  };
  // Each instrument's channel 1 has the larger SFR; the driver finds it
  // whatever the instrument's own order.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args) + " at " + std::to_string(c.Addr));
    const TCommandOutcome o = Run(c.Addr, c.Args);
    ASSERT_TRUE(o.Ok) << o.Message;
    EXPECT_EQ(o.Lines.back(), c.Register);
  }
  // Returns the value that sfr reports in its first JSON member, so channels can be compared as
  // numbers.
  auto sfr = [&](std::uint8_t addr, const char* ch, bool alt) {
    std::vector<std::string> args = {"dal", "sfr", ch};
    if (alt) args.push_back("--alt-map");
    const TCommandOutcome o = Run(addr, args);
    return std::stof(o.Json.at(0).second);
  };
  for (std::uint8_t addr : {kDal, kDalSwapped}) EXPECT_GT(sfr(addr, "1", false), sfr(addr, "2", false));
  EXPECT_GT(sfr(kDalAlt, "1", true), sfr(kDalAlt, "2", true));
  // Without the alternative mapping the variant's channel 1 is read from the
  // wrong register.
  EXPECT_NE(sfr(kDalAlt, "1", false), sfr(kDalAlt, "1", true));
}

// fast-reset puts K 1 4 back to 0.005 and reset puts Obr 2 7 back to 0.04. Both are read straight
// from the meter afterwards.
TEST_F(DriverSim, ZorResetAndFastReset) {
  ASSERT_TRUE(Run(kZor, {"zor", "k", "1", "4", "3.5", "--write"}).Ok);
  const TCommandOutcome fast = Run(kZor, {"zor", "fast-reset", "--write"});
  ASSERT_TRUE(fast.Ok) << fast.Message;
  float v = 0;
  ASSERT_TRUE(Zor.ClbReadK(1, 4, v));
  EXPECT_EQ(v, 0.005f);

  ASSERT_TRUE(Run(kZor, {"zor", "obr", "2", "7", "9", "--write"}).Ok);
  const TCommandOutcome reset = Run(kZor, {"zor", "reset", "--write"});
  EXPECT_TRUE(reset.Ok) << reset.Message << ::testing::PrintToString(reset.Lines);
  ASSERT_TRUE(Zor.ClbReadObr(2, 7, v));
  EXPECT_EQ(v, 0.04f);
}

}  // namespace

// The calibration commands of modbus-test-cli: their arguments, and what each
// one does and prints on a scripted line with a small DAL instrument or meter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "CliParse.h"
#include "CliUsageCheck.h"
#include "DriverCommands.h"
#include "QvmCalibrationFile.h"
#include "TestInstruments.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

using namespace QvmTestInstruments;
using Lines = std::vector<std::string>;
using QvmCoefficients::TTable;

// --- arguments -----------------------------------------------------------------

TEST(DriverCliArgs, BadUsageIsRefusedWithTheReason) {
  struct TCase {
    std::vector<std::string> Args;
    const char* ErrHas;
  };
  // Each fragment only has to appear somewhere in the TUsageError text. On DAL, index 0 holds a
  // whole 16-bit number, so 12.9, 32768 and -32769 are refused there. The zor k case with index 0
  // and the DAL case with index 3 accept 12.9, and 1e39 is above the largest single-precision
  // value.
  const TCase cases[] = {
      {{"dal"}, "dal: missing arguments; usage: dal number|version|"},
      {{"zor"}, "zor: missing arguments; usage: zor number|g CH|"},
      {{"dal", "frob"}, "dal: unknown action 'frob'"},
      {{"zor", "version"}, "zor: unknown action 'version'"},
      {{"zor", "gmax", "1"}, "zor: unknown action 'gmax'"},
      {{"dal", "fast-reset"}, "dal: unknown action 'fast-reset'"},
      {{"dal", "number", "1"}, "dal number: too many arguments"},
      {{"dal", "g"}, "dal g: missing arguments; usage: dal g CH"},
      {{"dal", "g", "0"}, "CH: 0 is out of range (1..2)"},
      {{"zor", "sfr", "3"}, "CH: 3 is out of range (1..2)"},
      {{"dal", "k", "1"}, "dal k: missing arguments; usage: dal k CH IDX [VALUE]"},
      {{"dal", "k", "1", "2", "3", "4"}, "dal k: too many arguments"},
      {{"dal", "k", "1", "10"}, "IDX: 10 is out of range (0..9)"},
      {{"zor", "obr", "2", "x"}, "IDX: 'x' is not a number"},
      {{"dal", "k", "1", "2", "abc", "--write"}, "VALUE: 'abc' is not a number within single precision"},
      {{"zor", "k", "1", "2", "1e39", "--write"}, "VALUE: '1e39' is not a number within single precision"},
      {{"zor", "k", "1", "2", "nan", "--write"}, "VALUE: 'nan' is not a number"},
      {{"dal", "k", "1", "0", "12.9", "--write"},
       "VALUE: 12.9 cannot be kept: index 0 holds a whole number from -32768 to 32767"},
      {{"dal", "obr", "2", "0", "32768", "--write"}, "VALUE: 32768 cannot be kept"},
      {{"dal", "k", "1", "0", "-32769", "--write"}, "VALUE: -32769 cannot be kept"},
      {{"dal", "table"}, "dal table: missing arguments; usage: dal table CH|all"},
      {{"dal", "table", "both"}, "CH: 'both' is not a number"},
      {{"zor", "backup"}, "zor backup: missing arguments; usage: zor backup FILE"},
      {{"zor", "backup", ""}, "zor backup: empty file name"},
      // Options of other commands.
      {{"id", "--signature", "ABCD1234"}, "--signature is for the dal and zor commands"},
      {{"meter", "id", "--alt-map"}, "--alt-map is for the dal commands"},
      {{"zor", "number", "--alt-map"}, "--alt-map is for the dal commands"},
      {{"dal", "backup", "f.json", "--force"}, "--force is for dal restore and zor restore"},
      {{"dal", "number", "--signature"}, "--signature: missing value"},
  };
  // ExpectUsageError also fails a case whose arguments are accepted.
  for (const auto& c : cases) ExpectUsageError(c.Args, c.ErrHas);
}

TEST(DriverCliArgs, Accepted) {
  struct TCase {
    std::vector<std::string> Args;
    TCalibrationFamily Family;
    TDriverAction Action;
    std::uint8_t Channel;
    TTable Table;
    std::uint8_t Index;
    std::optional<float> Value;
    const char* Text;
  };
  const auto Dal = TCalibrationFamily::Dal;
  const auto Zor = TCalibrationFamily::Zor;
  // Actions that take no channel, table or index show the defaults: channel 1, table K, index 0.
  // "table all" is channel 0.
  const TCase cases[] = {
      {{"dal", "number"}, Dal, TDriverAction::Number, 1, TTable::K, 0, {}, "dal number"},
      {{"zor", "number"}, Zor, TDriverAction::Number, 1, TTable::K, 0, {}, "zor number"},
      {{"dal", "version"}, Dal, TDriverAction::Version, 1, TTable::K, 0, {}, "dal version"},
      {{"dal", "gmax", "2"}, Dal, TDriverAction::Gmax, 2, TTable::K, 0, {}, "dal gmax"},
      {{"zor", "sfr", "2"}, Zor, TDriverAction::Sfr, 2, TTable::K, 0, {}, "zor sfr"},
      {{"dal", "obr", "2", "9"}, Dal, TDriverAction::Coefficient, 2, TTable::Obr, 9, {}, "dal obr"},
      {{"dal", "k", "2", "0", "-1", "--write"}, Dal, TDriverAction::Coefficient, 2, TTable::K, 0, -1.0f, "dal k"},
      {{"dal", "k", "1", "0", "-32768", "--write"}, Dal, TDriverAction::Coefficient, 1, TTable::K, 0, -32768.0f,
       "dal k"},
      {{"dal", "k", "1", "3", "12.9", "--signature", "ABCD1234"}, Dal, TDriverAction::Coefficient, 1, TTable::K, 3,
       12.9f, "dal k"},
      {{"zor", "k", "1", "0", "12.9", "--write"}, Zor, TDriverAction::Coefficient, 1, TTable::K, 0, 12.9f, "zor k"},
      {{"zor", "obr", "1", "2", "1e-3", "--write"}, Zor, TDriverAction::Coefficient, 1, TTable::Obr, 2, 0.001f,
       "zor obr"},
      {{"zor", "fast-reset", "--write"}, Zor, TDriverAction::FastReset, 1, TTable::K, 0, {}, "zor fast-reset"},
      {{"zor", "reset-dev", "--write"}, Zor, TDriverAction::ResetDev, 1, TTable::K, 0, {}, "zor reset-dev"},
      {{"dal", "reset", "--write", "--alt-map"}, Dal, TDriverAction::Reset, 1, TTable::K, 0, {}, "dal reset"},
      {{"dal", "table", "all"}, Dal, TDriverAction::Table, 0, TTable::K, 0, {}, "dal table"},
      {{"zor", "table", "2"}, Zor, TDriverAction::Table, 2, TTable::K, 0, {}, "zor table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TCliArgs a = ParseCliArgs(c.Args, ".");
    EXPECT_EQ(a.Command, TCliCommand::Driver);
    EXPECT_EQ(a.CommandText, c.Text);
    EXPECT_EQ(a.Driver.Family, c.Family);
    EXPECT_EQ(a.Driver.Action, c.Action);
    EXPECT_EQ(a.Driver.Channel, c.Channel);
    // Table and index are compared only for coefficient actions, because only those take them from
    // the arguments.
    if (c.Action == TDriverAction::Coefficient) {
      EXPECT_EQ(a.Driver.Table, c.Table);
      EXPECT_EQ(a.Driver.Index, c.Index);
    }
    // Value is compared in every case, so a command without a value must leave it empty.
    EXPECT_EQ(a.Driver.Value, c.Value);
  }
  // Files, the force, the signature and the meter's seven attempts.
  TCliArgs a = ParseCliArgs({"zor", "restore", "b.json", "--force", "--signature", "ABCD1234"}, ".");
  EXPECT_EQ(a.Driver.File, "b.json");
  EXPECT_TRUE(a.Force);
  EXPECT_EQ(a.Signature, std::optional<std::string>("ABCD1234"));
  // zor commands get seven attempts by default and dal commands three; --repeat overrides either.
  EXPECT_EQ(a.Repeat, 7);
  EXPECT_EQ(ParseCliArgs({"dal", "number"}, ".").Repeat, 3);
  EXPECT_EQ(ParseCliArgs({"zor", "number", "--repeat", "2"}, ".").Repeat, 2);
  // A locale's separator is taken too.
  EXPECT_EQ(ParseCliArgs({"zor", "k", "1", "2", "0,5", "--write"}, ",").Driver.Value, 0.5f);
}

// Checks whether the arguments allow writing. A write command without permission is flagged as
// held back, while a read never is.
TEST(DriverCliArgs, WritePermission) {
  struct TCase {
    std::vector<std::string> Options;
    bool Allowed;
  };
  // --write allows writing in every case. The signatures ABCD1234 and 0000ABCD allow it alone;
  // ABCD0000, the four-character ABCD and the eleven-character ABCD0000XYZ do not.
  const TCase cases[] = {
      {{}, false},
      {{"--write"}, true},
      {{"--signature", "ABCD1234"}, true},
      {{"--signature", "ABCD0000"}, false},
      {{"--signature", "ABCD0000", "--write"}, true},
      {{"--signature", "ABCD0000XYZ"}, false},
      {{"--signature", "0000ABCD"}, true},
      {{"--signature", "ABCD"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dal", "number"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    // CliDriverWritesAllowed decides from the parsed arguments alone, without any instrument.
    EXPECT_EQ(CliDriverWritesAllowed(ParseCliArgs(args, ".")), c.Allowed) << ::testing::PrintToString(c.Options);
    EXPECT_FALSE(ParseCliArgs(args, ".").WriteHeldBack);  // a read is never held back
    // A write is held back where writing is not allowed.
    for (std::vector<std::string> write : {std::vector<std::string>{"dal", "k", "1", "2", "0.5"},
                                           std::vector<std::string>{"zor", "reset"}}) {
      write.insert(write.end(), c.Options.begin(), c.Options.end());
      // A DAL coefficient write and a ZOR reset are held back exactly when permission is missing.
      EXPECT_EQ(ParseCliArgs(write, ".").WriteHeldBack, !c.Allowed) << ::testing::PrintToString(write);
    }
  }
}

// --- the commands on a scripted DAL instrument ----------------------------------------

class DalCommandsTest : public ::testing::Test, protected TScriptedModbusLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(dal, port.get());
    dal.SetRepeatCount(1);
    // Contents of the small instrument: device number 123456 as a 32-bit value at 315, and version
    // word 0x0207 at 318, printed as 02.07. G1 and G2 are floats at 0 and 2, Gmax1 is a float at
    // 299, and the two SFR values are at 105 and 107.
    bank.SetU32(315, 123456);
    bank.Regs[318] = 0x0207;
    bank.SetFloat(0, 1.5f);
    bank.SetFloat(2, 2.5f);
    bank.SetFloat(299, 10.0f);
    bank.SetFloat(301, 20.0f);
    // 0xFFFFFFFE read as a signed 32-bit value is -2, which is how SFR2 prints.
    bank.SetU32(105, 0xFFFFFFFE);  // -2
    bank.SetU32(107, 7);
    // Every later request is answered from bank, so a test changes the instrument simply by
    // editing bank's registers.
    std::lock_guard l(st->Mutex);
    st->Responder = [this](const Bytes& req) { return bank.Answer(req); };
  }
  // The restore calibration is passed in directly, so tests can use a hand-made one without a
  // file. Write permission is only ever switched on here, so after one --write the later commands
  // of that test can also write.
  TCommandOutcome Run(const std::vector<std::string>& args, std::optional<TCalibration> restore = {}) {
    const TCliArgs a = ParseCliArgs(args, ".");
    if (a.Write) dal.SetEWrite(true);
    dal.SetAltRegMapping(a.AltRegMapping);
    TDriverRun run;
    run.Command = a.Driver;
    run.Force = a.Force;
    run.Restore = std::move(restore);
    return RunDalCommand(dal, run);
  }
  TqvmDal1538 dal;
  TRegisterBank bank;
};

// "k 1 0" reads 0 because nothing was put at register 370, where K 0 of channel 1 lives.
TEST_F(DalCommandsTest, ReadingCommands) {
  struct TCase {
    std::vector<std::string> Args;
    Lines Out;
    std::vector<std::pair<std::string, std::string>> Json;
  };
  const TCase cases[] = {
      {{"dal", "number"}, {"OK", "Device number = 123456", "Channels swapped = no"},
       {{"device_number", "\"123456\""}, {"channels_swapped", "false"}}},
      {{"dal", "version"}, {"OK", "Software version = 02.07"}, {{"version", "\"02.07\""}}},
      {{"dal", "g", "2"}, {"OK", "G2 = 2.5"}, {{"value", "2.5"}}},
      {{"dal", "gmax", "1"}, {"OK", "Gmax1 = 10"}, {{"value", "10"}}},
      {{"dal", "sfr", "1"}, {"OK", "SFR1 = 7", "Register = 107"}, {{"value", "7"}, {"register", "107"}}},
      {{"dal", "sfr", "2"}, {"OK", "SFR2 = -2", "Register = 105"}, {{"value", "-2"}, {"register", "105"}}},
      {{"dal", "k", "1", "0"}, {"OK", "channel 1 K 0 = 0"}, {{"value", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    const TCommandOutcome o = Run(c.Args);
    EXPECT_TRUE(o.Ok);
    EXPECT_EQ(o.Lines, c.Out);
    EXPECT_EQ(o.Json, c.Json);
  }
  // Swapped channels: the SFR register follows.
  bank.Regs[320] = 0x0001;
  TCommandOutcome o = Run({"dal", "sfr", "1"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "SFR1 = -2", "Register = 105"}));
  o = Run({"dal", "sfr", "1", "--alt-map"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "SFR1 = 7", "Register = 107"}));
  o = Run({"dal", "number"});
  EXPECT_EQ(o.Lines.back(), "Channels swapped = yes");
}

TEST_F(DalCommandsTest, FailuresGiveTheCode) {
  // Register 318 is never answered, so version times out; ErrCode=2 is qvmErrTimeout.
  bank.Silent = {318};
  TCommandOutcome o = Run({"dal", "version"});
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, qvmErrTimeout);
  EXPECT_EQ(o.Lines, (Lines{"Failed", "ErrCode=2"}));
  TDriverRun run;
  run.Command = ParseCliArgs({"dal", "number"}, ".").Driver;
  // Address 128 is refused with qvmErrBadCount before any request goes out, as the empty Sent()
  // shows.
  run.NetAddr = 128;
  ClearSent();
  o = RunDalCommand(dal, run);
  EXPECT_EQ(o.ErrorCode, qvmErrBadCount);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DalCommandsTest, WriteOneCoefficient) {
  // K 0 of channel 2 is a whole word at 290: -3 becomes 0x10000 - 3 = 0xFFFD. Obr 5 of channel 1
  // is a float at 362. Reading it back prints "=" where a write prints ":=".
  TCommandOutcome o = Run({"dal", "k", "2", "0", "-3", "--write"});
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.Lines, (Lines{"OK", "channel 2 K 0 := -3"}));
  EXPECT_EQ(bank.Regs[290], 0xFFFD);
  o = Run({"dal", "obr", "1", "5", "0.25", "--write"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "channel 1 Obr 5 := 0.25"}));
  EXPECT_EQ(bank.GetFloat(362), 0.25f);
  o = Run({"dal", "obr", "1", "5"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "channel 1 Obr 5 = 0.25"}));
}

TEST_F(DalCommandsTest, TableOfOneChannelOrBoth) {
  // K indexes 1 to 9 of channel 1 are given their own index as the value. 0xFFFF at 370 makes
  // index 0 read -1, and row 0 shows -1 for both K and Obr.
  for (std::uint8_t i = 1; i < 10; ++i) bank.SetFloat(TqvmDal1538::kCoefRegisters[0][0][i], static_cast<float>(i));
  bank.Regs[370] = 0xFFFF;
  TCommandOutcome o = Run({"dal", "table", "1"});
  ASSERT_TRUE(o.Ok);
  // One channel gives the status line, a header and ten rows, which is 12 lines. Both channels
  // give 1 + 2 × 11 = 23.
  ASSERT_EQ(o.Lines.size(), 12u);
  EXPECT_EQ(o.Lines[1], "Channel 1:  index  K  Obr");
  EXPECT_EQ(o.Lines[2], "  0  -1  -1");
  EXPECT_EQ(o.Lines[4], "  2  2  0");
  ASSERT_EQ(o.Json.size(), 1u);
  EXPECT_EQ(o.Json[0].first, "channels");
  EXPECT_EQ(o.Json[0].second, "[{\"channel\":1,\"K\":[-1,1,2,3,4,5,6,7,8,9],\"Obr\":[-1,1,0,0,0,0,0,0,0,0]}]");
  o = Run({"dal", "table", "all"});
  EXPECT_EQ(o.Lines.size(), 23u);
}

TEST_F(DalCommandsTest, ResetWritesAndChecksTheFactoryValues) {
  TCommandOutcome o = Run({"dal", "reset", "--write"});
  EXPECT_TRUE(o.Ok) << ::testing::PrintToString(o.Lines);
  // One reset makes 18 register writes; the float at 352 then holds 0.001.
  EXPECT_EQ(bank.Writes.size(), 18u);
  EXPECT_EQ(bank.GetFloat(352), 0.001f);
  // A register that does not keep what is written shows in the check.
  bank = {};
  bank.Silent = {};
  TRegisterBank* b = &bank;
  {
    std::lock_guard l(st->Mutex);
    st->Responder = [b](const Bytes& req) {
      auto r = b->Answer(req);
      b->Regs[354] = 0;  // Obr 9 of channel 1 forgets
      b->Regs[355] = 0;
      return r;
    };
  }
  o = Run({"dal", "reset", "--write", "--alt-map"});
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, kExitCalibrationDiffers);
  EXPECT_EQ(bank.Writes.size(), 36u);
  EXPECT_EQ(o.Message, "1 value(s) differ from the factory values after the reset");
  // Each differing value is listed with its factory and read-back values, and the message gives
  // how many there are.
  EXPECT_EQ(o.Lines.back(), "channel 1 Obr 9: factory 0.5, instrument 0");
}

// --- backup and restore --------------------------------------------------------------

std::string TempFile(const std::string& name) {
  // The directory is per process and is created on every call; each test that uses it removes it
  // afterwards.
  const auto dir = std::filesystem::temp_directory_path() / ("qvm-driver-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST_F(DalCommandsTest, BackupChangeRestore) {
  // The values are eighths, which single precision holds exactly, so read-back compares exactly.
  // For example, t=1, ch=1, i=9 gives 119/8 = 14.875.
  for (std::uint8_t t = 0; t < 2; ++t)
    for (std::uint8_t ch = 0; ch < 2; ++ch)
      for (std::uint8_t i = 1; i < 10; ++i)
        bank.SetFloat(TqvmDal1538::kCoefRegisters[t][ch][i], static_cast<float>(100 * t + 10 * ch + i) / 8.0f);
  // 0xFFF0 is -16 as a signed word, which is why the file's K[0] of channel 1 is -16. 0x0010 gives
  // 16 for channel 2.
  bank.Regs[370] = 0xFFF0;
  bank.Regs[290] = 0x0010;
  const std::string file = TempFile("dal.json");
  TCommandOutcome o = Run({"dal", "backup", file});
  ASSERT_TRUE(o.Ok) << ::testing::PrintToString(o.Lines);
  EXPECT_EQ(o.Lines.back(), "Saved to " + file);
  std::string error;
  const auto saved = QvmCalibrationFile::Load(file, &error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(saved->DeviceNumber, "123456");
  EXPECT_EQ(saved->Channels[0]->K[0], -16.0f);
  // The snapshot holds every register, so the restore must put back all of them, not only the two
  // that change.
  const auto before = bank.Regs;

  // Change two values, restore, and the registers are as before.
  ASSERT_TRUE(Run({"dal", "k", "1", "3", "99", "--write"}).Ok);
  ASSERT_TRUE(Run({"dal", "k", "2", "0", "5", "--write"}).Ok);
  ASSERT_NE(bank.Regs, before);
  o = Run({"dal", "restore", file, "--write"}, saved);
  EXPECT_TRUE(o.Ok) << ::testing::PrintToString(o.Lines);
  EXPECT_EQ(o.Lines.back(), "Restored from " + file + " and read back: identical");
  EXPECT_EQ(bank.Regs, before);

  // Another device number: refused before any write, unless forced.
  bank.SetU32(315, 654321);
  bank.Writes.clear();
  o = Run({"dal", "restore", file, "--write"}, saved);
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, qvmErrBadCount);
  EXPECT_EQ(o.Message,
            "the backup is of device 123456, the instrument is device 654321; nothing was written (--force restores "
            "it anyway)");
  EXPECT_TRUE(bank.Writes.empty());
  o = Run({"dal", "restore", file, "--write", "--force"}, saved);
  EXPECT_TRUE(o.Ok);
  // A forced restore writes all 36 registers.
  EXPECT_EQ(bank.Writes.size(), 36u);
  // Removes the whole per-process directory, not just the file.
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

TEST_F(DalCommandsTest, RestoreReportsWhatDiffersAfterReadingBack) {
  // Every K and Obr of both channels is 1.0. The device number matches the bank's 123456, so the
  // restore is not refused.
  TCalibration c;
  c.Family = TCalibrationFamily::Dal;
  c.DeviceNumber = "123456";
  for (auto& ch : c.Channels) {
    TChannelCalibration t;
    t.K.fill(1.0f);
    t.Obr.fill(1.0f);
    ch = t;
  }
  TRegisterBank* b = &bank;
  {
    std::lock_guard l(st->Mutex);
    st->Responder = [b](const Bytes& req) {
      auto r = b->Answer(req);
      // After each answer the high word at 201 becomes 0x4000. The low word of 1.0f is zero, so
      // the float reads back as 2.0.
      b->Regs[201] = 0x4000;  // K 3 of channel 2 keeps its own idea
      return r;
    };
  }
  // "x.json" is only a name for the messages; the calibration comes from c.
  const TCommandOutcome o = Run({"dal", "restore", "x.json", "--write"}, c);
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, kExitCalibrationDiffers);
  EXPECT_EQ(o.Message, "1 value(s) read back differ from the backup");
  EXPECT_EQ(o.Lines.back(), "channel 2 K 3: file 1, instrument 2");
  ASSERT_FALSE(o.Json.empty());
  EXPECT_EQ(o.Json[0].second,
            "[{\"channel\":2,\"table\":\"K\",\"index\":3,\"expected\":1,\"actual\":2}]");
}

TEST_F(DalCommandsTest, BackupThatCannotBeWritten) {
  const TCommandOutcome o = Run({"dal", "backup", "/nonexistent-dir/x.json"});
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, kExitBackupFile);
  // The backup is written to the name plus ".tmp" first, and the message names that temporary
  // path.
  EXPECT_NE(o.Message.find("cannot write /nonexistent-dir/x.json.tmp"), std::string::npos) << o.Message;
}

// --- the commands on a scripted meter ------------------------------------------------

class ZorCommandsTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    AttachToLine(zor, port.get());
    zor.SetRepeatCount(1);
    const Bytes number = {0x00, 0x01, 0xE2, 0x40};
    // Configuration bytes 338 to 341 hold the device number that the number command prints.
    std::copy(number.begin(), number.end(), meter.Memory.begin() + 338);
    // 36 floats start at 1504, four bytes apart, and value k is k/4.
    for (int k = 0; k < 36; ++k) meter.SetValue(static_cast<std::uint16_t>(1504 + 4 * k), static_cast<float>(k) / 4.0f);
    auto t = meter.Table();
    // The table is 36 × 4 = 144 bytes long. The checksum follows it, high byte at 144 and low byte
    // at 145.
    const std::uint16_t sum = HandChecksum(t);
    t[144] = static_cast<std::uint8_t>(sum >> 8);
    t[145] = static_cast<std::uint8_t>(sum);
    meter.SetTable(t);
    std::lock_guard l(st->Mutex);
    st->Responder = [this](const Bytes& req) { return meter.Answer(req); };
  }
  TCommandOutcome Run(const std::vector<std::string>& args, std::optional<TCalibration> restore = {}) {
    const TCliArgs a = ParseCliArgs(args, ".");
    // The signature is set only when given, and write permission is only ever switched on.
    if (a.Signature) zor.SetSignature(*a.Signature);
    if (a.Write) zor.SetEWrite(true);
    TDriverRun run;
    run.Command = a.Driver;
    run.Force = a.Force;
    run.Restore = std::move(restore);
    return RunZorCommand(zor, run);
  }
  TqvmZor360 zor;
  TMeter meter;
};

TEST_F(ZorCommandsTest, NumberTableAndChecksum) {
  TCommandOutcome o = Run({"zor", "number"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "Device number = 123456"}));
  ClearSent();
  o = Run({"zor", "table", "2"});
  ASSERT_TRUE(o.Ok);
  // A single request reads the whole table, checksum included.
  EXPECT_EQ(Sent().size(), 1u);  // one read of the whole table
  // With value k equal to k/4, value 18 gives 4.5. Offsets 40 and 8 after byte 72 are values 28
  // and 20, which give 7 and 5.
  EXPECT_EQ(o.Lines[1], "Channel 2:  index  K  Obr");
  EXPECT_EQ(o.Lines[2], "  0  4.5  4.5");  // value 18 of the table
  EXPECT_EQ(o.Lines[4], "  2  7  5");      // K 2 at block offset 40, Obr 2 at 8
  EXPECT_NE(o.Lines.back().find(", valid"), std::string::npos) << o.Lines.back();
  // Flipping one bit of the checksum's high byte makes the table NOT VALID. The command still
  // succeeds and reports ok false in its second JSON member.
  meter.Memory[1504 + 144] ^= 0x01;
  o = Run({"zor", "table", "all"});
  EXPECT_TRUE(o.Ok);
  EXPECT_NE(o.Lines.back().find("NOT VALID"), std::string::npos) << o.Lines.back();
  ASSERT_EQ(o.Json.size(), 2u);
  EXPECT_EQ(o.Json[1].first, "checksum");
  EXPECT_NE(o.Json[1].second.find("\"ok\":false"), std::string::npos);
}

TEST_F(ZorCommandsTest, WriteWithSignatureWritesTheRecordOnce) {
  ClearSent();
  // A signature is given with no --write.
  TCommandOutcome o = Run({"zor", "k", "1", "3", "2.5", "--signature", "ABCD1234"});
  EXPECT_TRUE(o.Ok);
  // The memory is unlocked first.
  ASSERT_FALSE(Sent().empty());
  // The first frame is 0x0FF1 with no data, the same request that "meter unlock" sends.
  EXPECT_EQ(Sent().front(), ZetRequest(0x0FF1, {}));
  EXPECT_EQ(meter.Commands.front(), 0x0FF1);
  EXPECT_EQ(o.Lines, (Lines{"OK", "channel 1 K 3 := 2.5", "Signature record written"}));
  // K 3 of channel 1 is at 1548 = 1504 + 44.
  EXPECT_EQ(meter.Value(1548), 2.5f);
  // The signature record is the last write, at 2016.
  EXPECT_EQ(meter.Writes.back().Address, 2016);
}

TEST_F(ZorCommandsTest, UnlockFailureStopsAWrite) {
  // The first command goes unanswered and the write stops there, before any read or write.
  meter.SilentCommands = 1;
  const TCommandOutcome o = Run({"zor", "k", "1", "3", "2.5", "--write"});
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, qvmErrTimeout);
  EXPECT_TRUE(meter.Writes.empty());
  EXPECT_EQ(meter.ReadCount, 0);
}

TEST_F(ZorCommandsTest, ResetCommands) {
  meter.CommandAnswers[0x7777] = 1;
  TCommandOutcome o = Run({"zor", "fast-reset", "--write"});
  EXPECT_EQ(o.Lines, (Lines{"OK", "Answer = 1"}));
  meter.SilentCommands = 2;
  o = Run({"zor", "reset-dev", "--write"});
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, qvmErrTimeout);
  EXPECT_EQ(meter.Commands.size(), 3u);  // once, then twice for the silent one
}

TEST_F(ZorCommandsTest, BackupChangeRestore) {
  const std::string file = TempFile("zor.json");
  TCommandOutcome o = Run({"zor", "backup", file});
  ASSERT_TRUE(o.Ok) << ::testing::PrintToString(o.Lines);
  std::string error;
  const auto saved = QvmCalibrationFile::Load(file, &error);
  ASSERT_TRUE(saved) << error;
  const auto before = meter.Table();
  ASSERT_TRUE(Run({"zor", "obr", "2", "9", "-1", "--write"}).Ok);
  ASSERT_NE(meter.Table(), before);
  meter.Writes.clear();
  o = Run({"zor", "restore", file, "--write"}, saved);
  EXPECT_TRUE(o.Ok) << ::testing::PrintToString(o.Lines);
  // The whole table is compared byte for byte, checksum included.
  EXPECT_EQ(meter.Table(), before);
  EXPECT_EQ(meter.Writes.size(), 24u);  // one table cycle a channel
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

}  // namespace

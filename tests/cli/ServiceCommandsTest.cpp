// The identification and correction commands of modbus-test-cli: their
// arguments, and what each prints, returns and writes with a simulated meter
// or Modbus instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliParse.h"
#include "CliUsageCheck.h"
#include "InstrumentIdTables.h"
#include "QvMComPort.h"
#include "QvmClock.h"
#include "ServiceCommands.h"
#include "SimLine.h"
#include "TempPortMap.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

TEST(ServiceCliArgs, BadUsageIsRefusedWithTheReason) {
  struct TCase {
    std::vector<std::string> Args;
    const char* ErrHas;
  };
  // The four correction values are named FK01, FK02, FKU1 and FKU2 in that order, so the second
  // and fourth positions are reported as FK02 and FKU2. Three values give "missing arguments", and
  // "nan" is refused as not a number.
  const TCase cases[] = {
      {{"identify", "x"}, "identify: too many arguments"},
      {{"stamp", "1"}, "stamp: too many arguments"},
      {{"correction"}, "correction: missing arguments; usage: correction read|write"},
      {{"correction", "erase"}, "correction: unknown action 'erase'"},
      {{"correction", "read", "1"}, "correction read: too many arguments"},
      {{"correction", "write", "0", "0", "1", "--write"}, "correction write: missing arguments"},
      {{"correction", "write", "0", "x", "1", "1", "--write"}, "FK02: 'x' is not a number"},
      {{"correction", "write", "0", "0", "1", "nan", "--write"}, "FKU2: 'nan' is not a number"},
      {{"stamp", "--modbus"}, "--modbus and --ext-info are for identify"},
      {{"correction", "read", "--ext-info"}, "--modbus and --ext-info are for identify"},
  };
  for (const auto& c : cases) ExpectUsageError(c.Args, c.ErrHas);
}

TEST(ServiceCliArgs, Accepted) {
  TCliArgs a = ParseCliArgs({"identify", "--modbus", "--ext-info"}, ".");
  EXPECT_EQ(a.Command, TCliCommand::Service);
  EXPECT_EQ(a.Service.Action, TServiceAction::Identify);
  EXPECT_TRUE(a.Modbus);
  EXPECT_TRUE(a.ExtInfo);
  // The repeat count depends on the protocol: 3 with --modbus, kMeterRepeatCount without it.
  EXPECT_EQ(a.Repeat, 3);  // Modbus default
  a = ParseCliArgs({"identify"}, ".");
  EXPECT_EQ(a.Repeat, kMeterRepeatCount);
  // The second argument of ParseCliArgs is the decimal separator. With "," the value "0,0125"
  // reads as 0.0125, and "-0.05" written with a point is still read.
  a = ParseCliArgs({"correction", "write", "0,0125", "-0.05", "1", "0.98", "--write"}, ",");
  EXPECT_EQ(a.Service.Action, TServiceAction::CorrectionWrite);
  EXPECT_EQ(a.CommandText, "correction write");
  EXPECT_NEAR(a.Service.Values[0], 0.0125, 1e-7);
  EXPECT_NEAR(a.Service.Values[1], -0.05, 1e-7);
  // --write is given, so the write is not held back.
  EXPECT_FALSE(a.WriteHeldBack);
  // Without --write it is held back: nothing is sent.
  EXPECT_TRUE(ParseCliArgs({"correction", "write", "0", "0", "1", "1"}, ".").WriteHeldBack);
  a = ParseCliArgs({"stamp"}, ".");
  EXPECT_EQ(a.Service.Action, TServiceAction::Stamp);
}

// A meter or Modbus instrument at 5 on a simulated line, the port open.
class ServiceCli : public ::testing::Test {
 protected:
  // Puts the instrument at address 5 on the simulator, links it as COM5 and opens that port at
  // 57600. Both protocol objects then share the port, with a 200 packet timeout, a 50 byte timeout
  // and 2 repeats, which limits how long a silent instrument takes to fail.
  void Start(const char* profile) {
    ASSERT_TRUE(sim.AddDevice(5, profile));
    sim.Freeze(true);
    ASSERT_TRUE(sim.Start()) << sim.LastError();
    ASSERT_TRUE(sim.LinkAsCom(5)) << sim.LastError();
    port.SetComPort(5);
    port.SetBaudRate(57600);
    ASSERT_TRUE(port.Open()) << port.LastOsError();
    for (TqvmCustomProtocol* p : {static_cast<TqvmCustomProtocol*>(&zor), static_cast<TqvmCustomProtocol*>(&dal)}) {
      p->SetComPort(&port);
      p->SetPacketTimeout(200);
      p->SetByteTimeout(50);
      p->SetRepeatCount(2);
    }
  }
  // Builds a service run for address 5 and hands both protocol objects to RunServiceCommand.
  // Values only matter for CorrectionWrite.
  TCommandOutcome Run(TServiceAction action, bool modbus = false, bool extInfo = false, TCorrection values = {}) {
    TServiceRun run;
    run.Command.Action = action;
    run.Command.Values = values;
    run.NetAddr = 5;
    run.Modbus = modbus;
    run.ExtInfo = extInfo;
    return RunServiceCommand(zor, dal, run);
  }
  // Reads the simulated meter's configuration area directly rather than over the port, so the
  // tests can check what a write left behind.
  Bytes Cfg(std::uint16_t at, std::size_t n) { return *sim.Meter(5)->Read(TSimMeterArea::Cfg, at, n); }

  // The port is closed before the simulator stops.
  void TearDown() override {
    port.Close();
    sim.Stop();
  }

  TTempPortMap portMap;
  TSimLine sim;
  TqvmComPort port;
  TqvmZor360 zor;
  TqvmDal1538 dal;
};

TEST_F(ServiceCli, IdentifyPrintsTheStatusPathAndFields) {
  Start("zor360s");
  const TCommandOutcome o = Run(TServiceAction::Identify);
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.ErrorCode, 0u);
  // The device number 110005 with the zor360s profile selects SpecialIdRow, and its four columns
  // appear as the type, software, version and crc lines.
  EXPECT_EQ(o.Lines, (Lines{"Данные прочитаны успешно", "path: meter-family", "family: 0",
                                "device number: 110005", std::string("type: ") + SpecialIdRow.DevType,
                                std::string("software: ") + SpecialIdRow.PoName,
                                std::string("version: ") + SpecialIdRow.PoVer, std::string("crc: ") + SpecialIdRow.Crc}));
}

TEST_F(ServiceCli, IdentifyUnknownMeterHasItsOwnCode) {
  Start("zor340");
  // Without ExtInfo a zor340 is not recognised and gets kExitUnsupported. With ExtInfo it is
  // identified through the zor340-ext path.
  TCommandOutcome o = Run(TServiceAction::Identify);
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, kExitUnsupported);
  EXPECT_EQ(o.Message, "Неизвестный тип прибора");
  o = Run(TServiceAction::Identify, false, true);
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.Lines.at(1), "path: zor340-ext");
  EXPECT_EQ(o.Lines.at(2), "device number: 340005");
}

TEST_F(ServiceCli, IdentifyOverModbus) {
  Start("tdalr");
  // Over Modbus the instrument reports variant 4, and the type line comes from row 4 of
  // ModbusIdTable.
  const TCommandOutcome o = Run(TServiceAction::Identify, true);
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.Lines.at(1), "path: modbus");
  EXPECT_EQ(o.Lines.at(2), "variant: 4");
  EXPECT_EQ(o.Lines.at(4), std::string("type: ") + ModbusIdTable[4].DevType);
}

TEST_F(ServiceCli, IdentifyWithoutAnInstrumentTimesOut) {
  Start("zor360");
  // With the instrument not answering, identification fails with code 2 and the no-connection
  // message.
  sim.Meter(5)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1});
  const TCommandOutcome o = Run(TServiceAction::Identify);
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, 2u);
  EXPECT_EQ(o.Message, "Не удалось установить связь с прибором");
}

// Asked in the other protocol, an instrument stays silent: the note names the
// option that asks it in its own.
TEST_F(ServiceCli, IdentifyInTheOtherProtocolSuggestsTheRightOne) {
  // Address 6 holds a meter and address 5 holds a Modbus instrument, so each case below asks an
  // instrument in the protocol it does not speak.
  ASSERT_TRUE(sim.AddDevice(6, "zor360"));
  Start("tdal2");
  struct Case {
    std::uint8_t Addr;
    bool Modbus;
    std::string Note;
  } cases[] = {
      {5, false, "no meter answered at address 5; a Modbus instrument? try identify --modbus"},
      {6, true, "no Modbus instrument answered at address 6; a meter? try identify without --modbus"},
  };
  // Each wrong-protocol request fails with code 2 and exactly one note, which names the option to
  // use instead.
  for (const Case& c : cases) {
    TServiceRun run;
    run.Command.Action = TServiceAction::Identify;
    run.NetAddr = c.Addr;
    run.Modbus = c.Modbus;
    const TCommandOutcome o = RunServiceCommand(zor, dal, run);
    EXPECT_EQ(o.ErrorCode, 2u) << c.Note;
    EXPECT_EQ(o.Notes, Lines{c.Note});
  }
  // Each asked in its own protocol: no note.
  EXPECT_TRUE(Run(TServiceAction::Identify, true).Notes.empty());
}

TEST_F(ServiceCli, CorrectionWriteClampsReportsAndStamps) {
  Start("dal33b");
  // The fixed clock sets the date written into the stamp for as long as it exists.
  QvmClock::TFixedClock clock({2024, 12, 5, 4, 10, 0, 0, 0});
  // -0.5 for FK02 is outside -0.1000 .. 0.1000, so -0.1000 is written instead and the change is
  // reported as a note. The other three values are in range.
  const TCommandOutcome o = Run(TServiceAction::CorrectionWrite, false, false, {0.0125, -0.5, 1, 0.98});
  EXPECT_TRUE(o.Ok) << o.Message;
  EXPECT_EQ(o.Lines, (Lines{"Данные записаны успешно", "FK01 0.0125", "FK02 -0.1000", "FKU1 1.0000",
                                "FKU2 0.9800", "stamp 9669 2024.12.05"}));
  EXPECT_EQ(o.Notes, (Lines{"FK02 -0.5000 clamped to -0.1000 (-0.1000 .. 0.1000)"}));
  // The coefficients end up in 16 bytes at 1456 and the stamp in 8 bytes at 1496.
  EXPECT_EQ(Cfg(1456, 16), (Bytes{0x3C, 0x4C, 0xCC, 0xCD, 0xBD, 0xCC, 0xCC, 0xCD, 0x3F, 0x80, 0x00, 0x00, 0x3F,
                                  0x7A, 0xE1, 0x48}));
  EXPECT_EQ(Cfg(1496, 8), (Bytes{0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD}));

  // Stamp and CorrectionRead then read back what was just written, and the read shows the clamped
  // FK02.
  TCommandOutcome s = Run(TServiceAction::Stamp);
  EXPECT_TRUE(s.Ok);
  EXPECT_EQ(s.Lines, (Lines{"9669 2024.12.05"}));
  s = Run(TServiceAction::CorrectionRead);
  EXPECT_EQ(s.Lines, (Lines{"Данные прочитаны успешно", "FK01 0.0125", "FK02 -0.1000", "FKU1 1.0000", "FKU2 0.9800"}));
}

TEST_F(ServiceCli, CorrectionReadShowsClampedAndStored) {
  Start("dalm");
  // The first stored value is beyond its range, so the read shows the clamped value followed by
  // the stored one in brackets.
  ASSERT_TRUE(sim.Meter(5)->Write(TSimMeterArea::Cfg, 1456,
                                  {0x3F, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x3F, 0x73, 0x33, 0x33, 0x3F, 0x80, 0, 0}));
  const TCommandOutcome o = Run(TServiceAction::CorrectionRead);
  EXPECT_EQ(o.Lines, (Lines{"Данные прочитаны успешно", "FK01 0.1000 (stored 0.5)", "FK02 0.0000",
                                "FKU1 0.9500", "FKU2 1.0000"}));
}

// Each of the three actions is refused for this instrument with kExitUnsupported and a message
// naming it, and EWrite is still false afterwards.
TEST_F(ServiceCli, RefusedInstrumentHasItsOwnCodeAndSendsNothingElse) {
  Start("zor360");
  for (TServiceAction action : {TServiceAction::CorrectionWrite, TServiceAction::CorrectionRead, TServiceAction::Stamp}) {
    const TCommandOutcome o = Run(action, false, false, {0, 0, 1, 1});
    EXPECT_FALSE(o.Ok);
    EXPECT_EQ(o.ErrorCode, kExitUnsupported);
    EXPECT_EQ(o.Message, "Прибор \"ZOR-360 Тепловычислитель\" не поддерживается.");
  }
  EXPECT_FALSE(zor.EWrite());
}

// A silent meter also gets the "not supported" message, with an empty name, but its code is 2 (no
// reply) rather than kExitUnsupported.
TEST_F(ServiceCli, NothingAnsweringIsNoReplyRatherThanARefusal) {
  Start("dal33b");
  sim.Meter(5)->Faults().Set({TSimFaultKind::NoAnswer, 0, 0, -1});
  for (TServiceAction action : {TServiceAction::CorrectionWrite, TServiceAction::CorrectionRead, TServiceAction::Stamp}) {
    const TCommandOutcome o = Run(action, false, false, {0, 0, 1, 1});
    EXPECT_FALSE(o.Ok);
    EXPECT_EQ(o.ErrorCode, 2u);
    EXPECT_EQ(o.Message, "Прибор \"\" не поддерживается.");
  }
  EXPECT_FALSE(zor.EWrite());
}

// A meter on which nothing has ever been written shows the no-data text as its stamp, and that
// still counts as success.
TEST_F(ServiceCli, UnstampedMeter) {
  Start("dal33b");
  const TCommandOutcome o = Run(TServiceAction::Stamp);
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.Lines, (Lines{"Нет данных"}));
}

}  // namespace

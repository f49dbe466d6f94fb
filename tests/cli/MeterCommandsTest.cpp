// The meter commands of modbus-test-cli: their arguments, and what each one
// sends and prints, against a scripted meter line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliParse.h"
#include "CliUsageCheck.h"
#include "MeterCommands.h"
#include "QvmClock.h"
#include "ScriptedZetLine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

struct TUsageCase {
  std::vector<std::string> Args;
  const char* ErrHas;
};

TEST(MeterCliArgs, BadUsageIsRefusedWithTheReason) {
  // ADDR's range follows the area: 0..65535 for cfg and ram, 0..255 for clock, 0..4294967295 for
  // flash. COUNT is 1..248 for every area, and only cfg and clock can be written.
  const TUsageCase cases[] = {
      {{"meter"}, "meter: missing arguments; usage: meter id|softver|read AREA ADDR COUNT"},
      {{"meter", "frob"}, "meter: unknown action 'frob'"},
      {{"meter", "id", "1"}, "meter id: too many arguments"},
      {{"meter", "detect", "x"}, "meter detect: too many arguments"},
      {{"meter", "read", "cfg", "0"}, "meter read: missing arguments; usage: meter read AREA ADDR COUNT"},
      {{"meter", "read", "eeprom", "0", "4"}, "meter read: unknown area 'eeprom' (cfg, clock, ram or flash)"},
      {{"meter", "read", "cfg", "65536", "4"}, "ADDR: 65536 is out of range (0..65535)"},
      {{"meter", "read", "ram", "0x10000", "4"}, "ADDR: 0x10000 is out of range (0..65535)"},
      {{"meter", "read", "clock", "256", "4"}, "ADDR: 256 is out of range (0..255)"},
      {{"meter", "read", "flash", "0x100000000", "4"}, "ADDR: 0x100000000 is out of range (0..4294967295)"},
      {{"meter", "read", "cfg", "0", "0"}, "COUNT: 0 is out of range (1..248)"},
      {{"meter", "read", "cfg", "0", "249"}, "COUNT: 249 is out of range (1..248)"},
      {{"meter", "read", "cfg", "0", "4", "5"}, "meter read: too many arguments"},
      {{"meter", "write", "cfg", "0"}, "meter write: missing arguments; usage: meter write AREA ADDR HEXBYTE..."},
      {{"meter", "write", "ram", "0", "01"}, "meter write: the meter has no write command for ram"},
      {{"meter", "write", "flash", "0", "01"}, "no write command for flash"},
      {{"meter", "write", "cfg", "0", "GG"}, "HEXBYTE: 'GG' is not a byte"},
      {{"meter", "write", "cfg", "0", " "}, "meter write: no data bytes given"},
      {{"meter", "write", "clock", "256", "01"}, "ADDR: 256 is out of range (0..255)"},
      {{"meter", "cmd"}, "meter cmd: missing arguments; usage: meter cmd CODE"},
      {{"meter", "cmd", "0x10000"}, "CODE: 0x10000 is out of range (0..65535)"},
  };
  for (const auto& c : cases) ExpectUsageError(c.Args, c.ErrHas);
  // One write carries 246 bytes of the two-byte-address memory, 247 of the clock.
  for (const auto& [area, most] : {std::pair<std::string, std::size_t>{"cfg", 246}, {"clock", 247}}) {
    SCOPED_TRACE(area);
    std::vector<std::string> args = {"meter", "write", area, "0"};
    for (std::size_t i = 0; i < most; ++i) args.push_back("5A");
    EXPECT_EQ(ParseCliArgs(args, ".").Meter.Data.size(), most);
    args.push_back("5A");
    ExpectUsageError(args, "more than one " + area + " write carries (" + std::to_string(most));
  }
}

TEST(MeterCliArgs, Accepted) {
  struct TCase {
    std::vector<std::string> Args;
    TMeterAction Action;
    TMeterArea Area;
    std::uint32_t Address;
    std::uint8_t Count;
    Bytes Data;
    std::uint16_t Code;
    const char* Text;
  };
  // Addresses take decimal or 0x hex, so "0x80" is 128. One argument can hold several
  // space-separated bytes, and a single digit "A" becomes 0x0A.
  const TCase cases[] = {
      {{"meter", "id"}, TMeterAction::Id, TMeterArea::Cfg, 0, 0, {}, 0, "meter id"},
      {{"meter", "softver"}, TMeterAction::SoftVer, TMeterArea::Cfg, 0, 0, {}, 0, "meter softver"},
      {{"meter", "read", "cfg", "338", "4"}, TMeterAction::Read, TMeterArea::Cfg, 338, 4, {}, 0, "meter read"},
      {{"meter", "read", "clock", "0x80", "248"}, TMeterAction::Read, TMeterArea::Clock, 128, 248, {}, 0,
       "meter read"},
      {{"meter", "read", "ram", "0xFFFF", "1"}, TMeterAction::Read, TMeterArea::Ram, 0xFFFF, 1, {}, 0,
       "meter read"},
      {{"meter", "read", "flash", "0xFFFFFFFF", "16"}, TMeterAction::Read, TMeterArea::Flash, 0xFFFFFFFF, 16, {},
       0, "meter read"},
      {{"meter", "write", "cfg", "1456", "0x01 02", "A"}, TMeterAction::Write, TMeterArea::Cfg, 1456, 0,
       {0x01, 0x02, 0x0A}, 0, "meter write"},
      {{"meter", "write", "clock", "0", "59"}, TMeterAction::Write, TMeterArea::Clock, 0, 0, {0x59}, 0,
       "meter write"},
      {{"meter", "unlock"}, TMeterAction::Unlock, TMeterArea::Cfg, 0, 0, {}, 0, "meter unlock"},
      {{"meter", "set-clock"}, TMeterAction::SetClock, TMeterArea::Cfg, 0, 0, {}, 0, "meter set-clock"},
      {{"meter", "cmd", "0x7778"}, TMeterAction::Cmd, TMeterArea::Cfg, 0, 0, {}, 0x7778, "meter cmd"},
      {{"meter", "detect"}, TMeterAction::Detect, TMeterArea::Cfg, 0, 0, {}, 0, "meter detect"},
      {{"meter", "sfr"}, TMeterAction::Sfr, TMeterArea::Cfg, 0, 0, {}, 0, "meter sfr"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TCliArgs a = ParseCliArgs(c.Args, ".");
    EXPECT_EQ(a.Command, TCliCommand::Meter);
    EXPECT_EQ(a.CommandText, c.Text);
    EXPECT_EQ(a.Meter.Action, c.Action);
    EXPECT_EQ(a.Meter.Area, c.Area);
    EXPECT_EQ(a.Meter.Address, c.Address);
    EXPECT_EQ(a.Meter.Count, c.Count);
    EXPECT_EQ(a.Meter.Data, c.Data);
    EXPECT_EQ(a.Meter.Code, c.Code);
  }
  // The meter's defaults are the window's: 500 ms, 200 ms, 7 attempts.
  TCliArgs a = ParseCliArgs({"meter", "id"}, ".");
  // The defaults depend on the command family: meter commands get 500 ms, 200 ms and 7 attempts,
  // while the Modbus id command keeps 3 attempts.
  EXPECT_EQ(a.PacketTimeout, 500u);
  EXPECT_EQ(a.ByteTimeout, 200u);
  EXPECT_EQ(a.Repeat, 7);
  EXPECT_FALSE(a.Write);
  // --repeat is taken before or after the command, and in the --repeat=N form.
  EXPECT_EQ(ParseCliArgs({"--repeat", "3", "meter", "id"}, ".").Repeat, 3);
  EXPECT_EQ(ParseCliArgs({"meter", "id", "--repeat=24"}, ".").Repeat, 24);
  EXPECT_EQ(ParseCliArgs({"id"}, ".").Repeat, 3);  // Modbus keeps its own
  // The area name is the lowercase word used on the command line.
  EXPECT_EQ(std::string(MeterAreaName(TMeterArea::Flash)), "flash");
}

// --- the commands on a scripted meter ------------------------------------------

class MeterCommandsTest : public ::testing::Test, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    zet.SetRepeatCount(1);
  }
  // The meter address defaults to 1.
  TCommandOutcome Run(const std::vector<std::string>& args, std::uint8_t addr = 1) {
    return RunMeterCommand(zet, addr, ParseCliArgs(args, ".").Meter);
  }
};

// Code is the expected ErrorCode, with 0 meaning success. DataHex stays empty for commands that
// print no data.
struct TCommandCase {
  const char* Name;
  std::vector<std::string> Args;
  Bytes Reply;                                              // empty: silence
  Bytes Request;                                            // at address 1
  std::uint32_t Code;
  Lines Out;
  std::vector<std::pair<std::string, std::string>> Json;  // further members
  std::string DataHex = {};
};

TEST_F(MeterCommandsTest, EachCommandSendsItsRequestAndPrintsItsLines) {
  // Request data is laid out as follows. Cfg 338 with count 4 sends 01 52 04, the two-byte address
  // then the count. Clock sends 00 12: one address byte, then count 18. Flash sends count 2, then
  // 258 in four bytes. Data prints 16 bytes to a line. A reply two bytes short gives ErrCode=8,
  // qvmErrDataLength. SFR words print in hex, and in JSON in decimal: 0x01020304 is 16909060.
  const TCommandCase cases[] = {
      {"id", {"meter", "id"}, ZetReply(0x0000, {'Z', 'O', 'R', '-', '3', '6', '0', ' ', 0xD1, 0xF7}),
       {0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}, 0, {"OK", "ID = ZOR-360 Сч"}, {}},
      {"softver", {"meter", "softver"}, ZetReply(0x0001, {'2', '.', '1'}), ZetRequest(0x0001, {}), 0,
       {"OK", "SoftVer = 2.1"}, {}},
      {"read cfg", {"meter", "read", "cfg", "338", "4"}, ZetReply(0x0F01, {0x00, 0x01, 0xAD, 0xB5}),
       {0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x01, 0x52, 0x04, 0x41}, 0, {"OK", "00 01 AD B5 "}, {},
       "00 01 AD B5 "},
      {"read clock, two lines", {"meter", "read", "clock", "0", "18"},
       ZetReply(0x0F02, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
       ZetRequest(0x0F02, {0x00, 0x12}), 0,
       {"OK", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", "10 11 "}, {},
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 "},
      {"read ram", {"meter", "read", "ram", "160", "4"}, ZetReply(0x0C01, {0x3F, 0x80, 0, 0}),
       ZetRequest(0x0C01, {0x00, 0xA0, 0x04}), 0, {"OK", "3F 80 00 00 "}, {}, "3F 80 00 00 "},
      {"read flash", {"meter", "read", "flash", "258", "2"}, ZetReply(0x0F03, {0xAB, 0xCD}),
       ZetRequest(0x0F03, {0x02, 0x00, 0x00, 0x01, 0x02}), 0, {"OK", "AB CD "}, {}, "AB CD "},
      {"read, short reply", {"meter", "read", "cfg", "338", "4"}, ZetReply(0x0F01, {0x00, 0x01}),
       ZetRequest(0x0F01, {0x01, 0x52, 0x04}), qvmErrDataLength, {"Failed", "ErrCode=8"}, {}},
      {"write cfg", {"meter", "write", "cfg", "0x05E0", "AA BB"}, ZetReply(0x0F81, {}),
       ZetRequest(0x0F81, {0x05, 0xE0, 0xAA, 0xBB}), 0, {"OK"}, {}},
      {"write clock", {"meter", "write", "clock", "5", "01", "02"}, ZetReply(0x0F82, {0x01, 0x02}),
       ZetRequest(0x0F82, {0x05, 0x01, 0x02}), 0, {"OK", "01 02 "}, {}, "01 02 "},
      {"unlock", {"meter", "unlock"}, ZetReply(0x0FF1, {0x2A}), ZetRequest(0x0FF1, {}), 0,
       {"OK", "Unlock = 42"}, {{"unlock", "42"}}},
      {"unlock without a data byte", {"meter", "unlock"}, ZetReply(0x0FF1, {}), ZetRequest(0x0FF1, {}), 0,
       {"OK", "Unlock: the reply carried no data byte"}, {{"unlock", "null"}}},
      {"cmd", {"meter", "cmd", "0x7777"}, ZetReply(0x7777, {0x05}), ZetRequest(0x7777, {}), 0,
       {"OK", "Answer = 5"}, {{"answer", "5"}}},
      {"cmd, two data bytes", {"meter", "cmd", "0x7777"}, ZetReply(0x7777, {0x05, 0x06}),
       ZetRequest(0x7777, {}), 0, {"OK", "Answer = 255"}, {{"answer", "255"}}},
      {"detect", {"meter", "detect"}, ZetReply(0x0000, {'Z', 'O', 'R', '-', '3', '4', '0'}),
       ZetRequest(0x0000, {}), 0, {"OK", "DeviceType = 1 (ZOR-340)"},
       {{"device_type", "1"}, {"model", "\"ZOR-340\""}}},
      {"detect, no model", {"meter", "detect"}, ZetReply(0x0000, {'X'}), ZetRequest(0x0000, {}), 0,
       {"OK", "DeviceType = 0 (unknown)"}, {{"device_type", "0"}, {"model", "\"unknown\""}}},
      {"sfr", {"meter", "sfr"},
       ZetReply(0x0C00, {0x01, 0x02, 0x03, 0x04, 0x3F, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 7}),
       ZetRequest(0x0C00, {}), 0, {"OK", "SFR: 0x01020304 0x3F800000 0xFFFFFFFE 0x00000007"},
       {{"words", "[16909060,1065353216,4294967294,7]"}}},
      {"silent meter", {"meter", "id"}, {}, ZetRequest(0x0000, {}), qvmErrTimeout, {"Failed", "ErrCode=2"}, {}},
  };
  // Writing is allowed here so the write cases go out on the line.
  zet.SetEWrite(true);
  for (const TCommandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearSent();
    // The silent case queues no reply, so the request times out with ErrCode=2.
    if (!c.Reply.empty()) Queue(c.Reply);
    const TCommandOutcome o = Run(c.Args);
    EXPECT_EQ(o.Ok, c.Code == 0);
    EXPECT_EQ(o.ErrorCode, c.Code);
    EXPECT_EQ(o.Lines, c.Out);
    EXPECT_EQ(o.Json, c.Json);
    EXPECT_EQ(o.DataHex, c.DataHex);
    EXPECT_FALSE(o.Suppressed);
    // Exactly one frame is sent in every case, the silent one included.
    EXPECT_EQ(Sent(), std::vector<Bytes>{c.Request});
  }
}

TEST_F(MeterCommandsTest, SetClockWritesAndShowsTheSameTime) {
  QvmClock::TLocalTime t;
  t.Year = 2009;
  t.Month = 7;
  t.Day = 5;
  t.DayOfWeek = 0;
  t.Hour = 14;
  t.Minute = 3;
  t.Second = 59;
  // The fixed clock makes the record that set-clock sends predictable.
  QvmClock::TFixedClock fixed(t);
  zet.SetEWrite(true);
  const Bytes record = {0x59, 0x00, 0x03, 0x00, 0x14, 0x00, 0x01, 0x05, 0x07, 0x09};
  Queue(ZetReply(0x0F82, record));
  const TCommandOutcome o = Run({"meter", "set-clock"});
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(o.Lines, (Lines{"OK", "Clock = 2009-07-05 14:03:59"}));
  EXPECT_EQ(o.Json, (std::vector<std::pair<std::string, std::string>>{{"clock", "\"2009-07-05 14:03:59\""}}));
  // The request data is clock address 0 followed by the record, just as address 5 leads in the
  // "write clock" case.
  Bytes data = {0x00};
  data.insert(data.end(), record.begin(), record.end());
  EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0F82, data)});
}

TEST_F(MeterCommandsTest, WritesWithoutWriteAreHeldBack) {
  // With writing off, writes and set-clock still report OK, with Suppressed set and no JSON.
  zet.SetEWrite(false);
  for (const auto& args : {std::vector<std::string>{"meter", "write", "cfg", "0", "01"},
                           std::vector<std::string>{"meter", "write", "clock", "0", "01"},
                           std::vector<std::string>{"meter", "set-clock"}}) {
    SCOPED_TRACE(args[1]);
    ClearSent();
    const TCommandOutcome o = Run(args);
    EXPECT_TRUE(o.Ok);
    EXPECT_TRUE(o.Suppressed);
    EXPECT_EQ(o.Lines, Lines{"OK"});
    EXPECT_TRUE(o.Json.empty());
    // Nothing at all is called on the line.
    EXPECT_EQ(st->Calls.Total(), 0);
  }
}

TEST_F(MeterCommandsTest, AddressAbove127IsRefused) {
  ClearSent();
  // 128 is refused before sending; ErrCode=7 is qvmErrBadCount.
  const TCommandOutcome o = Run({"meter", "id"}, 128);
  EXPECT_FALSE(o.Ok);
  EXPECT_EQ(o.ErrorCode, qvmErrBadCount);
  EXPECT_EQ(o.Lines, (Lines{"Failed", "ErrCode=7"}));
  EXPECT_EQ(st->Calls.Total(), 0);
}

TEST_F(MeterCommandsTest, OtherAddressesAreSent) {
  // 0x7F is carried in both the request and the reply.
  Queue(ZetReply(0x0000, {'A'}, 0x7F));
  const TCommandOutcome o = Run({"meter", "id"}, 0x7F);
  EXPECT_TRUE(o.Ok);
  EXPECT_EQ(Sent(), std::vector<Bytes>{ZetRequest(0x0000, {}, 0x7F)});
}

}  // namespace

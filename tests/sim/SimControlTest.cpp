// The control language: every command, its answers and its refusals.
#include <gtest/gtest.h>

#include "SimControl.h"
#include "SimLine.h"

namespace {

// One command line, whether it is done, and a piece of its answer.
struct TCase {
  // The command exactly as it is passed to Run, with no trailing newline.
  const char* Line;
  // What Run must return: true for a command that is carried out, false for one that is refused.
  bool Ok;
  // A piece the reply must contain; refusals are checked by their text too, so the reason given
  // matters as well as the false.
  const char* ReplyHas;
};

// Cases run in array order against one control and one simulator, so each case sees what the
// earlier ones left: "get 3 2201" answers 00 7B only because "set 3 2201 0x7B" ran just before it.
template <std::size_t N>
void RunAll(TSimControl& control, const TCase (&cases)[N]) {
  for (const auto& c : cases) {
    std::string reply;
    // Run fills the reply for refusals as well, and both checks print the command and the reply,
    // so a failing row shows what was actually answered.
    EXPECT_EQ(control.Run(c.Line, &reply), c.Ok) << c.Line << " -> " << reply;
    EXPECT_NE(reply.find(c.ReplyHas), std::string::npos) << c.Line << " -> " << reply;
  }
}

// A single Modbus instrument at address 3; address 4 tests an empty slot and 300 an address that
// does not fit in a byte.
TEST(SimControl, CommandsAndTheirErrors) {
  TSimLine sim;
  sim.AddDevice(3, "tdalr");
  TSimControl control(sim);
  // The order carries state: fault, then status showing it, then clear; set or setf, then get
  // reading it back (1.5 reads 3F C0 00 00 as an IEEE single); quit last, which the final check
  // relies on.
  const TCase cases[] = {
      {"help", true, "fault ADDR"},
      {"", true, "ok"},
      {"status", true, "3: tdalr"},
      {"fault 3 gap=100@4 2", true, "gap=100@4 (2 more)"},
      {"status", true, "fault gap=100@4"},
      {"fault 3 gap", false, "needs a value"},
      {"fault 3 silent=5", false, "takes no value"},
      {"fault 3 stray=0", false, "bad value"},
      {"fault 3 exception=256", false, "bad value"},
      {"fault 3 bogus", false, "unknown fault \"bogus\" (known: silent, badcrc, stray, gap, truncate, exception, slow, badcompl)"},
      {"clear 3 bogus", false, "unknown fault \"bogus\" (known: silent,"},
      {"fault 4 silent", false, "no instrument"},
      {"fault 300 silent", false, "bad address"},
      {"fault 3 silent 0", false, "bad count"},
      {"clear 3", true, "ok"},
      {"set 3 2201 0x7B", true, "ok"},
      {"get 3 2201", true, "ok 00 7B"},
      {"set 3 2201 65536", false, "bad word"},
      {"set 3 5000 1", false, "not writable"},
      {"set 3 2202 9", false, "refused"},
      {"setl 3 315 4294967295", true, "ok"},
      {"get 3 315 2", true, "ok FF FF FF FF"},
      {"setf 3 0 1.5", true, "ok"},
      {"get 3 0 2", true, "ok 3F C0 00 00"},
      {"setf 3 0 abc", false, "bad number"},
      {"setf 3 0 0x1p3", false, "bad number"},
      {"setf 3 0 1e39", false, "bad number"},
      {"setf 3 0 NaN", true, "ok"},
      {"get 3 0 2", true, "ok 7F C0 00 00"},
      {"setf 3 0 -inf", true, "ok"},
      {"get 3 0 2", true, "ok FF 80 00 00"},
      {"text 3 Новый прибор TDALR", true, "ok"},
      {"dose 3 error", true, "ok"},
      {"dose 3 state", true, "ok 3"},
      {"dose 3 error 2", false, "bad error state"},
      {"dose 3 spin", false, "unknown dose command"},
      {"freeze", true, "frozen"},
      {"advance 1000", true, "ok"},
      {"advance -1", false, "usage"},
      {"frobnicate", false, "unknown command"},
      {"quit", true, "bye"},
  };
  // "Новый прибор TDALR" is 18 characters (5 + 1 + 6 + 1 + 5); stored as UTF-8 it would be 29
  // bytes, since each of its 11 Cyrillic letters takes two.
  RunAll(control, cases);
  EXPECT_EQ(sim.Modbus(3)->IdText().size(), 18u);  // "Новый прибор TDALR" in code page 1251
  EXPECT_TRUE(control.QuitRequested());
}

// The line is frozen before the control is built, so the meter's unlock time changes only through
// "advance": 30000 takes 60 s left down to 30 s, so advance counts milliseconds.
TEST(SimControl, MeterCommandsAndTheirErrors) {
  TSimLine sim;
  sim.AddDevice(3, "tdalr");
  sim.AddDevice(5, "zor360");
  sim.Freeze(true);
  TSimControl control(sim);
  // Numbers may be hex: 0x05 and 0x152 (338) give the same bytes as 5 and 338. The cfg area ends
  // at 2047: one byte there is fine, two run past, a start of 2048 is refused, and a count of 249
  // is refused.
  const TCase cases[] = {
      {"help", true, "peek ADDR AREA START"},
      {"status", true, "5: zor360, 0 requests, clock "},
      {"status", true, ", locked"},
      {"peek 5 cfg 338 4", true, "ok 00 05 7E 45"},
      {"peek 0x05 cfg 0x152 4", true, "ok 00 05 7E 45"},
      {"peek 5 cfg 1300 8", true, "ok 5A 02 00 00 03 07 00 A5"},
      {"peek 5 cfg 2047", true, "ok FF"},
      {"peek 5 cfg 2047 2", false, "runs past the end of the cfg memory"},
      {"peek 5 cfg 2048", false, "bad start"},
      {"peek 5 cfg 0 249", false, "bad count"},
      {"peek 5 flash 258 2", true, "ok "},
      {"peek 5 clock 11", true, "ok 02"},
      {"peek 5 rom 0", false, "unknown memory area"},
      {"peek 3 cfg 0", false, "is a Modbus instrument"},
      {"peek 4 cfg 0", false, "no instrument"},
      {"poke 5 cfg 2016 41 42 43", true, "ok"},
      {"peek 5 cfg 2016 3", true, "ok 41 42 43"},
      {"poke 5 cfg 2016 414243", true, "ok"},
      {"poke 5 cfg 2047 01 02", false, "runs past the end"},
      {"poke 5 ram 0 01", false, "cannot be written"},
      {"poke 5 cfg 0 4", false, "bad bytes"},
      {"poke 5 clock 0 59 00 03 00 14 00 01 05 07 09", true, "ok"},
      {"peek 5 clock 0 10", true, "ok 59 00 03 00 14 00 01 05 07 09"},
      {"status", true, "clock 2009-07-05 14:03:59"},
      {"unlock 5", true, "unlocked for 60 s"},
      {"status", true, "unlocked (60 s left)"},
      {"advance 30000", true, "ok"},
      {"status", true, "unlocked (30 s left)"},
      {"unlock 5 600", true, "unlocked for 600 s"},
      {"lock 5", true, "ok locked"},
      {"unlock 5 0", false, "bad time"},
      {"unlock 3", false, "is a Modbus instrument"},
      {"get 5 338", false, "is a meter"},
      {"set 5 0 1", false, "is a meter"},
      {"dose 5 state", false, "is a meter"},
      {"text 5 ZOR-360 новый", true, "ok"},
      {"fault 5 badcompl 2", true, "badcompl (2 more)"},
      {"fault 5 exception", false, "does not act on the replies of a meter"},
      {"fault 3 badcompl", false, "does not act on the replies of a Modbus instrument"},
      {"fault all exception", true, "ok"},
      {"status", true, "3: tdalr, 0 requests, fault exception"},
      {"clear all", true, "ok"},
  };
  // The last case is "clear all", which the three checks after it confirm.
  RunAll(control, cases);
  // "ZOR-360 новый" is 13 characters (7 + 1 + 5), so 13 bytes means one byte per character.
  EXPECT_EQ(sim.Meter(5)->IdText().size(), 13u);
  EXPECT_TRUE(sim.Meter(5)->Faults().List().empty());
  EXPECT_TRUE(sim.Modbus(3)->Faults().List().empty());
}

}  // namespace

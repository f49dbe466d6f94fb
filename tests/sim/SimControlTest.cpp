// The control language: every command, its answers and its refusals.
#include <gtest/gtest.h>

#include "SimControl.h"
#include "SimLine.h"

namespace {

TEST(SimControl, CommandsAndTheirErrors) {
  TSimLine sim;
  sim.AddDevice(3, "tdalr");
  TSimControl control(sim);
  struct TCase {
    const char* Line;
    bool Ok;
    const char* ReplyHas;
  };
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
      {"fault 3 bogus", false, "unknown fault"},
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
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(control.Run(c.Line, &reply), c.Ok) << c.Line << " -> " << reply;
    EXPECT_NE(reply.find(c.ReplyHas), std::string::npos) << c.Line << " -> " << reply;
  }
  EXPECT_EQ(sim.Modbus(3)->IdText().size(), 18u);  // "Новый прибор TDALR" in code page 1251
  EXPECT_TRUE(control.QuitRequested());
}

}  // namespace

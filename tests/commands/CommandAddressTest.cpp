// An address above the largest one the protocols carry reaches no runner
// unchecked: each of the window's runners, on either master, refuses it with
// nothing on the line, and the master keeps pointing at no other instrument.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandAddress.h"
#include "CorrectionCommands.h"
#include "IdentifyCommand.h"
#include "ModbusTestCommands.h"
#include "ScriptedLine.h"
#include "TestInstruments.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

using QvmTestInstruments::AttachToLine;

// The first address that SelectCommandAddress refuses.
constexpr std::uint8_t kTooHigh = kQvmMaxNetAddr + 1;

// Both protocol objects are attached to the same scripted line, so Sent() records whatever either
// one transmits.
class CommandAddressTest : public ::testing::Test, protected TScriptedLine {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenPort());
    AttachToLine(dal, port.get());
    AttachToLine(zor, port.get());
  }
  TqvmDal1538 dal;
  TqvmZor360 zor;
};

TEST_F(CommandAddressTest, SelectsAnAddressTheProtocolsCarryAndRefusesOneAbove) {
  // Both ends of the carried range, 0 and kQvmMaxNetAddr, are accepted and stored in the object.
  // Addresses above it, up to 255, are refused.
  EXPECT_TRUE(SelectCommandAddress(dal, kQvmMaxNetAddr));
  EXPECT_EQ(dal.NetAddr(), kQvmMaxNetAddr);
  EXPECT_TRUE(SelectCommandAddress(dal, 0));
  EXPECT_EQ(dal.NetAddr(), 0);
  EXPECT_FALSE(SelectCommandAddress(zor, kTooHigh));
  EXPECT_FALSE(SelectCommandAddress(zor, 255));
}

TEST_F(CommandAddressTest, EveryRunnerRefusesAnAddressAboveTheLargestWithNothingSent) {
  const TNumberFormat fmt;
  // The register runners report a refused address in this form. The identify and correction
  // functions report it with AddressRefused instead.
  const auto refused = [](const TCommandOutcome& o) {
    return !o.Ok && o.ErrorCode == qvmErrBadCount && o.Lines == std::vector<std::string>{"Failed", "ErrCode=7"};
  };
  const std::uint8_t a = kTooHigh;
  const std::vector<std::pair<std::string, std::function<bool()>>> runners = {
      {"RunIdentify", [&] { return refused(RunIdentify(dal, a)); }},
      {"RunReadRegisters", [&] { return refused(RunReadRegisters(dal, a, 0, 2, true, true, fmt)); }},
      {"RunReadIntegrator", [&] { return refused(RunReadIntegrator(dal, a, 0, fmt)); }},
      {"RunReadArchive", [&] { return refused(RunReadArchive(dal, a, 0)); }},
      {"RunReadDose", [&] { return refused(RunReadDose(dal, a)); }},
      {"RunWriteDose", [&] { return refused(RunWriteDose(dal, a, 1.5)); }},
      {"RunDoseCommand", [&] { return refused(RunDoseCommand(dal, a, qvmModBusRegisters::kDoseCmdStart)); }},
      {"RunDoseReset", [&] { return refused(RunDoseReset(dal, a)); }},
      {"RunReadDoseState", [&] { return refused(RunReadDoseState(dal, a)); }},
      {"RunWriteRegister", [&] { return refused(RunWriteRegister(dal, a, 0, 1)); }},
      {"RunWriteRegisters", [&] { return refused(RunWriteRegisters(dal, a, 0, {0, 1})); }},
      {"IdentifyMeter", [&] { return IdentifyMeter(zor, a, true).AddressRefused; }},
      {"IdentifyModbus", [&] { return IdentifyModbus(dal, a).AddressRefused; }},
      {"WriteCorrection",
       [&] { return WriteCorrection(zor, a, kWriterNumber, TCorrection{}).AddressRefused; }},
      {"ReadCorrection", [&] { return ReadCorrection(zor, a).AddressRefused; }},
      {"ReadStamp", [&] { return ReadStamp(zor, a).AddressRefused; }},
  };
  // Before each runner both addresses are set to 5 and the sent record is cleared. After it,
  // nothing may have been sent and both addresses must still be 5, which shows the refusal happens
  // before any address is changed.
  for (const auto& [name, run] : runners) {
    SCOPED_TRACE(name);
    dal.SetNetAddr(5);
    zor.SetNetAddr(5);
    ClearSent();
    EXPECT_TRUE(run());
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(dal.NetAddr(), 5);
    EXPECT_EQ(zor.NetAddr(), 5);
  }
}

}  // namespace

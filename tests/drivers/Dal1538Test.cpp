// The DAL driver against a scripted line: exact requests, the register rules
// of each operation, the coefficient encodings, the reset sequence and the
// signature. A small register bank answers where only the registers matter.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QvmClock.h"
#include "ScriptedModbusLine.h"
#include "qvmDal1538.h"
#include "TestInstruments.h"

namespace {

using namespace QvmTestInstruments;

// Request of function 3 at address 1.
Bytes ReadRequest(std::uint16_t start, std::uint16_t count) {
  // Function 3 reads holding registers: the start register and the count go high byte first, after
  // the address and function bytes, and WithCrc appends the check value. ReadRequest(320, 2) asks
  // for registers 320 and 321.
  return WithCrc(Cat({{0x01, 0x03}, U16(start), U16(count)}));
}
// Request of function 16 at address 1.
Bytes WriteRequest(std::uint16_t start, const Bytes& data) {
  // The register count is half the data length and the byte count is the full length. A 4-byte
  // single therefore goes out as count 2 and byte count 4, which matches the literal frame in
  // WriteIndexOneToNineAsSingleInTwoRegisters.
  return WithCrc(Cat({{0x01, 0x10}, U16(start), U16(static_cast<std::uint16_t>(data.size() / 2)),
                      {static_cast<std::uint8_t>(data.size())}, data}));
}

// port and st come from TScriptedModbusLine. st holds the reply script, the responder and the call
// counter, all guarded by st->Mutex.
class Dal1538Test : public ::testing::Test, protected TScriptedModbusLine {
 protected:
  void SetUp() override {
    // ASSERT inside SetUp ends the test at once if the line cannot be opened.
    ASSERT_TRUE(OpenLine());
    AttachToLine(dal, port.get());
  }
  // The bank answers every request from now on.
  void UseBank() {
    std::lock_guard l(st->Mutex);
    // The lambda captures this, so it reads whatever the bank member holds at the time of the
    // request. This is why tests can later reassign bank = {} without installing a new responder.
    st->Responder = [this](const Bytes& req) { return bank.Answer(req); };
  }
  // A failed exchange, so that LastError holds a code that an operation
  // refusing its arguments must leave in place.
  void LeaveTimeout() {
    // A single attempt with nothing queued means exactly one request goes out unanswered. The test
    // assumes no reply is queued and no responder answers register 0, so callers run it before
    // UseBank.
    dal.SetRepeatCount(1);
    std::array<std::uint8_t, 2> d{};
    dal.ReadRegisters(0, 1, d);
    ASSERT_EQ(dal.LastError(), qvmErrTimeout);
    // The count goes back to 3 so that later steps do not inherit a single attempt. ClearSent then
    // drops the failed request from Sent() and resets the call count.
    dal.SetRepeatCount(3);
    ClearSent();
  }
  // The count comes from the scripted line, so a zero shows that an operation never reached the
  // line at all.
  int Calls() {
    std::lock_guard l(st->Mutex);
    return st->Calls.Total();
  }

  TqvmDal1538 dal;
  TRegisterBank bank;
};

// --- construction and properties -----------------------------------------------

TEST_F(Dal1538Test, ConstructionValues) {
  // This driver is built fresh and never attached, so every value comes from construction alone.
  TqvmDal1538 d;
  EXPECT_EQ(d.Signature(), "");
  EXPECT_FALSE(d.AltRegMapping());
  EXPECT_FALSE(d.ChannelsSwapped());
  EXPECT_FALSE(d.EWrite());
  EXPECT_EQ(d.PacketTimeout(), 300u);
  EXPECT_EQ(d.ResetFailures(), 0);
  // A value-initialised TRecord is what an unwritten signature record compares equal to.
  EXPECT_EQ(d.SignatureRecord(), TqvmCalibrationSignature::TRecord{});
}

// The table is indexed [table][channel - 1][index], with 0 for K and 1 for Obr. Indexes 0 and 1
// are 370/371 on channel 1 and 290/291 on channel 2 in both tables. From index 2 onward the
// registers step down by 2, for example K channel 1 runs 352..338 and Obr channel 1 runs 368..354.
TEST_F(Dal1538Test, CoefficientRegisterTable) {
  // Row = index; K and Obr share indexes 0 and 1.
  const std::uint16_t k1[] = {370, 371, 352, 350, 348, 346, 344, 342, 340, 338};
  const std::uint16_t k2[] = {290, 291, 203, 201, 199, 197, 195, 193, 191, 189};
  const std::uint16_t o1[] = {370, 371, 368, 366, 364, 362, 360, 358, 356, 354};
  const std::uint16_t o2[] = {290, 291, 227, 225, 223, 221, 219, 217, 215, 213};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(TqvmDal1538::kCoefRegisters[0][0][i], k1[i]);
    EXPECT_EQ(TqvmDal1538::kCoefRegisters[0][1][i], k2[i]);
    EXPECT_EQ(TqvmDal1538::kCoefRegisters[1][0][i], o1[i]);
    EXPECT_EQ(TqvmDal1538::kCoefRegisters[1][1][i], o2[i]);
  }
  // Index 1 is pinned both by its exact bit pattern and as a float, so a nearby but different
  // single would fail.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(TqvmDal1538::kFactoryValues[1]), 0x34200000u);
  EXPECT_FLOAT_EQ(TqvmDal1538::kFactoryValues[1], 1.4901161e-7f);
  const float rest[] = {0.0f, 0.0f, 0.001f, 0.0025f, 0.005f, 0.01f, 0.02f, 0.04f, 0.1f, 0.5f};
  // Exact equality holds because each expected entry is written with the same literal as the
  // constant. Entries 0 and 1 of rest are placeholders: index 0 is checked below and index 1 by
  // its bits.
  for (int i = 2; i < 10; ++i) EXPECT_EQ(TqvmDal1538::kFactoryValues[i], rest[i]);
  EXPECT_EQ(TqvmDal1538::kFactoryValues[0], 0.0f);
}

// --- device number and version ----------------------------------------------

TEST_F(Dal1538Test, GetDeviceNumberReadsChannelOrderThenNumber) {
  struct TCase {
    const char* Name;
    Bytes Reg320;   // 4 bytes, or empty: no reply
    Bytes Number;   // 4 bytes
    const char* Text;
    bool Swapped;
  };
  // The serial number is four bytes read as unsigned, so 00 01 E2 40 gives 0x0001E240 = 123456 and
  // all ones gives 4294967295. Only register 320's low byte set to 1 swaps the channels. Its high
  // byte and register 321 are ignored.
  const TCase cases[] = {
      {"123456", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x01, 0xE2, 0x40}, "123456", false},
      {"all ones, unsigned", {0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", false},
      {"zero", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, "0", false},
      {"low byte of 320 swaps", {0x00, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x07}, "7", true},
      {"high byte of 320 alone does not", {0x01, 0x00, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x07}, "7", false},
      {"second register of 320 does not", {0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x07}, "7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case uses a new driver so ChannelsSwapped starts false. The flag survives a failed read
    // of 320, as GetDeviceNumberFailures shows.
    TqvmDal1538 d;
    d.SetComPort(port.get());
    d.SetNetAddr(1);
    ClearSent();
    Queue(ReadReply(c.Reg320));
    Queue(ReadReply(c.Number));
    EXPECT_EQ(d.GetDeviceNumber(), c.Text);
    EXPECT_EQ(d.LastError(), qvmErrOk);
    EXPECT_EQ(d.ChannelsSwapped(), c.Swapped);
    // Channel order is always read first, then the number, each as two registers, even when the
    // order does not change.
    EXPECT_EQ(Sent(), (std::vector<Bytes>{ReadRequest(320, 2), ReadRequest(315, 2)}));
  }
}

TEST_F(Dal1538Test, GetDeviceNumberFailures) {
  // With one attempt, each empty queued entry is exactly one failed exchange.
  dal.SetRepeatCount(1);
  // Learn "swapped" first.
  Queue(ReadReply({0x00, 0x01, 0x00, 0x00}));
  Queue(ReadReply({0x00, 0x00, 0x00, 0x05}));
  ASSERT_EQ(dal.GetDeviceNumber(), "5");
  ASSERT_TRUE(dal.ChannelsSwapped());

  // 320 unanswered: the flag stays, the number is still read.
  ClearSent();
  Queue({});
  // Two requests went out even though 320 failed, so a failure on 320 does not stop the read of
  // 315.
  Queue(ReadReply({0x00, 0x00, 0x00, 0x06}));
  EXPECT_EQ(dal.GetDeviceNumber(), "6");
  EXPECT_TRUE(dal.ChannelsSwapped());
  EXPECT_EQ(Sent().size(), 2u);

  // 320 answered with an exception: the flag stays too.
  Queue(WithCrc({0x01, 0x83, 0x02}));
  Queue(ReadReply({0x00, 0x00, 0x00, 0x08}));
  EXPECT_EQ(dal.GetDeviceNumber(), "8");
  EXPECT_TRUE(dal.ChannelsSwapped());

  // 320 read, the number not: empty, with the second read's code.
  Queue(ReadReply({0x00, 0x00, 0x00, 0x00}));
  Queue({});
  EXPECT_EQ(dal.GetDeviceNumber(), "");
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
  EXPECT_FALSE(dal.ChannelsSwapped());

  // The number's reply carries one register instead of two.
  Queue(ReadReply({0x00, 0x00, 0x00, 0x00}));
  // A single register where two are expected gives qvmErrDataLength, not a partial number.
  Queue(ReadReply({0x00, 0x07}));
  EXPECT_EQ(dal.GetDeviceNumber(), "");
  EXPECT_EQ(dal.LastError(), qvmErrDataLength);
}

TEST_F(Dal1538Test, GetSoftVer) {
  struct TCase {
    Bytes Reg;
    const char* Text;
  };
  // Register 318's high byte becomes the major part and its low byte the minor part, both in
  // decimal and each at least two digits wide. So 0x73 0x00 gives "115.00" and 0x0A 0x63 gives
  // "10.99".
  const TCase cases[] = {
      {{0x02, 0x07}, "02.07"}, {{0x73, 0x00}, "115.00"}, {{0x00, 0x00}, "00.00"},
      {{0x0A, 0x63}, "10.99"}, {{0xFF, 0xFF}, "255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    ClearSent();
    Queue(ReadReply(c.Reg));
    EXPECT_EQ(dal.GetSoftVer(), c.Text);
    EXPECT_EQ(Sent(), std::vector<Bytes>{ReadRequest(318, 1)});
  }
  dal.SetRepeatCount(1);
  Queue({});
  EXPECT_EQ(dal.GetSoftVer(), "");
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
  // One register was requested and two came back, so the length check rejects the reply.
  Queue(ReadReply({0x02, 0x07, 0x00, 0x00}));  // two registers for one
  EXPECT_EQ(dal.GetSoftVer(), "");
  EXPECT_EQ(dal.LastError(), qvmErrDataLength);
}

// --- live values -----------------------------------------------------------

TEST_F(Dal1538Test, GAndGmaxReadTheirChannelsRegisters) {
  // G of channel 1 and 2 sits at registers 0 and 2, and Gmax at 299 and 301, each a single over
  // two registers. Exact float equality holds because the bank returns the stored bits.
  bank.SetFloat(0, 1.5f);
  bank.SetFloat(2, -2.25f);
  bank.SetFloat(299, 100.0f);
  bank.SetFloat(301, 3.0e-3f);
  UseBank();
  EXPECT_EQ(dal.ClbReadG(1), 1.5f);
  EXPECT_EQ(dal.ClbReadG(2), -2.25f);
  EXPECT_EQ(dal.ClbReadGmax(1), 100.0f);
  EXPECT_EQ(dal.ClbReadGmax(2), 3.0e-3f);
  // Each value is its own two-register read, issued in call order with nothing cached.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{ReadRequest(0, 2), ReadRequest(2, 2), ReadRequest(299, 2),
                                        ReadRequest(301, 2)}));
}

TEST_F(Dal1538Test, InvalidChannelSendsNothing) {
  // LastError is left at qvmErrTimeout so that the final check proves every refusal below keeps
  // it.
  LeaveTimeout();
  UseBank();
  float v = 42.0f;
  // Only channels 1 and 2 and indexes 0..9 are accepted. A refusal does not touch v, unlike a
  // failed exchange, which sets it to 0.
  for (std::uint8_t ch : {0, 3, 255}) {
    SCOPED_TRACE(int{ch});
    EXPECT_EQ(dal.ClbReadG(ch), 0.0f);
    EXPECT_EQ(dal.ClbReadGmax(ch), 0.0f);
    EXPECT_EQ(dal.ClbReadSFR(ch), 0.0f);
    EXPECT_FALSE(dal.ClbReadK(ch, 0, v));
    EXPECT_FALSE(dal.ClbReadObr(ch, 2, v));
    EXPECT_FALSE(dal.ClbWriteK(ch, 1, 1.0f));
    EXPECT_FALSE(dal.ClbWriteObr(ch, 0, 1.0f));
  }
  for (std::uint8_t idx : {10, 11, 255}) {
    SCOPED_TRACE(int{idx});
    EXPECT_FALSE(dal.ClbReadK(1, idx, v));
    EXPECT_FALSE(dal.ClbReadObr(2, idx, v));
    EXPECT_FALSE(dal.ClbWriteK(1, idx, 1.0f));
    EXPECT_FALSE(dal.ClbWriteObr(2, idx, 1.0f));
  }
  EXPECT_EQ(v, 42.0f);
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
}

TEST_F(Dal1538Test, SfrRegisterFollowsChannelOrderAndMapping) {
  struct TCase {
    bool Swapped, Alt;
    std::uint8_t Channel;
    std::uint16_t Register;
  };
  // Plain mapping puts channel 1 on 107 and channel 2 on 105. Alt mapping puts channel 1 on 97 and
  // channel 2 on 107. A swapped channel order exchanges the two registers in either mapping.
  const TCase cases[] = {
      {false, false, 1, 107}, {false, false, 2, 105}, {true, false, 1, 105}, {true, false, 2, 107},
      {false, true, 1, 97},   {false, true, 2, 107},  {true, true, 1, 107},  {true, true, 2, 97},
  };
  // Each register holds its own number, so the value read back shows which register the driver
  // chose.
  bank.SetU32(97, 97);
  bank.SetU32(105, 105);
  bank.SetU32(107, 107);
  bank.SetU32(315, 1);
  UseBank();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "swapped " << c.Swapped << " alt " << c.Alt << " channel "
                                    << int{c.Channel});
    // Only GetDeviceNumber updates ChannelsSwapped, so it runs in every case after register 320 is
    // changed in the bank.
    bank.Regs[320] = c.Swapped ? 0x0001 : 0x0000;
    ASSERT_EQ(dal.GetDeviceNumber(), "1");
    ASSERT_EQ(dal.ChannelsSwapped(), c.Swapped);
    dal.SetAltRegMapping(c.Alt);
    EXPECT_EQ(dal.SfrRegister(c.Channel), c.Register);
    ClearSent();
    EXPECT_EQ(dal.ClbReadSFR(c.Channel), static_cast<float>(c.Register));
    EXPECT_EQ(Sent(), std::vector<Bytes>{ReadRequest(c.Register, 2)});
  }
}

TEST_F(Dal1538Test, SfrIsASigned32BitInteger) {
  struct TCase {
    std::uint32_t Bits;
    float Value;
  };
  // The two registers are taken as one signed 32-bit integer and converted to float. So 0xFFFFFFFE
  // gives -2.0. 0x7FFFFFFF (2147483647) rounds to 2147483648.0f, since a float has 24 significant
  // bits.
  const TCase cases[] = {{0xFFFFFFFE, -2.0f}, {0x7FFFFFFF, 2147483648.0f}, {0x80000000, -2147483648.0f},
                         {0x00010000, 65536.0f}};
  UseBank();
  for (const auto& c : cases) {
    bank.SetU32(107, c.Bits);
    EXPECT_EQ(dal.ClbReadSFR(1), c.Value);
  }
  // This fixture's channels are not swapped, so channel 2 reads register 105. Silencing 105 with
  // one attempt gives 0.0f and a timeout.
  bank.Silent.insert(105);
  dal.SetRepeatCount(1);
  EXPECT_EQ(dal.ClbReadSFR(2), 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
}

TEST_F(Dal1538Test, LiveValueReplyWithOneRegisterGivesCode8) {
  Queue(ReadReply({0x3F, 0x80}));
  EXPECT_EQ(dal.ClbReadG(1), 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrDataLength);
  // Three registers are rejected just like one: the reply must carry exactly two.
  Queue(ReadReply({0x3F, 0x80, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(dal.ClbReadGmax(2), 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrDataLength);
  EXPECT_EQ(Sent().size(), 2u);  // a valid reply: no further attempt
}

// --- coefficients: reading ----------------------------------------------------

TEST_F(Dal1538Test, ReadIndexZeroIsSigned16BitFromTheFirstRegister) {
  struct TCase {
    Bytes Regs;
    float Value;
  };
  // Index 0 is the first register as signed 16-bit, and the second register is ignored. So FF FF
  // 12 34 gives -1 and 00 0C FF FF gives 12. Two registers are still requested.
  const TCase cases[] = {
      {{0xFF, 0xFF, 0x12, 0x34}, -1.0f},    {{0x00, 0x0C, 0xFF, 0xFF}, 12.0f},
      {{0x80, 0x00, 0x00, 0x00}, -32768.0f}, {{0x7F, 0xFF, 0x00, 0x00}, 32767.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    ClearSent();
    Queue(ReadReply(c.Regs));
    // v starts at 99 so that each case proves the value was overwritten.
    float v = 99.0f;
    EXPECT_TRUE(dal.ClbReadK(1, 0, v));
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(Sent(), std::vector<Bytes>{ReadRequest(370, 2)});
  }
}

TEST_F(Dal1538Test, ReadEveryCoefficientFromItsRegisters) {
  using QvmCoefficients::TTable;
  // Each single spans two registers and the odd pass runs second, so an even register's value is
  // not simply r. The expectations therefore read the bank back instead of assuming a number.
  for (std::uint16_t r = 150; r < 400; r += 2) bank.SetFloat(r, static_cast<float>(r));
  for (std::uint16_t r = 151; r < 400; r += 2) bank.SetFloat(r, static_cast<float>(r) + 0.5f);
  UseBank();
  for (TTable table : {TTable::K, TTable::Obr}) {
    for (std::uint8_t ch = 1; ch <= 2; ++ch) {
      for (std::uint8_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(testing::Message() << (table == TTable::K ? "K" : "Obr") << " " << int{ch} << " " << int{i});
        const std::uint16_t reg = TqvmDal1538::kCoefRegisters[table == TTable::K ? 0 : 1][ch - 1][i];
        ClearSent();
        float v = -1.0f;
        const bool ok = table == TTable::K ? dal.ClbReadK(ch, i, v) : dal.ClbReadObr(ch, i, v);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Sent(), std::vector<Bytes>{ReadRequest(reg, 2)});
        if (i == 0) {
          // For index 0 the expected value is the first register alone, cast to int16.
          EXPECT_EQ(v, static_cast<float>(static_cast<std::int16_t>(bank.Regs[reg])));
        } else {
          EXPECT_EQ(v, bank.GetFloat(reg));
        }
      }
    }
  }
}

TEST_F(Dal1538Test, FailedReadGivesZeroValue) {
  dal.SetRepeatCount(1);
  float v = 5.0f;
  Queue({});
  // Any failed read sets v to 0 and returns false. The three cases give timeout, qvmErrBadFunction
  // from an exception reply, and qvmErrDataLength from a short reply.
  EXPECT_FALSE(dal.ClbReadK(2, 3, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
  v = 5.0f;
  Queue(WithCrc({0x01, 0x83, 0x02}));
  EXPECT_FALSE(dal.ClbReadObr(1, 9, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrBadFunction);
  v = 5.0f;
  Queue(ReadReply({0x3F, 0x80}));
  EXPECT_FALSE(dal.ClbReadK(1, 1, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(dal.LastError(), qvmErrDataLength);
}

// --- coefficients: writing ----------------------------------------------------

TEST_F(Dal1538Test, WriteIndexZeroTruncatesTowardZeroIntoOneRegister) {
  struct TCase {
    std::uint8_t Channel;
    float Value;
    std::uint16_t Register;
    std::uint16_t Written;
  };
  // The cases fit truncation toward zero to a 64-bit integer followed by keeping the low 16 bits.
  // So 12.9 gives 0x000C, -1.5 gives 0xFFFF, 65537 gives 1 and -32769 gives 0x7FFF. For 1e10,
  // 10000000000 mod 65536 = 58368 = 0xE400. The largest single below 2^63 has low bits 0.
  const TCase cases[] = {
      {2, 12.9f, 290, 0x000C},         {1, -1.5f, 370, 0xFFFF},       {1, -0.9f, 370, 0x0000},
      {1, 0.0f, 370, 0x0000},          {1, -0.0f, 370, 0x0000},       {2, 32767.9f, 290, 0x7FFF},
      {2, -32768.0f, 290, 0x8000},     {1, 65537.0f, 370, 0x0001},    {1, -32769.0f, 370, 0x7FFF},
      {1, 1.0e10f, 370, 0xE400},       {1, 9.2233715e18f, 370, 0x0000},
      {1, -9.2233715e18f, 370, 0x0000},
  };
  // With EWrite off the driver sends nothing, so it is switched on before any expected frame.
  dal.SetEWrite(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    ClearSent();
    Queue(WriteReply(c.Register, 1));
    EXPECT_TRUE(dal.ClbWriteK(c.Channel, 0, c.Value));
    EXPECT_EQ(dal.LastError(), qvmErrOk);
    EXPECT_EQ(Sent(), std::vector<Bytes>{WriteRequest(c.Register, U16(c.Written))});
  }
  // Obr index 0 is the same register.
  ClearSent();
  Queue(WriteReply(290, 1));
  EXPECT_TRUE(dal.ClbWriteObr(2, 0, 12.9f));
  EXPECT_EQ(Sent(), std::vector<Bytes>{WriteRequest(290, {0x00, 0x0C})});
}

TEST_F(Dal1538Test, WriteIndexZeroExactFrames) {
  dal.SetEWrite(true);
  Queue(WriteReply(290, 1));
  Queue(WriteReply(370, 1));
  EXPECT_TRUE(dal.ClbWriteK(2, 0, 12.9f));
  EXPECT_TRUE(dal.ClbWriteK(1, 0, -1.5f));
  // 0x01 0x22 is register 290 and 0x01 0x72 is register 370, each with count 1 and byte count 2.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{
                        WithCrc({0x01, 0x10, 0x01, 0x22, 0x00, 0x01, 0x02, 0x00, 0x0C}),
                        WithCrc({0x01, 0x10, 0x01, 0x72, 0x00, 0x01, 0x02, 0xFF, 0xFF}),
                    }));
}

// A value that has no integer part to truncate to is refused before any
// exchange, without raising anything, and leaves LastError as it was.
TEST_F(Dal1538Test, WriteIndexZeroRefusesValuesWithoutAnIntegerPart) {
  // None of these has a 64-bit integer part: NaN, infinities, ±2^63 and larger magnitudes. Compare
  // 9.2233715e18f, which is accepted above.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          9223372036854775808.0f, -9223372036854775808.0f, 1.0e30f, -3.4e38f};
  dal.SetEWrite(true);
  // This runs once after a success (qvmErrOk) and once after a timeout, so the check that
  // LastError is unchanged covers both starting codes.
  for (bool failedBefore : {false, true}) {
    if (failedBefore) {
      LeaveTimeout();
    } else {
      Queue(WriteReply(370, 1));
      ASSERT_TRUE(dal.ClbWriteK(1, 0, 1.0f));
    }
    const std::uint32_t code = dal.LastError();
    ClearSent();
    for (float v : values) {
      SCOPED_TRACE(v);
      for (std::uint8_t ch = 1; ch <= 2; ++ch) {
        EXPECT_FALSE(dal.ClbWriteK(ch, 0, v));
        EXPECT_FALSE(dal.ClbWriteObr(ch, 0, v));
        EXPECT_EQ(dal.LastError(), code);
      }
    }
    // A write was made before ClearSent, so a zero here also shows that ClearSent resets the call
    // count.
    EXPECT_EQ(Calls(), 0);
  }
}

TEST_F(Dal1538Test, WriteIndexOneToNineAsSingleInTwoRegisters) {
  dal.SetEWrite(true);
  Queue(WriteReply(352, 2));
  // Register 352 is 0x0160, and 0.001f goes out as its four bytes 3A 83 12 6F with count 2 and
  // byte count 4.
  EXPECT_TRUE(dal.ClbWriteK(1, 2, 0.001f));
  EXPECT_EQ(Sent(), std::vector<Bytes>{WithCrc(
                        {0x01, 0x10, 0x01, 0x60, 0x00, 0x02, 0x04, 0x3A, 0x83, 0x12, 0x6F})});

  using QvmCoefficients::TTable;
  UseBank();
  for (TTable table : {TTable::K, TTable::Obr}) {
    for (std::uint8_t ch = 1; ch <= 2; ++ch) {
      for (std::uint8_t i = 1; i < 10; ++i) {
        const std::uint16_t reg = TqvmDal1538::kCoefRegisters[table == TTable::K ? 0 : 1][ch - 1][i];
        // Values such as 105.25 are exact in float and different for every channel and index, so a
        // wrong register would show up in the bank.
        const float v = static_cast<float>(ch * 100 + i) + 0.25f;
        ClearSent();
        EXPECT_TRUE(table == TTable::K ? dal.ClbWriteK(ch, i, v) : dal.ClbWriteObr(ch, i, v));
        EXPECT_EQ(Sent(), std::vector<Bytes>{WriteRequest(reg, FloatBytes(v))});
        EXPECT_EQ(bank.GetFloat(reg), v);
      }
    }
  }
  // K and Obr index 1 are the same registers.
  EXPECT_TRUE(dal.ClbWriteK(1, 1, 7.0f));
  float v = 0.0f;
  EXPECT_TRUE(dal.ClbReadObr(1, 1, v));
  EXPECT_EQ(v, 7.0f);
  // A not-a-number single goes out as its bits at indexes 1..9.
  ClearSent();
  const float nan = std::bit_cast<float>(0x7FC00000u);
  // At indexes 1..9 a NaN is not refused, unlike at index 0. Register 221 is Obr channel 2 index
  // 5.
  EXPECT_TRUE(dal.ClbWriteObr(2, 5, nan));
  EXPECT_EQ(Sent(), std::vector<Bytes>{WriteRequest(221, {0x7F, 0xC0, 0x00, 0x00})});
}

TEST_F(Dal1538Test, WritesWithEWriteOffSendNothingAndSucceed) {
  ASSERT_FALSE(dal.EWrite());
  LeaveTimeout();
  // With EWrite off a write still succeeds and resets LastError from the earlier timeout to
  // qvmErrOk.
  EXPECT_TRUE(dal.ClbWriteK(2, 0, 12.9f));
  EXPECT_EQ(dal.LastError(), qvmErrOk);
  EXPECT_TRUE(dal.ClbWriteK(1, 0, -1.5f));
  EXPECT_TRUE(dal.ClbWriteObr(2, 9, 0.5f));
  EXPECT_EQ(Calls(), 0);

  // A signature with "0000" in characters 5 to 8 switches writing off.
  dal.SetSignature("ABCD1234");
  // SetSignature also sets EWrite: "ABCD1234" switches it on.
  ASSERT_TRUE(dal.EWrite());
  dal.SetSignature("ABCD0000");
  EXPECT_TRUE(dal.ClbWriteK(1, 3, 1.0f));
  EXPECT_EQ(Calls(), 0);
}

TEST_F(Dal1538Test, FailedWriteReportsItsCode) {
  dal.SetEWrite(true);
  dal.SetRepeatCount(1);
  Queue({});
  EXPECT_FALSE(dal.ClbWriteK(1, 4, 1.0f));
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
  // 0x90 is function 16 with the exception bit set. LastException keeps the exception code 2.
  Queue(WithCrc({0x01, 0x90, 0x02}));
  EXPECT_FALSE(dal.ClbWriteObr(1, 4, 1.0f));
  EXPECT_EQ(dal.LastError(), qvmErrBadFunction);
  EXPECT_EQ(dal.LastException(), 2);
}

TEST_F(Dal1538Test, NoPortGivesCode1) {
  TqvmDal1538 d;
  d.SetEWrite(true);
  float v = 3.0f;
  // The driver was never given a port. Each operation fails without an exchange and reports
  // qvmErrNoPort, and the failed read still sets v to 0.
  EXPECT_EQ(d.GetDeviceNumber(), "");
  EXPECT_EQ(d.LastError(), qvmErrNoPort);
  EXPECT_EQ(d.GetSoftVer(), "");
  EXPECT_EQ(d.ClbReadSFR(1), 0.0f);
  EXPECT_FALSE(d.ClbReadK(1, 1, v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(d.ClbWriteK(1, 1, 1.0f));
  EXPECT_EQ(d.LastError(), qvmErrNoPort);
}

// --- reset -------------------------------------------------------------------

TEST_F(Dal1538Test, ResetKWritesFactoryValues) {
  struct TCase {
    bool Alt;
    std::size_t Writes;
  };
  // Without alt mapping only channel 1 is reset: ten K values and eight Obr values, since indexes
  // 0 and 1 are shared, for 18 writes. Alt mapping resets both channels, for 36.
  for (const TCase c : {TCase{false, 18}, TCase{true, 36}}) {
    SCOPED_TRACE(c.Alt);
    // Assigning bank = {} clears the registers, the write log and Silent. The channels that are
    // not reset therefore read 0.
    bank = {};
    UseBank();
    dal.SetEWrite(true);
    dal.SetAltRegMapping(c.Alt);
    ClearSent();
    dal.ResetK();
    EXPECT_EQ(dal.LastError(), qvmErrOk);
    EXPECT_EQ(dal.ResetFailures(), 0);
    EXPECT_EQ(bank.Writes.size(), c.Writes);
    EXPECT_EQ(Sent().size(), c.Writes);
    for (std::uint8_t ch = 1; ch <= 2; ++ch) {
      const bool reset = ch == 1 || c.Alt;
      float v = -1.0f;
      for (std::uint8_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(testing::Message() << int{ch} << " " << int{i});
        ASSERT_TRUE(dal.ClbReadK(ch, i, v));
        EXPECT_EQ(v, reset ? TqvmDal1538::kFactoryValues[i] : 0.0f);
        ASSERT_TRUE(dal.ClbReadObr(ch, i, v));
        EXPECT_EQ(v, reset ? TqvmDal1538::kFactoryValues[i] : 0.0f);
      }
    }
    // Index 0 as one register; every other value in two.
    EXPECT_EQ(bank.Writes[0], (std::pair<std::uint16_t, std::uint16_t>{370, 1}));
    EXPECT_EQ(bank.Writes[1], (std::pair<std::uint16_t, std::uint16_t>{371, 2}));
    EXPECT_EQ(bank.Writes[10], (std::pair<std::uint16_t, std::uint16_t>{368, 2}));
    if (c.Alt) {
      EXPECT_EQ(bank.Writes[18], (std::pair<std::uint16_t, std::uint16_t>{290, 1}));
    }
  }
}

TEST_F(Dal1538Test, ResetKGoesOnAfterAFailedWrite) {
  UseBank();
  dal.SetEWrite(true);
  dal.SetRepeatCount(1);
  // With one attempt the silent write sends once and is not logged, so 18 requests produce 17
  // logged writes.
  bank.Silent = {348};  // K index 4 of channel 1
  dal.ResetK();
  EXPECT_EQ(dal.ResetFailures(), 1);
  // The reset goes on to the end and LastError ends at the last write's result, not at the
  // failure.
  EXPECT_EQ(dal.LastError(), qvmErrOk);  // the last write's
  EXPECT_EQ(Sent().size(), 18u);
  EXPECT_EQ(bank.Writes.size(), 17u);
  EXPECT_EQ(bank.GetFloat(354), 0.5f);  // Obr 9 still written

  bank = {};
  // The last write fails this time, so LastError ends at qvmErrTimeout. ResetFailures is 1 again,
  // not 2, so the counter starts over on each ResetK.
  bank.Silent = {354};  // the last write, Obr index 9
  dal.ResetK();
  EXPECT_EQ(dal.ResetFailures(), 1);
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
}

TEST_F(Dal1538Test, ResetKWithEWriteOffSendsNothing) {
  UseBank();
  ClearSent();
  dal.ResetK();
  EXPECT_EQ(dal.ResetFailures(), 0);
  EXPECT_EQ(dal.LastError(), qvmErrOk);
  EXPECT_EQ(Calls(), 0);
}

// --- signature record ---------------------------------------------------------

TEST_F(Dal1538Test, ClbWriteSignatureMakesNoExchange) {
  QvmClock::TLocalTime t;
  t.Year = 2024, t.Month = 3, t.Day = 9, t.Hour = 23, t.Minute = 59, t.Second = 7;
  std::optional<QvmClock::TFixedClock> clock;
  // The fixed clock provides the time while it exists; the optional lets it be rebuilt with a new
  // time.
  clock.emplace(t);

  ClearSent();
  EXPECT_FALSE(dal.ClbWriteSignature());  // never set
  dal.SetSignature("ABC");
  // A three-character signature gives no record, just like no signature at all.
  EXPECT_FALSE(dal.ClbWriteSignature());  // set, but empty
  dal.SetSignature("SIGN0001");
  EXPECT_TRUE(dal.ClbWriteSignature());
  // After the eight signature characters come two zero bytes, then the year's last two digits,
  // month, day, hour, minute and second. Each of these is two decimal digits in one byte, so
  // 23:59:07 becomes 0x23 0x59 0x07.
  const TqvmCalibrationSignature::TRecord want = {'S', 'I', 'G', 'N', '0', '0', '0', '1',
                                                  0x00, 0x00, 0x24, 0x03, 0x09, 0x23, 0x59, 0x07};
  EXPECT_EQ(dal.SignatureRecord(), want);

  // Once written, no new record until ClearSignature.
  t.Second = 8;
  clock.reset();
  clock.emplace(t);
  // The time changed, but the record is still the first one because it was already written.
  EXPECT_TRUE(dal.ClbWriteSignature());
  EXPECT_EQ(dal.SignatureRecord(), want);
  // ClearSignature keeps the text and only allows a new record. The next record carries second
  // 0x08.
  dal.ClearSignature();
  EXPECT_EQ(dal.Signature(), "SIGN0001");
  EXPECT_TRUE(dal.ClbWriteSignature());
  EXPECT_EQ(dal.SignatureRecord()[15], 0x08);
  EXPECT_EQ(Calls(), 0);
}

TEST_F(Dal1538Test, ClbWriteSignatureFollowsThePreviousExchange) {
  dal.SetSignature("SIGN0001");
  LeaveTimeout();
  // The record follows the previous exchange's outcome: after a timeout it is refused and
  // LastError is kept.
  EXPECT_FALSE(dal.ClbWriteSignature());
  EXPECT_EQ(dal.LastError(), qvmErrTimeout);
  // Still not written: once an exchange succeeds it is.
  Queue(ReadReply({0x02, 0x07}));
  ASSERT_EQ(dal.GetSoftVer(), "02.07");
  EXPECT_TRUE(dal.ClbWriteSignature());
  LeaveTimeout();
  // Once written, the record holds even though the last exchange failed.
  EXPECT_TRUE(dal.ClbWriteSignature());  // already written
}

TEST_F(Dal1538Test, CanHold) {
  struct TCase {
    std::uint8_t Index;
    float Value;
    bool Holds;
  };
  // Index 0 holds only whole numbers from -32768 to 32767. Indexes 1..9 hold any single, including
  // NaN and 1e30. CanHold is stricter than ClbWriteK, which truncates 12.9 and sends it.
  const TCase cases[] = {
      {0, 0.0f, true},        {0, -1.0f, true},       {0, 32767.0f, true},   {0, -32768.0f, true},
      {0, 32768.0f, false},   {0, -32769.0f, false},  {0, 12.9f, false},     {0, -0.5f, false},
      {0, 1.0e10f, false},    {0, std::numeric_limits<float>::quiet_NaN(), false},
      {0, std::numeric_limits<float>::infinity(), false},
      {1, 12.9f, true},       {9, 1.0e30f, true},     {5, std::numeric_limits<float>::quiet_NaN(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(TqvmDal1538::CanHold(c.Index, c.Value), c.Holds) << int{c.Index} << " " << c.Value;
}

}  // namespace

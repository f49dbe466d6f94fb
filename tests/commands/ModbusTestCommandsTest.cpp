// The command runners against a scripted line: the exact requests each command
// sends, and the exact data-log lines, request text and decoded values it makes
// of the replies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModbusTestCommands.h"
#include "QvMComPort.h"
#include "QvmText.h"
#include "ScriptedModbusLine.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Number formats handed to the commands and formatters; the separator alone picks between outputs
// such as "3.141593" and "3,141593".
const TNumberFormat kDot{"."};
const TNumberFormat kComma{","};

// Expected request text and data lines are built with the same hex helper the commands use, which
// writes each byte as two upper-case digits and a space: {0x00, 0x0A} gives "00 0A ", and an empty
// span gives "".
std::string Hex(const Bytes& b) { return QvmText::HexText(b); }

// Takes the first vector by value so it can append to that copy and return it.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Requests at address 1, with their CRC.
Bytes Read3(std::uint16_t start, std::uint16_t count) {
  // Function-3 request: address 1, function 3, then start and count each high byte first, then the
  // CRC from WithCrc. For example, Read3(2201, 1) carries 08 99 00 01.
  return WithCrc({1, 3, std::uint8_t(start >> 8), std::uint8_t(start), std::uint8_t(count >> 8),
                  std::uint8_t(count)});
}
// Function-6 single-register write, built the same way. The dose and plain-write cases queue this
// same frame as the reply, an echo of the request.
Bytes Write6(std::uint16_t reg, std::uint16_t value) {
  return WithCrc({1, 6, std::uint8_t(reg >> 8), std::uint8_t(reg), std::uint8_t(value >> 8),
                  std::uint8_t(value)});
}
// Replies at address 1, with their CRC.
Bytes Reply3(const Bytes& data) {
  // A function-3 reply whose byte-count field is the data length. Reply3({0x12, 0x34}) therefore
  // says 2 bytes, one register.
  return WithCrc(Concat({1, 3, std::uint8_t(data.size())}, data));
}
// 128 bytes of i*3+1, kept modulo 256 by the cast (i = 100 gives 45). This makes the eight 16-byte
// rows of the archive dump differ from one another.
Bytes Bytes128() {
  Bytes b(128);
  for (int i = 0; i < 128; ++i) b[i] = std::uint8_t(i * 3 + 1);
  return b;
}

// Test fixture that is also the scripted line, so Queue, Sent, ClearSent and the protocol object
// come straight from the base class.
class CommandLine : public ::testing::Test, protected TScriptedModbusLine {
 protected:
  // A failed open stops the test at once. With one attempt, a silent request is sent only once
  // unless a case raises the repeat count.
  void SetUp() override {
    ASSERT_TRUE(OpenLine());
    mb.SetRepeatCount(1);
  }
  // Replies in order; an empty one leaves the line silent for that request.
  void Queue(const std::vector<Bytes>& replies) {
    // Names the base Queue explicitly, because this overload hides it.
    for (const Bytes& r : replies) TScriptedModbusLine::Queue(r);
  }
};

// One row of the wire table: the command to run, what the line answers, and what the outcome must
// hold.
struct TRunCase {
  using TRun = std::function<TCommandOutcome(TqvmModBusProtocol&)>;
  using TCheck = std::function<void(const TCommandOutcome&)>;
  // The defaults (no query, error 0, one attempt, no check) let a plain success case give only its
  // first five fields.
  TRunCase(const char* name, TRun run, std::vector<Bytes> replies, std::vector<Bytes> requests,
           std::vector<std::string> lines, std::optional<std::string> query = std::nullopt,
           std::uint32_t error = 0, int repeat = 1, TCheck check = {})
      : Name(name), Run(std::move(run)), Replies(std::move(replies)), Requests(std::move(requests)),
        Lines(std::move(lines)), Query(std::move(query)), Error(error), Repeat(repeat),
        Check(std::move(check)) {}
  const char* Name;
  TRun Run;
  std::vector<Bytes> Replies;    // one per request, in order (empty: silence)
  std::vector<Bytes> Requests;   // expected on the line, in order
  // Expected data-log lines in order. They start with "OK" or "Failed", and a failure adds
  // "ErrCode=n".
  std::vector<std::string> Lines;
  // Expected request text, or nullopt where the case expects none.
  std::optional<std::string> Query;
  // Expected ErrorCode; the test also requires Ok to be true exactly when this is 0.
  std::uint32_t Error;
  // Attempts per request. A silent line makes the command send the same request this many times,
  // which is why the silent cases list it 2 or 3 times.
  int Repeat;
  TCheck Check;  // decoded values
};

// Lets gtest print a failing parameter as its case name instead of its raw fields.
void PrintTo(const TRunCase& c, std::ostream* os) { *os << c.Name; }

class Commands : public CommandLine, public ::testing::WithParamInterface<TRunCase> {};

TEST_P(Commands, SendsAndShows) {
  const TRunCase& c = GetParam();
  // The case's attempt count replaces the SetUp value of 1 before any reply is queued.
  mb.SetRepeatCount(static_cast<std::uint8_t>(c.Repeat));
  Queue(c.Replies);
  const TCommandOutcome o = c.Run(mb);
  // Compares every byte of every frame sent, retries included, against the expected list.
  EXPECT_EQ(Sent(), c.Requests);
  EXPECT_EQ(o.Lines, c.Lines);
  EXPECT_EQ(o.Query, c.Query);
  EXPECT_EQ(o.ErrorCode, c.Error);
  // Ok must agree with the error code, so a case cannot pass with a code set but Ok true.
  EXPECT_EQ(o.Ok, c.Error == 0);
  if (c.Check) c.Check(o);
}

// Identification request to address 1: address, function 0x11 and its two CRC bytes. IdAbc expects
// its hex text as the query.
const Bytes kIdRequest = {0x01, 0x11, 0xC0, 0x2C};

// Dose read, write and state cases share their shape.
TRunCase DoseRead(const char* name, Bytes data, const char* line, double litres, const char* shown) {
  // Reads one register at 2201. The value is in tenths: 00 7B is 123, so 12.3, shown as "12,3"
  // with a comma. The data line has no trailing space, unlike HexText, and DataHex must equal it.
  return {name,
          [](TqvmModBusProtocol& m) { return RunReadDose(m, 1); },
          {Reply3(data)},
          {Read3(2201, 1)},
          {"OK", "=Данные=", line},
          Hex(Read3(2201, 1)),
          0,
          1,
          [litres, shown, line](const TCommandOutcome& o) {
            ASSERT_TRUE(o.Dose.has_value());
            EXPECT_NEAR(*o.Dose, litres, 1e-9);
            EXPECT_EQ(FormatDose(*o.Dose, kComma), shown);
            EXPECT_EQ(o.DataHex, line);
          }};
}
TRunCase DoseWrite(const char* name, double litres, std::uint16_t value) {
  return {name,
          [litres](TqvmModBusProtocol& m) { return RunWriteDose(m, 1, litres); },
          {Write6(2201, value)},
          {Write6(2201, value)},
          {"OK"},
          Hex(Write6(2201, value))};
}
// Reads one register at 2202 and appends the state text line. The state is the two data bytes high
// byte first, so {0x01, 0x00} is 256, which falls under the error text.
TRunCase DoseState(const char* name, Bytes data, const char* line, const char* text) {
  return {name,
          [](TqvmModBusProtocol& m) { return RunReadDoseState(m, 1); },
          {Reply3(data)},
          {Read3(2202, 1)},
          {"OK", "=Данные=", line, std::string("Состояние дозатора: ") + text},
          Hex(Read3(2202, 1)),
          0,
          1,
          [data](const TCommandOutcome& o) {
            EXPECT_EQ(o.State, std::uint16_t(data[0] * 256 + data[1]));
          }};
}
// Start, pause and stop each write a value to 2202 (1, 2 and 0), and reset writes 1 to 2203. Each
// gets its echo back and shows only "OK".
TRunCase DoseCommand(const char* name, std::function<TCommandOutcome(TqvmModBusProtocol&)> run,
                     std::uint16_t reg, std::uint16_t value) {
  return {name, std::move(run), {Write6(reg, value)}, {Write6(reg, value)}, {"OK"},
          Hex(Write6(reg, value))};
}

// Builds the whole wire table. Integrator totals add a single-float fraction to a whole part read
// 12 registers later: IntegratorV1 (row 12) reads 384 then 396, and 0.5 (3F 00 00 00) plus 12
// gives 12.5. Q1 gives 0.25 (3E 80 00 00) plus 65536, which is 65536.25.
std::vector<TRunCase> Cases() {
  const Bytes archive = Bytes128();
  // Archive dump lines: the two header lines, eight rows of 16 bytes, then an empty line. The
  // empty line appears because 128 is a whole number of 16-byte rows, as in
  // ReadEightEndsWithEmptyLine. With 18 bytes (ReadNine) the last row "AB CD " ends the list
  // instead.
  std::vector<std::string> archiveLines = {"OK", "=Данные="};
  for (int i = 0; i < 8; ++i) archiveLines.push_back(QvmText::HexText(std::span(archive).subspan(16 * i, 16)));
  archiveLines.push_back("");
  // Sixteen bytes, which is eight registers and exactly one full dump row.
  const Bytes eightRegs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};

  // Error codes across the table: 2 after every attempt met silence, and 4 for an exception reply
  // (function byte with 0x80 set), whose code byte goes to ExceptionCode. 7 (qvmErrBadCount)
  // refuses the input before anything is sent, so no request is expected. 8 is a reply carrying
  // fewer registers than asked.
  return {
      // Identification.
      {"IdAbc",
       [](TqvmModBusProtocol& m) { return RunIdentify(m, 1); },
       {WithCrc({1, 0x11, 0, 3, 'A', 'B', 'C'})},
       {kIdRequest},
       {"OK", "ID = ABC"},
       "01 11 C0 2C ",
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_EQ(o.Text, "ABC"); }},
      {"IdCyrillicDecoded",
       [](TqvmModBusProtocol& m) { return RunIdentify(m, 1); },
       // "ДАЛ-15.38 №7" in code page 1251, a control byte dropped by the master.
       {WithCrc({1, 0x11, 0, 13, 0xC4, 0xC0, 0xCB, '-', '1', '5', '.', '3', '8', 0x0D, ' ', 0xB9,
                 '7'})},
       {kIdRequest},
       {"OK", "ID = ДАЛ-15.38 №7"},
       "01 11 C0 2C "},
      {"IdSilentLine",
       [](TqvmModBusProtocol& m) { return RunIdentify(m, 1); },
       {{}, {}, {}},
       {kIdRequest, kIdRequest, kIdRequest},
       {"Failed", "ErrCode=2"},
       std::nullopt,
       2,
       3},

      // Register read.
      {"ReadThreeWithLong",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 3, true, false, kDot); },
       {Reply3({0x00, 0x01, 0x00, 0x02, 0x40, 0x49})},
       {Read3(0, 3)},
       {"OK", "=Данные=", "00 01 00 02 40 49 ", "long: 65538"},
       Hex(Read3(0, 3)),
       0,
       1,
       [](const TCommandOutcome& o) {
         // The long is the first two registers, high word first: 00 01 00 02 is 0x00010002, which
         // is 65538.
         EXPECT_EQ(o.Long, 65538u);
         // DataHex keeps HexText's trailing space.
         EXPECT_EQ(o.DataHex, "00 01 00 02 40 49 ");
       }},
      {"ReadEightEndsWithEmptyLine",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 100, 8, false, false, kDot); },
       {Reply3(eightRegs)},
       {Read3(100, 8)},
       {"OK", "=Данные=", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", ""},
       Hex(Read3(100, 8))},
      {"ReadNineWrapsAfterEight",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 9, false, false, kDot); },
       {Reply3(Concat(eightRegs, {0xAB, 0xCD}))},
       {Read3(0, 9)},
       {"OK", "=Данные=", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", "AB CD "},
       Hex(Read3(0, 9))},
      // Fewer registers than asked: no answer to this request, nothing shown.
      {"ShortReplyFailsWithCode8",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 3, false, false, kDot); },
       {Reply3({0x00, 0x07})},
       {Read3(0, 3)},
       {"Failed", "ErrCode=8"},
       std::nullopt,
       8},
      {"PiWithDot",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 2, false, true, kDot); },
       {Reply3({0x40, 0x49, 0x0F, 0xDB})},
       {Read3(0, 2)},
       {"OK", "=Данные=", "40 49 0F DB ", "float:     3.141593"},
       Hex(Read3(0, 2)),
       0,
       1,
       [](const TCommandOutcome& o) {
         // 40 49 0F DB is the single-precision pattern nearest pi, taken from the first two
         // registers.
         ASSERT_TRUE(o.Float.has_value());
         // EXPECT_FLOAT_EQ allows a few units in the last place, so the exact single value is
         // given rather than a rounded one.
         EXPECT_FLOAT_EQ(*o.Float, 3.14159274f);
       }},
      {"PiWithComma",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 2, false, true, kComma); },
       {Reply3({0x40, 0x49, 0x0F, 0xDB})},
       {Read3(0, 2)},
       {"OK", "=Данные=", "40 49 0F DB ", "float:     3,141593"},
       Hex(Read3(0, 2))},
      {"AllOnesLongAndNan",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 2, true, true, kComma); },
       {Reply3({0xFF, 0xFF, 0xFF, 0xFF})},
       {Read3(0, 2)},
       {"OK", "=Данные=", "FF FF FF FF ", "long: 4294967295", "float:          NAN"},
       Hex(Read3(0, 2))},
      {"SignallingNanIsError",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 2, true, true, kDot); },
       {Reply3({0x7F, 0x80, 0x00, 0x01})},
       {Read3(0, 2)},
       {"OK", "=Данные=", "7F 80 00 01 ", "long: 2139095041", "float: error"},
       Hex(Read3(0, 2)),
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_FALSE(o.Float.has_value()); }},
      {"OneRegisterNoDecodings",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 7, 1, true, true, kDot); },
       {Reply3({0x00, 0x05})},
       {Read3(7, 1)},
       {"OK", "=Данные=", "00 05 "},
       Hex(Read3(7, 1)),
       0,
       1,
       [](const TCommandOutcome& o) {
         // One register is only 2 bytes, too few for either a long or a float. Both decodings are
         // then absent even though both were asked for, and the lines stop after the hex.
         EXPECT_FALSE(o.Long.has_value());
         EXPECT_FALSE(o.Float.has_value());
       }},
      {"ZeroCountExceptionReply",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 1, 0, 0, false, false, kDot); },
       {WithCrc({1, 0x83, 0x03})},
       {Read3(0, 0)},
       {"Failed", "ErrCode=4"},
       std::nullopt,
       4,
       1,
       [](const TCommandOutcome& o) { EXPECT_EQ(o.ExceptionCode, 3); }},

      // Integrators.
      {"IntegratorV1",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 12, kComma); },
       {Reply3({0x3F, 0, 0, 0, 0, 0, 0, 0}), Reply3({0, 0, 0, 0x0C, 0, 0, 0, 0})},
       {Read3(384, 4), Read3(396, 4)},
       {"OK", "Raw: 3F 00 00 00 ", "Raw(i): 00 00 00 0C ", "V1 =    12,500000 M3"},
       Hex(Read3(384, 4)) + "; " + Hex(Read3(396, 4)),
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_EQ(o.Value, 12.5); }},
      {"IntegratorQ1",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 0, kDot); },
       {Reply3({0x3E, 0x80, 0, 0, 0, 0, 0, 0}), Reply3({0, 1, 0, 0, 0, 0, 0, 0})},
       {Read3(432, 4), Read3(444, 4)},
       {"OK", "Raw: 3E 80 00 00 ", "Raw(i): 00 01 00 00 ", "Q1 = 65536.250000 МВт*ч"},
       Hex(Read3(432, 4)) + "; " + Hex(Read3(444, 4))},
      {"IntegratorSecondReadTimesOut",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 0, kDot); },
       {Reply3({0x3F, 0, 0, 0, 0, 0, 0, 0}), {}, {}},
       {Read3(432, 4), Read3(444, 4), Read3(444, 4)},
       {"OK", "Raw: 3F 00 00 00 ", "Failed", "ErrCode=2"},
       Hex(Read3(444, 4)) + "; ",
       2,
       2},
      {"IntegratorFirstReadFails",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 5, kDot); },
       {WithCrc({1, 0x83, 0x02})},
       {Read3(442, 4)},
       {"Failed", "ErrCode=4"},
       std::nullopt,
       4},
      {"IntegratorTwork1",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 18, kDot); },
       {Reply3({0, 0, 1, 0, 0, 0, 0, 0})},
       {Read3(514, 4)},
       {"OK", "Raw: 00 00 01 00 ", "Twork1 = 256 сек"},
       Hex(Read3(514, 4)) + "; ",
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_EQ(o.Long, 256u); }},
      {"IntegratorT1Cyrillic",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 30, kComma); },
       {Reply3({0x41, 0xA4, 0, 0, 0, 0, 0, 0})},
       {Read3(256, 4)},
       {"OK", "Raw: 41 A4 00 00 ", "Т1 =    20,500000 град."},
       Hex(Read3(256, 4)) + "; "},
      {"IntegratorCurrentValueSignallingNan",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 26, kDot); },
       {Reply3({0xFF, 0x80, 0, 1, 0, 0, 0, 0})},
       {Read3(324, 4)},
       {"OK", "Raw: FF 80 00 01 ", "Gv1 = error M3/ч"},
       Hex(Read3(324, 4)) + "; ",
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_FALSE(o.Value.has_value()); }},
      {"IntegratorTotalSignallingNanFraction",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, 6, kDot); },
       {Reply3({0x7F, 0x80, 0, 1, 0, 0, 0, 0}), Reply3({0, 0, 0, 9, 0, 0, 0, 0})},
       {Read3(408, 4), Read3(420, 4)},
       {"OK", "Raw: 7F 80 00 01 ", "Raw(i): 00 00 00 09 ", "M1 = error T"},
       Hex(Read3(408, 4)) + "; " + Hex(Read3(420, 4))},
      {"IntegratorRowOutsideListRefused",
       [](TqvmModBusProtocol& m) { return RunReadIntegrator(m, 1, kIntegratorCount, kDot); },
       {},
       {},
       {"Failed", "ErrCode=7"},
       std::nullopt,
       qvmErrBadCount},

      // Archive.
      {"ArchiveBlock",
       [](TqvmModBusProtocol& m) { return RunReadArchive(m, 1, 0x0102); },
       {WithCrc(Concat({1, 0x41, 0x80}, archive))},
       {WithCrc({1, 0x41, 0x01, 0x02, 0x00, 0x01})},
       archiveLines,
       Hex(WithCrc({1, 0x41, 0x01, 0x02, 0x00, 0x01})),
       0,
       1,
       [archive](const TCommandOutcome& o) { EXPECT_EQ(o.DataHex, Hex(archive)); }},
      {"ArchiveShortReplyTimesOut",
       [](TqvmModBusProtocol& m) { return RunReadArchive(m, 1, 0); },
       {WithCrc({1, 0x41, 0x04, 1, 2, 3, 4})},
       {WithCrc({1, 0x41, 0, 0, 0, 1})},
       {"Failed", "ErrCode=2"},
       std::nullopt,
       2},

      // Dosing controller.
      DoseRead("Dose123", {0x00, 0x7B}, "00 7B", 12.3, "12,3"),
      DoseRead("DoseMax", {0xFF, 0xFF}, "FF FF", 6553.5, "6553,5"),
      DoseRead("DoseZero", {0x00, 0x00}, "00 00", 0.0, "0,0"),
      DoseState("StateStopped", {0x00, 0x00}, "00 00", "остановлен"),
      DoseState("StateRunning", {0x00, 0x01}, "00 01", "запущен"),
      DoseState("StatePaused", {0x00, 0x02}, "00 02", "пауза"),
      DoseState("State256IsError", {0x01, 0x00}, "01 00", "ошибка"),
      DoseWrite("WriteDoseMax", 6553.5, 65535),
      DoseWrite("WriteDoseTenth", 0.1, 1),
      DoseWrite("WriteDose123", 12.3, 123),
      DoseWrite("WriteDoseAboveRangeClamped", 7000.0, 65535),
      DoseWrite("WriteDoseNegativeClamped", -3.0, 0),
      DoseWrite("WriteDoseNanIsZero", std::numeric_limits<double>::quiet_NaN(), 0),
      DoseCommand("Start", [](TqvmModBusProtocol& m) { return RunDoseCommand(m, 1, 1); }, 2202, 1),
      DoseCommand("Pause", [](TqvmModBusProtocol& m) { return RunDoseCommand(m, 1, 2); }, 2202, 2),
      DoseCommand("Stop", [](TqvmModBusProtocol& m) { return RunDoseCommand(m, 1, 0); }, 2202, 0),
      DoseCommand("Reset", [](TqvmModBusProtocol& m) { return RunDoseReset(m, 1); }, 2203, 1),
      {"WriteDoseSilentLine",
       [](TqvmModBusProtocol& m) { return RunWriteDose(m, 1, 12.3); },
       {{}, {}, {}},
       {Write6(2201, 123), Write6(2201, 123), Write6(2201, 123)},
       {"Failed", "ErrCode=2"},
       std::nullopt,
       2,
       3},
      {"WriteDoseExceptionReply",
       [](TqvmModBusProtocol& m) { return RunWriteDose(m, 1, 1.0); },
       {WithCrc({1, 0x86, 0x02})},
       {Write6(2201, 10)},
       {"Failed", "ErrCode=4"},
       std::nullopt,
       4,
       1,
       [](const TCommandOutcome& o) { EXPECT_EQ(o.ExceptionCode, 2); }},
      {"DoseReadSilentLine",
       [](TqvmModBusProtocol& m) { return RunReadDose(m, 1); },
       {{}, {}},
       {Read3(2201, 1), Read3(2201, 1)},
       {"Failed", "ErrCode=2"},
       std::nullopt,
       2,
       2,
       [](const TCommandOutcome& o) { EXPECT_FALSE(o.Dose.has_value()); }},

      // Plain writes.
      {"WriteRegister",
       [](TqvmModBusProtocol& m) { return RunWriteRegister(m, 1, 1, 3); },
       {WithCrc({1, 6, 0, 1, 0, 3})},
       {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
       {"OK"},
       "01 06 00 01 00 03 98 0B "},
      {"WriteRegistersEnabled",
       [](TqvmModBusProtocol& m) {
         // EWrite must be on before the call; otherwise the write is held back, as
         // WriteRegistersHeldBack shows, with nothing sent and Suppressed set.
         m.SetEWrite(true);
         // Four data bytes make two registers. The request carries count 00 02 and byte count 04
         // ahead of the data.
         return RunWriteRegisters(m, 1, 1, {0x00, 0x0A, 0x01, 0x02});
       },
       {WithCrc({1, 0x10, 0, 1, 0, 2})},
       {{0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x92, 0x30}},
       {"OK"},
       "01 10 00 01 00 02 04 00 0A 01 02 92 30 ",
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_FALSE(o.Suppressed); }},
      {"WriteRegistersHeldBack",
       [](TqvmModBusProtocol& m) { return RunWriteRegisters(m, 1, 1, {0x00, 0x0A}); },
       {},
       {},
       {"OK"},
       std::nullopt,
       0,
       1,
       [](const TCommandOutcome& o) { EXPECT_TRUE(o.Suppressed); }},
      {"WriteRegistersOddByteCountRefused",
       [](TqvmModBusProtocol& m) {
         // With EWrite on, the refusal can only come from the 3-byte payload, which is not a whole
         // number of registers.
         m.SetEWrite(true);
         return RunWriteRegisters(m, 1, 1, {0x00, 0x0A, 0x01});
       },
       {},
       {},
       {"Failed", "ErrCode=7"},
       std::nullopt,
       qvmErrBadCount},
      {"AddressAbove127Refused",
       [](TqvmModBusProtocol& m) { return RunReadRegisters(m, 128, 0, 2, false, false, kDot); },
       {},
       {},
       {"Failed", "ErrCode=7"},
       std::nullopt,
       qvmErrBadCount},
  };
}

// Each case's Name becomes the test name, so names must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, Commands, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TRunCase>& i) { return i.param.Name; });

TEST_F(CommandLine, AddressIsSetBeforeEachCommand) {
  // The reply comes from address 0x2A (42) with one identification byte, 'X'.
  Queue({WithCrc({0x2A, 0x11, 0, 1, 'X'})});
  const TCommandOutcome o = RunIdentify(mb, 42);
  // The command leaves the protocol on the address it was given, not the address 1 used elsewhere.
  EXPECT_EQ(mb.NetAddr(), 42);
  ASSERT_EQ(Sent().size(), 1u);
  // Only address 0x2A and function 0x11, with their CRC.
  EXPECT_EQ(Sent()[0], WithCrc({0x2A, 0x11}));
  EXPECT_EQ(o.Lines, (std::vector<std::string>{"OK", "ID = X"}));
}

// A register read whose count runs past the command's buffer still dumps every
// register, the ones the reply did not bring as 00 00.
TEST_F(CommandLine, DumpCoversCountBeyondBuffer) {
  // 600 registers: more than one reply carries, so no reply answers the
  // read (the dump would run beyond the reply buffer).
  Queue({Reply3({0x12, 0x34})});
  const TCommandOutcome o = RunReadRegisters(mb, 1, 0, 600, false, false, kDot);
  EXPECT_FALSE(o.Ok);
  // The same code and line as ShortReplyFailsWithCode8. 600 registers would be 1200 bytes, more
  // than a one-byte count field can state.
  EXPECT_EQ(o.ErrorCode, qvmErrDataLength);
  EXPECT_EQ(o.Lines, (std::vector<std::string>{"Failed", "ErrCode=8"}));
}

// A float to format, the separator text and the exact 12-column result.
struct TFloatCase {
  double Value;
  const char* Separator;
  const char* Text;
};

// FormatFloat12 right-aligns six decimals in 12 characters. A longer number is shown whole,
// infinities show as INF or -INF, and NaN shows as NAN whatever its sign.
TEST(Formatting, Float12) {
  const double inf = std::numeric_limits<double>::infinity();
  // "    0.000000" is four spaces plus eight characters. 1e-7 rounds to zero at six decimals.
  const TFloatCase cases[] = {
      {0.0, ".", "    0.000000"},
      {-1.5, ",", "   -1,500000"},
      {1e-7, ".", "    0.000000"},
      {123456789.0, ".", "123456789.000000"},  // wider than the field: no cut
      {1234.5, "\u066B", " 1234\u066B500000"},  // the separator counts as one character
      {inf, ",", "         INF"},
      {-inf, ",", "        -INF"},
      {std::numeric_limits<double>::quiet_NaN(), ",", "         NAN"},
      {-std::numeric_limits<double>::quiet_NaN(), ",", "         NAN"},
  };
  for (const TFloatCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // A TNumberFormat is built from each separator string, so multi-byte separators pass through
    // unchanged.
    EXPECT_EQ(FormatFloat12(c.Value, TNumberFormat{c.Separator}), c.Text);
  }
}

// FormatSingle takes the raw 32-bit pattern. Quiet NaNs (7FC00000, FFFFFFFF) show as NAN, while
// signalling ones give nullopt: exponent all ones, top mantissa bit clear, mantissa nonzero
// (7F800001, FF800001, 7FBFFFFF). The smallest denormal 00000001 shows zero, and C2F6E979 is the
// nearest single to -123.456.
TEST(Formatting, SinglePatterns) {
  struct {
    std::uint32_t Bits;
    std::optional<std::string> Text;
  } cases[] = {
      {0x40490FDB, "    3.141593"}, {0x7F800000, "         INF"}, {0xFF800000, "        -INF"},
      {0x7FC00000, "         NAN"}, {0xFFFFFFFF, "         NAN"}, {0x7F800001, std::nullopt},
      {0xFF800001, std::nullopt},   {0x7FBFFFFF, std::nullopt},   {0x00000001, "    0.000000"},
      {0xC2F6E979, " -123.456001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bits);
    EXPECT_EQ(FormatSingle(c.Bits, kDot), c.Text);
  }
}

TEST(Formatting, HexAndDose) {
  const std::uint8_t b[] = {0x00, 0x0A, 0xFF, 0x7B};
  EXPECT_EQ(QvmText::HexText(b), "00 0A FF 7B ");
  EXPECT_EQ(QvmText::HexText(std::span(b).first(0)), "");
  EXPECT_EQ(FormatDose(12.3, kComma), "12,3");
  EXPECT_EQ(FormatDose(6553.5, kDot), "6553.5");
  // FormatDose clamps to 0 through 6553.5 before formatting, so 9999 shows as the maximum.
  EXPECT_EQ(FormatDose(9999.0, kDot), "6553.5");
  EXPECT_EQ(FormatDose(-1.0, kComma), "0,0");
  // Only states 0, 1 and 2 have names of their own; 3 and 65535 get the error text.
  EXPECT_EQ(DoseStateText(3), "ошибка");
  EXPECT_EQ(DoseStateText(65535), "ошибка");
}

TEST(IntegratorList, Rows) {
  // A list row reads as register, name in parentheses, then kind.
  EXPECT_EQ(IntegratorListText(0), "432 (Q1) [float]");
  EXPECT_EQ(IntegratorListText(18), "514 (Twork1) [long]");
  EXPECT_EQ(IntegratorListText(26), "324 (Gv1) [float]");
  EXPECT_EQ(IntegratorListText(30), "256 (\xD0\xA2" "1) [float]");  // Cyrillic Т
  EXPECT_EQ(IntegratorListText(33), "284 (P2) [float]");
  // Rows outside 0 to 33, above or below, give empty text.
  EXPECT_EQ(IntegratorListText(34), "");
  EXPECT_EQ(IntegratorListText(-1), "");
  // Rows 28 and 29 differ in whether their unit's T is Latin or Cyrillic, so a lookup must not
  // treat the two as one character.
  EXPECT_STREQ(IntegratorTable[28].Unit, "T/ч");         // Latin T
  EXPECT_STREQ(IntegratorTable[29].Unit, "\xD0\xA2/ч");  // Cyrillic Т
  EXPECT_STREQ(IntegratorTable[31].Name, "\xD0\xA2" "2");
  // The table's kinds come in three blocks. Rows 0 to 17 are totals whose second register is 12
  // above the first, rows 18 to 25 are counters shown as longs, and the rest are float readings
  // with no second register.
  for (int r = 0; r < kIntegratorCount; ++r) {
    SCOPED_TRACE(r);
    const bool counter = r >= 18 && r <= 25;
    EXPECT_STREQ(IntegratorKindText(IntegratorTable[r].Kind), counter ? "[long]" : "[float]");
    EXPECT_EQ(IntegratorTable[r].SecondRegister, r <= 17 ? IntegratorTable[r].Register + 12 : 0);
    const TIntegratorKind kind = r <= 17 ? TIntegratorKind::Total : counter ? TIntegratorKind::Counter
                                                                            : TIntegratorKind::Reading;
    EXPECT_EQ(IntegratorTable[r].Kind, kind);
    // Every name finds its own row, whatever the letter case.
    EXPECT_EQ(FindIntegratorRow(IntegratorTable[r].Name), r);
  }
  // Lookup ignores letter case: "gm2" and "TWORK1" find their rows.
  EXPECT_EQ(FindIntegratorRow("gm2"), 29);
  EXPECT_EQ(FindIntegratorRow("TWORK1"), 18);
  // A Latin t is also accepted for the Cyrillic name in row 30.
  EXPECT_EQ(FindIntegratorRow("t1"), 30);          // a Latin T for the Cyrillic one
  EXPECT_EQ(FindIntegratorRow("\xD1\x82" "2"), 31);  // Cyrillic lower-case т
  // Unknown and empty names both give -1.
  EXPECT_EQ(FindIntegratorRow("Q7"), -1);
  EXPECT_EQ(FindIntegratorRow(""), -1);
}

// Each row is read and decoded by its kind alone: a total reads its two
// register pairs (fraction first, then the whole part), a counter and a
// reading one pair, whatever their place in the list.
TEST_F(CommandLine, EveryRowIsReadByItsKind) {
  for (int r = 0; r < kIntegratorCount; ++r) {
    SCOPED_TRACE(r);
    const TIntegratorRow& row = IntegratorTable[r];
    // Clears the sent list for each row, so Sent holds only this row's requests.
    ClearSent();
    // 1.5 as a single, then 7 as a whole part: a total shows 8.5, a counter
    // 0x3FC00000, a reading 1.5.
    Queue({Reply3({0x3F, 0xC0, 0, 0, 0, 0, 0, 0}), Reply3({0, 0, 0, 7, 0, 0, 0, 0})});
    const TCommandOutcome o = RunReadIntegrator(mb, 1, r, kDot);
    // Streams the error code into the failure message.
    ASSERT_TRUE(o.Ok) << o.ErrorCode;
    const std::string name = std::string(row.Name) + " = ";
    switch (row.Kind) {
      case TIntegratorKind::Total:
        EXPECT_EQ(Sent(), (std::vector<Bytes>{Read3(row.Register, 4), Read3(row.SecondRegister, 4)}));
        EXPECT_EQ(o.Value, 8.5);
        // Totals and readings use the 12-column float field, then a space and the unit.
        EXPECT_EQ(o.Lines.back(), name + "    8.500000 " + row.Unit);
        break;
      case TIntegratorKind::Counter:
        EXPECT_EQ(Sent(), std::vector<Bytes>{Read3(row.Register, 4)});
        EXPECT_EQ(o.Long, 0x3FC00000u);
        // A counter is printed in plain decimal, with no padding.
        EXPECT_EQ(o.Lines.back(), name + "1069547520 " + row.Unit);
        break;
      case TIntegratorKind::Reading:
        EXPECT_EQ(Sent(), std::vector<Bytes>{Read3(row.Register, 4)});
        EXPECT_EQ(o.Value, 1.5);
        EXPECT_EQ(o.Lines.back(), name + "    1.500000 " + row.Unit);
        break;
    }
    // A reply left over from a one-read row is not taken for the next request.
    std::lock_guard l(st->Mutex);
    st->Queue.clear();
  }
}

}  // namespace

// What the Modbus master tells a watcher of the line: each attempt's request
// and its reply, whole or partial, with the attempt number and the outcome of
// the attempt, line by line as the trace and the traffic monitor show them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedModbusLine.h"
#include "TrafficRecorder.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using O = TqvmAttemptOutcome;

// Lines, Outcomes, Queue, st and mb all come from these two bases, so a test can drive the master
// and read back what was recorded without any wiring of its own.
class ModbusTrafficTest : public ::testing::Test, protected TTrafficRecorder, protected TScriptedModbusLine {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before it runs if the line cannot be opened; address 1
    // matches the first byte of every scripted reply.
    ASSERT_TRUE(OpenLine());
    mb.SetNetAddr(1);
    Watch(mb);
  }
};

// Read1 reads one register into this buffer; its content is never checked, only the traffic is.
std::uint8_t gData[256];

struct TCase {
  const char* Name;
  std::uint8_t Repeat;
  std::vector<Bytes> Replies;  // one per attempt; empty: silence
  std::function<bool(TqvmModBusProtocol&)> Run;
  bool Ok;
  std::vector<std::string> Lines;  // after the time of day
  // A sent request records Ok, so each attempt adds two entries; "bad CRC, then good" gives Ok,
  // BadCrc, Ok, Ok.
  std::vector<O> Outcomes;
};

bool Read1(TqvmModBusProtocol& m) { return m.ReadRegisters(0, 1, gData); }

// Read1's request: address 1, function 3, start 0, count 1, then the CRC, low byte first.
const char kRead1[] = "> 01 03 00 00 00 01 84 0A";

TEST_F(ModbusTrafficTest, EveryAttemptWithItsOutcome) {
  // Repeat caps the attempts shown as "#k/n". A bad CRC leads to a second attempt, but an
  // exception, a wrong function or a mismatched echo ends the operation after one attempt even
  // when three are allowed.
  const std::vector<TCase> cases = {
      {"good read", 3, {WithCrc({1, 3, 2, 0, 7})}, Read1, true,
       {std::string("#1/3 ") + kRead1, "#1/3 < 01 03 02 00 07 F9 86  [OK]"}, {O::Ok, O::Ok}},
      {"silence", 1, {{}}, Read1, false,
       {std::string("#1/1 ") + kRead1, "#1/1 < (none)  [timeout: no reply within 50 ms]"},
       {O::Ok, O::FirstByteTimeout}},
      {"reply cut short", 1, {{1, 3, 2}}, Read1, false,
       {std::string("#1/1 ") + kRead1, "#1/1 < 01 03 02  [timeout: reply cut short, no further byte within 20 ms]"},
       {O::Ok, O::LaterByteTimeout}},
      {"bad CRC, then good", 2, {{1, 3, 2, 0, 7, 0, 0}, WithCrc({1, 3, 2, 0, 7})}, Read1, true,
       {std::string("#1/2 ") + kRead1, "#1/2 < 01 03 02 00 07 00 00  [wrong CRC]", std::string("#2/2 ") + kRead1,
        "#2/2 < 01 03 02 00 07 F9 86  [OK]"},
       {O::Ok, O::BadCrc, O::Ok, O::Ok}},
      {"exception", 3, {WithCrc({1, 0x83, 2})}, Read1, false,
       {std::string("#1/3 ") + kRead1, "#1/3 < 01 83 02 C0 F1  [exception 02 ILLEGAL DATA ADDRESS]"},
       {O::Ok, O::Exception}},
      {"exception of no standard name", 3, {WithCrc({1, 0x83, 0x0C})}, Read1, false,
       {std::string("#1/3 ") + kRead1, "#1/3 < 01 83 0C 41 35  [exception 0C]"}, {O::Ok, O::Exception}},
      {"another function's reply", 3, {WithCrc({1, 6, 0, 1, 0, 3})}, Read1, false,
       {std::string("#1/3 ") + kRead1, "#1/3 < 01 06 00 01 00 03 98 0B  [wrong function: a reply of function 06]"},
       {O::Ok, O::WrongFunction}},
      {"write echo of another request", 3, {WithCrc({1, 6, 0, 1, 0, 4})},
       [](TqvmModBusProtocol& m) { return m.WriteRegister(1, 3); }, false,
       {"#1/3 > 01 06 00 01 00 03 98 0B", "#1/3 < 01 06 00 01 00 04 D9 C9  [reply does not match the request]"},
       {O::Ok, O::NotMatching}},
      {"identification", 1, {WithCrc({1, 0x11, 3, 3, 'P', 'I', 'K'})},
       [](TqvmModBusProtocol& m) { return !m.GetDevID().empty(); }, true,
       {"#1/1 > 01 11 C0 2C", "#1/1 < 01 11 03 03 50 49 4B 3B 73  [OK]"}, {O::Ok, O::Ok}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The fixture is set up once for the whole loop, so the recorder is emptied before each case.
    Lines.clear();
    Outcomes.clear();
    mb.SetRepeatCount(c.Repeat);
    // Replies are queued in attempt order; an empty one leaves that attempt without any reply.
    for (const Bytes& r : c.Replies) Queue(r);
    EXPECT_EQ(c.Run(mb), c.Ok);
    std::vector<std::string> want;
    // Every recorded line begins with kTimeText, so each expected line gets the same prefix.
    for (const std::string& l : c.Lines) want.push_back(kTimeText + l);
    EXPECT_EQ(Lines, want);
    EXPECT_EQ(Outcomes, c.Outcomes);
  }
}

TEST_F(ModbusTrafficTest, CancelledDuringTheWait) {
  mb.SetRepeatCount(3);
  // The responder cancels the master when the request arrives, so the first attempt ends
  // "cancelled" and no second attempt follows, although three are allowed.
  st->Responder = CancelOnRequest(mb);
  EXPECT_FALSE(Read1(mb));
  EXPECT_EQ(Lines, (std::vector<std::string>{std::string(kTimeText) + "#1/3 > 01 03 00 00 00 01 84 0A",
                                             std::string(kTimeText) + "#1/3 < (none)  [cancelled]"}));
  // Resets the cancellation made during the test.
  mb.Cancel(false);
}

TEST_F(ModbusTrafficTest, VanishedDevice) {
  mb.SetRepeatCount(1);
  // With the device lost, none of the 8 request bytes is written, and the reception reports the
  // device gone instead of a timeout.
  st->Lost = true;
  EXPECT_FALSE(Read1(mb));
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       std::string(kTimeText) + "#1/1 > (none)  [not written: 0 of 8 bytes left the port]",
                       std::string(kTimeText) + "#1/1 < (none)  [the port's device is gone]"}));
}

// The frame observer of bytes alone goes on as before beside it.
TEST_F(ModbusTrafficTest, FrameObserverBeside) {
  std::vector<std::pair<bool, Bytes>> frames;
  // The observer receives raw bytes with a sent flag; it and the recorder each see one request and
  // one reply.
  mb.SetFrameObserver([&](bool sent, std::span<const std::uint8_t> b) { frames.emplace_back(sent, Bytes(b.begin(), b.end())); });
  mb.SetRepeatCount(1);
  Queue(WithCrc({1, 0x83, 2}));
  EXPECT_FALSE(Read1(mb));
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(Lines.size(), 2u);
}

TEST(TrafficText, EveryOutcomeInWords) {
  // With no reply start among these 255 bytes, the noise text reports how many bytes it skipped.
  const Bytes noise(255, 0);
  // The BadLengthByte text quotes FA from these bytes, so this event needs its Bytes set.
  const Bytes lengthByte = {0xAA, 1, 0xFE, 0, 0, 0xFA};
  struct TRow {
    TqvmTrafficEvent Event;
    const char* Text;
  };
  // ev fills only the fields an outcome's text uses: Code holds the exception number or the
  // function, TimeoutMs the wait, and Length with Expected serve NotWritten and WrongLength.
  auto ev = [](O o, std::uint8_t code = 0, std::uint32_t timeout = 0, std::uint16_t length = 0,
               std::uint16_t expected = 0) {
    TqvmTrafficEvent e;
    e.Outcome = o;
    e.Code = code;
    e.TimeoutMs = timeout;
    e.Length = length;
    e.Expected = expected;
    return e;
  };
  TqvmTrafficEvent noiseEvent = ev(O::Noise);
  noiseEvent.Bytes = noise;
  TqvmTrafficEvent lengthEvent = ev(O::BadLengthByte);
  lengthEvent.Bytes = lengthByte;
  const std::vector<TRow> rows = {
      {ev(O::Ok), "OK"},
      {ev(O::NotWritten, 0, 0, 3, 8), "not written: 3 of 8 bytes left the port"},
      {ev(O::FirstByteTimeout, 0, 500), "timeout: no reply within 500 ms"},
      {ev(O::LaterByteTimeout, 0, 200), "timeout: reply cut short, no further byte within 200 ms"},
      {ev(O::BadCrc), "wrong CRC"},
      {ev(O::BadChecksum), "wrong checksum"},
      {ev(O::BadComplement), "wrong address complement"},
      {lengthEvent, "wrong length byte FA: no reply frame"},
      {noiseEvent, "noise: no reply start among 255 bytes"},
      {ev(O::Exception, 1), "exception 01 ILLEGAL FUNCTION"},
      {ev(O::Exception, 0x0B), "exception 0B GATEWAY TARGET DEVICE FAILED TO RESPOND"},
      {ev(O::Exception, 0x7F), "exception 7F"},
      {ev(O::WrongFunction, 0x90), "wrong function: a reply of function 90"},
      {ev(O::NotMatching), "reply does not match the request"},
      {ev(O::WrongLength, 0, 0, 2, 4), "wrong data length: 2 bytes, 4 expected"},
      {ev(O::Cancelled), "cancelled"},
      {ev(O::DeviceLost), "the port's device is gone"},
  };
  // Exception codes 01 and 0B get their standard names after the hex code, while 7F is shown as
  // hex alone.
  for (const TRow& r : rows) EXPECT_EQ(QvmAttemptOutcomeText(r.Event), r.Text);
}

TEST(TrafficText, LineForm) {
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  TqvmTrafficEvent e;
  // Only the last four fields reach the text, as 07:08:09.005, with milliseconds padded to three
  // digits.
  e.Time = {2026, 1, 2, 5, 7, 8, 9, 5};
  e.Attempt = 2;
  e.Attempts = 7;
  // A sent line has no bracketed outcome; a received line adds two spaces and the outcome in
  // brackets.
  e.Sent = true;
  e.Bytes = request;
  EXPECT_EQ(QvmTrafficText(e), "07:08:09.005 #2/7 > 01 03 00 00 00 01 84 0A");
  e.Sent = false;
  EXPECT_EQ(QvmTrafficText(e), "07:08:09.005 #2/7 < 01 03 00 00 00 01 84 0A  [OK]");
  // With no bytes, the received line prints "(none)" in place of the hex.
  e.Bytes = {};
  e.Outcome = O::FirstByteTimeout;
  e.TimeoutMs = 300;
  EXPECT_EQ(QvmTrafficText(e), "07:08:09.005 #2/7 < (none)  [timeout: no reply within 300 ms]");
}

}  // namespace

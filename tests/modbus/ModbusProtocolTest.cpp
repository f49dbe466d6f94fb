// The Modbus RTU master against a scripted line: exact request bytes, reply
// handling, attempts, error codes and property rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QvMComPort.h"
#include "ScriptedModbusLine.h"
#include "qvmModBusProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ModbusTest : public ::testing::Test, protected TScriptedModbusLine {
 protected:
  void SetUp() override {
    UseVirtualClock();
    ASSERT_TRUE(OpenLine());
    mb.SetNetAddr(1);
  }
  // A good exchange: the first operation on the freshly opened port drains
  // the line, which polls and purges; the ones after it do not.
  void Settle() {
    Queue(WithCrc({0x01, 0x11, 0x00, 0x01, 0x53}));
    ASSERT_EQ(mb.GetDevID(), "S");
    ClearSent();
  }
};

// One operation of the component, run with fixed arguments.
struct TOp {
  const char* Name;
  std::function<bool(TqvmModBusProtocol&)> Run;
  Bytes Request;    // what it sends at address 1
  Bytes GoodReply;  // a valid reply of its own function
};

std::array<std::uint8_t, 256> gDest{};

// The reply to a read of ten registers at address 1: 00 01 00 02, then zeros.
Bytes TenRegisters() {
  Bytes r = {0x01, 0x03, 20, 0x00, 0x01, 0x00, 0x02};
  r.resize(3 + 20);
  return WithCrc(r);
}

std::vector<TOp> Ops() {
  Bytes archive = {0x01, 0x41, 0x80};
  for (int k = 0; k < 128; ++k) archive.push_back(static_cast<std::uint8_t>(k));
  return {
      {"ReadRegisters", [](TqvmModBusProtocol& m) { return m.ReadRegisters(0, 10, gDest); },
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, TenRegisters()},
      {"ReadArchive", [](TqvmModBusProtocol& m) { return m.ReadArchive(5, 1, gDest); },
       WithCrc({0x01, 0x41, 0x00, 0x05, 0x00, 0x01}), WithCrc(archive)},
      {"WriteRegister", [](TqvmModBusProtocol& m) { return m.WriteRegister(1, 3); },
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B},
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
      {"WriteRegisters",
       [](TqvmModBusProtocol& m) {
         const std::uint8_t d[] = {0x00, 0x0A, 0x01, 0x02};
         m.SetEWrite(true);
         return m.WriteRegisters(1, 2, d);
       },
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x92, 0x30},
       WithCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02})},
      {"GetDevID", [](TqvmModBusProtocol& m) { return !m.GetDevID().empty(); },
       {0x01, 0x11, 0xC0, 0x2C},
       {0x01, 0x11, 0x06, 0x05, 0x41, 0x0D, 0x42, 0x43, 0x44, 0x0E, 0x41}},
  };
}

// Every operation: exact request, one attempt, success on its own reply.
TEST_F(ModbusTest, EachOperationSendsItsFrameAndAcceptsItsReply) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    {
      std::lock_guard l(st->Mutex);
      st->Requests.clear();
    }
    Queue(op.GoodReply);
    EXPECT_TRUE(op.Run(mb));
    EXPECT_EQ(mb.LastError(), qvmErrOk);
    EXPECT_EQ(mb.LastException(), 0);
    EXPECT_EQ(Sent(), std::vector<Bytes>{op.Request});
  }
}

TEST_F(ModbusTest, ReadRegistersCopiesTheRegistersAsked) {
  Queue(TenRegisters());
  std::array<std::uint8_t, 22> d;
  d.fill(0xEE);
  ASSERT_TRUE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(mb.LastSent(), "01 03 00 00 00 0A C5 CD ");
  EXPECT_EQ((Bytes(d.begin(), d.begin() + 5)), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00}));
  EXPECT_EQ((Bytes(d.begin() + 19, d.end())), (Bytes{0x00, 0xEE, 0xEE}));
}

// A register read's reply carries two bytes for each register asked; any
// other count is no answer to this request (likely another request's
// reply): code 8 at once, nothing copied, and the request's own reply
// counts as still owed.
TEST_F(ModbusTest, ReadRegistersReplyMustCarryTwoBytesARegister) {
  struct TCase {
    const char* Name;
    std::uint16_t Count;
    std::uint8_t Carried;  // the reply's byte count, and as many data bytes
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"one register", 1, 2, qvmErrOk},
      {"ten registers", 10, 20, qvmErrOk},
      {"two registers for ten", 10, 4, qvmErrDataLength},
      {"20 bytes for one register", 1, 20, qvmErrDataLength},
      {"no data", 1, 0, qvmErrDataLength},
      {"an odd byte count", 1, 3, qvmErrDataLength},
      {"one register for two", 2, 2, qvmErrDataLength},
  };
  mb.SetRepeatCount(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes reply = {0x01, 0x03, c.Carried};
    for (std::uint8_t k = 0; k < c.Carried; ++k) reply.push_back(static_cast<std::uint8_t>(0x10 + k));
    Queue(WithCrc(reply));
    std::array<std::uint8_t, 32> d;
    d.fill(0xEE);
    ClearSent();
    EXPECT_EQ(mb.ReadRegisters(0, c.Count, d), c.Code == qvmErrOk);
    EXPECT_EQ(mb.LastError(), c.Code);
    EXPECT_EQ(Sent().size(), 1u) << "a valid reply ends the attempts";
    EXPECT_EQ(mb.LastDataCount(), c.Code == qvmErrOk ? c.Carried : 0);
    for (std::size_t k = 0; k < d.size(); ++k)
      EXPECT_EQ(d[k], c.Code == qvmErrOk && k < c.Carried ? 0x10 + k : 0xEE) << k;
    EXPECT_EQ(mb.OwesReplies(), c.Code != qvmErrOk);
    mb.AwaitOwedReplies();
  }
}

TEST_F(ModbusTest, GetDevIdKeepsBytesAbove20) {
  Queue({0x01, 0x11, 0x06, 0x05, 0x41, 0x0D, 0x42, 0x43, 0x44, 0x0E, 0x41});
  EXPECT_EQ(mb.GetDevID(), "ABCD");
  EXPECT_EQ(mb.LastError(), qvmErrOk);
}

// An exception reply passes reception, fails the operation with 4 and ends the
// exchange after its first attempt.
TEST_F(ModbusTest, ExceptionReplyFailsEveryOperationWithCode4) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    const int before = static_cast<int>(Sent().size());
    gDest.fill(0xEE);
    Queue(WithCrc({0x01, static_cast<std::uint8_t>(op.Request[1] | 0x80), 0x02}));
    EXPECT_FALSE(op.Run(mb));
    EXPECT_EQ(mb.LastError(), qvmErrBadFunction);
    EXPECT_EQ(mb.LastException(), 2);
    EXPECT_EQ(static_cast<int>(Sent().size()) - before, 1);
    EXPECT_TRUE(std::all_of(gDest.begin(), gDest.end(), [](std::uint8_t b) { return b == 0xEE; }))
        << "stale reply bytes handed out";
  }
}

TEST_F(ModbusTest, SilentLineGivesTimeoutAfterAllAttempts) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    TqvmModBusProtocol fresh;  // first call of a new component: still 2, not 4
    fresh.SetComPort(port.get());
    fresh.SetNetAddr(1);
    fresh.SetPacketTimeout(20);
    const int before = static_cast<int>(Sent().size());
    EXPECT_FALSE(op.Run(fresh));
    EXPECT_EQ(fresh.LastError(), qvmErrTimeout);
    EXPECT_EQ(static_cast<int>(Sent().size()) - before, 3);
  }
}

TEST_F(ModbusTest, SwappedCrcGivesCode5AfterEveryAttemptResent) {
  const Bytes bad = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x32, 0x2A};
  Settle();
  for (int k = 0; k < 4; ++k) Queue(bad);
  mb.SetRepeatCount(4);
  const int purges = Purges();
  std::array<std::uint8_t, 8> d{};
  EXPECT_FALSE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(mb.LastError(), qvmErrCrc);
  EXPECT_EQ(Purges() - purges, 4);
  const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(Sent(), std::vector<Bytes>(4, req));
  EXPECT_EQ(d, (std::array<std::uint8_t, 8>{}));  // destination untouched
}


TEST_F(ModbusTest, ConstructionValues) {
  TqvmModBusProtocol m;
  EXPECT_EQ(m.ComPort(), nullptr);
  EXPECT_EQ(m.NetAddr(), 0);
  EXPECT_EQ(m.PacketTimeout(), 300u);
  EXPECT_EQ(m.ByteTimeout(), 40u);
  EXPECT_EQ(m.RepeatCount(), 3);
  EXPECT_EQ(m.DeviceType(), 0u);
  EXPECT_FALSE(m.AutoOpenPort());
  EXPECT_FALSE(m.EWrite());
  EXPECT_EQ(m.LastError(), 0u);
  EXPECT_EQ(m.LastSent(), "");
  EXPECT_EQ(m.LastException(), 0);
  EXPECT_FALSE(m.Cancelled());
}

TEST_F(ModbusTest, NoPortFailsEveryOperationWithCode1AndSendsNothing) {
  Queue(TenRegisters());
  ASSERT_TRUE(mb.ReadRegisters(0, 10, gDest));
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    TqvmModBusProtocol m;
    m.SetEWrite(true);
    ClearSent();
    EXPECT_FALSE(op.Run(m));
    EXPECT_EQ(m.LastError(), qvmErrNoPort);
    EXPECT_EQ(m.LastSent(), "");
    EXPECT_EQ(st->Calls.Total(), 0);
  }
}

TEST_F(ModbusTest, WriteRegistersWithEWriteOffSendsNothing) {
  Queue(TenRegisters());
  ASSERT_TRUE(mb.ReadRegisters(0, 10, gDest));
  ClearSent();
  const std::uint8_t d[] = {0x00, 0x0A, 0x01, 0x02};
  EXPECT_TRUE(mb.WriteRegisters(1, 2, d));
  EXPECT_EQ(mb.LastError(), qvmErrOk);
  EXPECT_EQ(mb.LastSent(), "01 03 00 00 00 0A C5 CD ");
  EXPECT_EQ(st->Calls.Total(), 0);
}

TEST_F(ModbusTest, WriteRegistersRefusesCountsThatDoNotFitAFrame) {
  const std::vector<std::uint8_t> data(300, 0x5A);
  struct TCase {
    std::uint16_t Count;
    std::size_t DataBytes;
    bool EWrite;
  };
  const TCase cases[] = {{0, 300, true}, {124, 300, true}, {0xFFFF, 300, true},
                         {2, 3, true},   {0, 300, false},  {124, 300, false}};
  mb.SetEWrite(true);
  Queue(WithCrc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02}));
  const std::uint8_t d[] = {0x00, 0x0A, 0x01, 0x02};
  ASSERT_TRUE(mb.WriteRegisters(1, 2, d));
  const std::string sent = mb.LastSent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Count);
    mb.SetEWrite(c.EWrite);
    ClearSent();
    EXPECT_FALSE(mb.WriteRegisters(7, c.Count, std::span(data.data(), c.DataBytes)));
    EXPECT_EQ(mb.LastError(), qvmErrBadCount);
    EXPECT_EQ(st->Calls.Total(), 0);
    EXPECT_EQ(mb.LastSent(), sent);
  }
}

TEST_F(ModbusTest, WriteRegistersLargestFrameIs255Bytes) {
  mb.SetEWrite(true);
  std::vector<std::uint8_t> data(246);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k);
  Queue(WithCrc({0x01, 0x10, 0x01, 0x00, 0x00, 0x7B}));
  EXPECT_TRUE(mb.WriteRegisters(0x100, 123, data));
  Bytes want = {0x01, 0x10, 0x01, 0x00, 0x00, 0x7B, 0xF6};
  want.insert(want.end(), data.begin(), data.end());
  want = WithCrc(want);
  ASSERT_EQ(want.size(), 255u);
  EXPECT_EQ(Sent(), std::vector<Bytes>{want});
  EXPECT_EQ(mb.LastSent().size(), 255u * 3);
}

TEST_F(ModbusTest, ValidReplyOfAnotherFunctionFailsEveryOperationWithCode4) {
  const Bytes other = WithCrc({0x01, 0x2B, 0x00});  // function 43, no exception bit
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.Name);
    // Each operation also gets the reply of another of the five functions.
    const Bytes wrong = op.Request[1] == 0x06 ? Ops()[0].GoodReply : Ops()[2].GoodReply;
    for (const Bytes& reply : {other, wrong}) {
      ClearSent();
      Queue(reply);
      EXPECT_FALSE(op.Run(mb));
      EXPECT_EQ(mb.LastError(), qvmErrBadFunction);
      EXPECT_EQ(mb.LastException(), 0);
      EXPECT_EQ(Sent().size(), 1u);
    }
  }
}

// The very first call of a new component, where the reply buffer still holds
// zeros, reports what actually went wrong; so does a failed reception that
// left another function byte in the buffer.
TEST_F(ModbusTest, ReadRegistersKeepsTimeoutAndCrcCodes) {
  struct TCase {
    const char* Name;
    Bytes Reply;
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"silence", {}, qvmErrTimeout},
      {"one byte, then silence", {0x01}, qvmErrTimeout},
      {"exception without its CRC", {0x01, 0x83, 0x02}, qvmErrTimeout},
      {"bad CRC on an exception", {0x01, 0x83, 0x02, 0xF1, 0xC0}, qvmErrCrc},
      {"bad CRC on a function-3 reply", {0x01, 0x03, 0x02, 0x00, 0x07, 0x00, 0x00}, qvmErrCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvmModBusProtocol m;
    m.SetComPort(port.get());
    m.SetNetAddr(1);
    m.SetPacketTimeout(20);
    m.SetRepeatCount(1);
    if (!c.Reply.empty()) Queue(c.Reply);
    std::array<std::uint8_t, 4> d{};
    EXPECT_FALSE(m.ReadRegisters(0, 1, d));
    EXPECT_EQ(m.LastError(), c.Code);
    EXPECT_EQ(m.LastException(), 0);
    EXPECT_EQ(d, (std::array<std::uint8_t, 4>{}));
  }
}

// One attempt at a silent instrument costs, on the virtual clock, exactly the
// head start of one poll step before the first poll and the PacketTimeout
// div 10 + 1 polls of 10 ms.
TEST_F(ModbusTest, WithOneAttemptASilentInstrumentCostsTheHeadStartAndThePolls) {
  mb.SetRepeatCount(1);
  mb.SetPacketTimeout(10);
  Settle();
  std::array<std::uint8_t, 2> d{};
  const auto t0 = Now();
  EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - t0).count();
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(ms, 10 + (10 / 10 + 1) * 10);
}

// A reply is checked by both CRC bytes: a right low byte and a wrong high
// byte (or the other way round) is code 5, for every operation.
TEST_F(ModbusTest, EitherCrcByteWrongGivesCode5) {
  mb.SetRepeatCount(1);
  Settle();
  for (const TOp& op : Ops()) {
    for (const std::size_t fromEnd : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(op.Name) + (fromEnd == 1 ? ", high byte wrong" : ", low byte wrong"));
      Bytes reply = op.GoodReply;
      reply[reply.size() - fromEnd] ^= 0x01;
      Queue(reply);
      EXPECT_FALSE(op.Run(mb));
      EXPECT_EQ(mb.LastError(), qvmErrCrc);
      // The good reply is taken again.
      Queue(op.GoodReply);
      EXPECT_TRUE(op.Run(mb)) << mb.LastError();
    }
  }
}

// A write answered by another request's echo (code 4) leaves its own echo
// owed: when that comes late, the next operation must not take it for its
// reply, but wait it out and get its own.
TEST_F(ModbusTest, AWritesOwnLateEchoNeverAnswersTheNextOperation) {
  mb.SetRepeatCount(1);
  Settle();
  const Bytes own = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  const Bytes other = WithCrc({0x01, 0x06, 0x00, 0x02, 0x00, 0x05});
  Bytes both = other;
  both.insert(both.end(), own.begin(), own.end());
  {
    std::lock_guard l(st->Mutex);
    // Another request's echo at once, then the write's own, a PacketTimeout later.
    st->Queue.push_back({both, 0, 0, other.size(), static_cast<int>(kPacketTimeoutMs)});
  }
  EXPECT_FALSE(mb.WriteRegister(1, 3));
  EXPECT_EQ(mb.LastError(), qvmErrBadFunction);
  // The next operation at that address: a read, answered at once.
  Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, 0xBB}));
  std::array<std::uint8_t, 2> d{};
  ASSERT_TRUE(mb.ReadRegisters(10, 1, d)) << mb.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
  // The same write again: its echo is its own, not the earlier one's.
  Queue(own);
  EXPECT_TRUE(mb.WriteRegister(1, 3)) << mb.LastError();
  Queue(WithCrc({0x01, 0x03, 0x02, 0xCC, 0xCC}));
  ASSERT_TRUE(mb.ReadRegisters(11, 1, d)) << mb.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xCC, 0xCC}));
  EXPECT_EQ(Sent().size(), 4u);
}

// A reply that comes after the attempt gave up must not answer the next
// request: the next operation waits for the line to fall silent first.
TEST_F(ModbusTest, LateReplyNeverAnswersTheNextRequest) {
  mb.SetRepeatCount(1);
  Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 2 * kPacketTimeoutMs);  // late
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, 0xBB}));
  ASSERT_TRUE(mb.ReadRegisters(10, 1, d));
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
  // After a good exchange the next request goes out without waiting.
  Queue(WithCrc({0x01, 0x03, 0x02, 0xCC, 0xCC}));
  const auto t0 = Now();
  ASSERT_TRUE(mb.ReadRegisters(11, 1, d));
  EXPECT_LT(Now() - t0, std::chrono::milliseconds(kPacketTimeoutMs));
  EXPECT_EQ(d[0], 0xCC);
}

// A slow instrument answers every request in turn: the first attempt's late
// reply answers the retry (the same request, the right data), and the
// retry's own reply, later still, must not answer the next operation's
// request: the wait for silence lasts until it has come. With replies that
// take a while to send, the instrument takes the retry only once the first
// reply has left, so the retry's reply starts that much later.
TEST_F(ModbusTest, RetrysLateReplyNeverAnswersTheNextRequest) {
  for (const int gap : {0, static_cast<int>(kByteTimeoutMs / 2)}) {
    SCOPED_TRACE(gap == 0 ? "replies sent at once" : "replies sent byte by byte");
    mb.SetRepeatCount(2);
    const int slow = 3 * kPacketTimeoutMs / 2;  // the first reply comes during the retry
    const Bytes reply = WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA});
    const int length = static_cast<int>(reply.size() - 1) * gap;  // first byte to last
    Queue(reply, slow, gap);
    Queue(reply, slow + length + slow - kPacketTimeoutMs, gap);  // then the retry's, in turn
    std::array<std::uint8_t, 2> d{};
    ASSERT_TRUE(mb.ReadRegisters(0, 1, d));
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xAA, 0xAA}));
    Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, 0xBB}));
    ASSERT_TRUE(mb.ReadRegisters(10, 1, d)) << mb.LastError();
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
  }
}

// An instrument that answers up to four PacketTimeouts after each request:
// whatever the attempts, no operation takes another request's reply, and the
// next operation at that address goes out only once the late reply's window
// has passed.
TEST_F(ModbusTest, RepliesWithinFourPacketTimeoutsNeverAnswerALaterRequest) {
  struct TCase {
    const char* Name;
    int Repeat;
    int LateMs;  // every reply of the first operation this late
  };
  const int pt = kPacketTimeoutMs;
  const TCase cases[] = {
      {"1.5 timeouts, one attempt", 1, 3 * pt / 2},   {"2 timeouts, one attempt", 1, 2 * pt},
      {"3.5 timeouts, one attempt", 1, 7 * pt / 2},   {"4 timeouts, one attempt", 1, 4 * pt},
      {"1.5 timeouts, two attempts", 2, 3 * pt / 2},  {"3 timeouts, three attempts", 3, 3 * pt},
      {"4 timeouts, three attempts", 3, 4 * pt},
  };
  std::uint8_t tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mb.SetRepeatCount(static_cast<std::uint8_t>(c.Repeat));
    ++tag;
    for (int k = 0; k < c.Repeat; ++k) Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, tag}), c.LateMs);
    std::array<std::uint8_t, 2> d{};
    if (mb.ReadRegisters(0, 1, d)) {
      EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xAA, tag}));
    }
    // The next operation reads another register: its own, prompt reply.
    Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, tag}));
    ASSERT_TRUE(mb.ReadRegisters(10, 1, d)) << mb.LastError();
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, tag}));
    EXPECT_FALSE(mb.OwesReplies());
  }
}

// The wait belongs to the address that owes the reply: a request to another
// address goes out at once, and the late reply that arrives during its
// reception is told apart by its address.
TEST_F(ModbusTest, AnotherAddressDoesNotWaitForTheOwedReply) {
  mb.SetRepeatCount(1);
  Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 3 * kPacketTimeoutMs / 2);
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
  EXPECT_TRUE(mb.OwesReplies());
  mb.SetNetAddr(2);
  Queue(WithCrc({0x02, 0x03, 0x02, 0xBB, 0xBB}), kPacketTimeoutMs);
  const auto t0 = Now();
  ASSERT_TRUE(mb.ReadRegisters(0, 1, d)) << mb.LastError();
  EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
  EXPECT_LT(Now() - t0, std::chrono::milliseconds(2 * kPacketTimeoutMs));
}

// A valid reply from another address is not the request's: it is dropped and
// the wait for the request's own goes on within PacketTimeout (address 0 is
// an address like any other).
TEST_F(ModbusTest, ReplyFromAnotherAddressIsDropped) {
  struct TCase {
    const char* Name;
    std::uint8_t Addr;
    Bytes Arrives;  // all of it at once, 10 ms after the request
    std::uint32_t Code;
    std::uint8_t Value;  // the register's low byte handed out
  };
  const Bytes other = WithCrc({0x02, 0x03, 0x02, 0xDE, 0xAD});
  const Bytes own = WithCrc({0x01, 0x03, 0x02, 0x00, 0x01});
  const Bytes fromOne = WithCrc({0x01, 0x03, 0x02, 0xDE, 0xAD});
  const Bytes atZero = WithCrc({0x00, 0x03, 0x02, 0x00, 0x02});
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const TCase cases[] = {
      {"own reply", 1, own, qvmErrOk, 0x01},
      {"another address, then the own reply", 1, cat(other, own), qvmErrOk, 0x01},
      {"two other replies, then the own", 1, cat(cat(other, other), own), qvmErrOk, 0x01},
      {"another address only", 1, other, qvmErrTimeout, 0},
      {"address 0 asks, address 1 answers", 0, fromOne, qvmErrTimeout, 0},
      {"address 0 asks, 1 and then 0 answer", 0, cat(fromOne, atZero), qvmErrOk, 0x02},
  };
  mb.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mb.SetNetAddr(c.Addr);
    Queue(c.Arrives, 10);
    std::array<std::uint8_t, 2> d{};
    EXPECT_EQ(mb.ReadRegisters(0, 1, d), c.Code == qvmErrOk);
    EXPECT_EQ(mb.LastError(), c.Code);
    EXPECT_EQ(d[1], c.Value);
    mb.AwaitOwedReplies();
  }
}

// Before a program lets the port go it waits out the replies still owed:
// a silent attempt's reply may come up to four PacketTimeouts after its
// request, and is dropped.
TEST_F(ModbusTest, AwaitOwedRepliesLastsUntilTheLateReplyCannotCome) {
  mb.SetRepeatCount(1);
  EXPECT_FALSE(mb.OwesReplies());
  const auto t0 = Now();
  mb.AwaitOwedReplies();
  EXPECT_EQ(Now(), t0) << "nothing owed: no wait";
  Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 7 * kPacketTimeoutMs / 2);
  std::array<std::uint8_t, 2> d{};
  EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
  EXPECT_TRUE(mb.OwesReplies());
  mb.AwaitOwedReplies();
  EXPECT_FALSE(mb.OwesReplies());
  EXPECT_GE(Now() - t0, std::chrono::milliseconds(4 * kPacketTimeoutMs));
  EXPECT_LT(Now() - t0, std::chrono::milliseconds(6 * kPacketTimeoutMs));
  std::uint8_t b = 0;
  EXPECT_FALSE(port->ReadByte(b)) << "the late reply was left on the line";
}

// A retry answered at once after an attempt that heard nothing (its request
// lost on the line, or answered late): the next operation at that address
// waits only until a reply owed under the slowest reading could have come,
// well short of four PacketTimeouts; a reply that does come then is dropped,
// and the whole window waited out.
TEST_F(ModbusTest, PromptRetryAfterASilentAttemptWaitsOnlyForWhatCanStillCome) {
  mb.SetRepeatCount(2);
  std::array<std::uint8_t, 2> d{};
  for (const bool lateReplyComes : {false, true}) {
    SCOPED_TRACE(lateReplyComes ? "the retry's own reply comes late" : "the first request was lost");
    Queue({});  // the first attempt hears nothing
    Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 5);
    const auto t0 = Now();
    ASSERT_TRUE(mb.ReadRegisters(0, 1, d));
    const auto retry = Now() - t0;  // the silent attempt and the answer
    EXPECT_TRUE(mb.OwesReplies());
    // Under the reading that the answer was the first request's reply, the
    // retry's comes as long after the retry.
    if (lateReplyComes) Inject(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 60);
    Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, 0xBB}));
    const auto t1 = Now();
    ASSERT_TRUE(mb.ReadRegisters(10, 1, d)) << mb.LastError();
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, 0xBB}));
    EXPECT_GE(Now() - t1, retry - std::chrono::milliseconds(2 * kQvmPollStepMs));
    if (!lateReplyComes) {
      EXPECT_LT(Now() - t1, std::chrono::milliseconds(3 * kPacketTimeoutMs));
    }
    EXPECT_FALSE(mb.OwesReplies());
  }
}

// The wait for what can still come ends when the window does: under the
// slowest reading the retry's own reply would start one answer time (the
// first request to the answer) after the answer, and is seen a poll step
// later; the wait's last pause is cut to that, not a whole pause past it.
TEST_F(ModbusTest, PromptRetryAfterASilentAttemptWaitsToTheWindowsEndExactly) {
  mb.SetRepeatCount(2);
  std::array<std::uint8_t, 2> d{};
  // The wait pauses a tenth of ByteTimeout at a time: 3, 7 and 10 ms.
  for (const std::uint32_t byteTimeout : {30u, 70u, 100u}) {
    SCOPED_TRACE(byteTimeout);
    mb.SetByteTimeout(byteTimeout);
    Queue({});
    Queue(WithCrc({0x01, 0x03, 0x02, 0xAA, 0xAA}), 5);
    const auto t0 = Now();
    ASSERT_TRUE(mb.ReadRegisters(0, 1, d));
    const auto retry = Now() - t0;
    const auto t1 = Now();
    mb.AwaitOwedReplies();
    EXPECT_EQ(Now() - t1, retry + std::chrono::milliseconds(kQvmPollStepMs));
  }
}

// Attempts that all heard nothing: an instrument within the bound would have
// answered the first request first, so the window ends four PacketTimeouts
// after the first request, not the last; a stray reply heard meanwhile
// brings back the whole window of the last request.
TEST_F(ModbusTest, SilentAttemptsOweRepliesUntilTheFirstRequestsBound) {
  mb.SetRepeatCount(2);
  std::array<std::uint8_t, 2> d{};
  using std::chrono::milliseconds;
  for (const bool lateRepliesCome : {false, true}) {
    SCOPED_TRACE(lateRepliesCome ? "replies 3.6 PacketTimeouts late" : "nothing comes");
    const auto t0 = Now();
    EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
    const int attempt = static_cast<int>(std::chrono::duration_cast<milliseconds>(Now() - t0).count() / 2);
    const int late = 36 * kPacketTimeoutMs / 10;
    if (lateRepliesCome) {
      // The first during the wait, the second after the first request's bound.
      Inject(WithCrc({0x01, 0x03, 0x02, 0xAA, 0x01}), late - 2 * attempt);
      Inject(WithCrc({0x01, 0x03, 0x02, 0xAA, 0x02}), late - attempt);
    }
    mb.AwaitOwedReplies();
    EXPECT_FALSE(mb.OwesReplies());
    const auto waited = Now() - t0;
    EXPECT_GE(waited, milliseconds(4 * kPacketTimeoutMs));
    if (lateRepliesCome) {
      EXPECT_GE(waited, milliseconds(attempt + late));
      std::uint8_t b = 0;
      EXPECT_FALSE(port->ReadByte(b)) << "a late reply was left on the line";
    } else {
      EXPECT_LT(waited, milliseconds(attempt + 4 * kPacketTimeoutMs));
    }
  }
}

// A reply already arriving when the port opens (to a request of whoever
// used the port before) is drained before the first request, at every open,
// for as long as its bytes keep coming.
TEST_F(ModbusTest, ReplyArrivingAtOpenIsDrainedBeforeTheFirstRequest) {
  mb.SetRepeatCount(1);
  std::array<std::uint8_t, 2> d{};
  for (int open = 0; open < 2; ++open) {
    if (open > 0) {
      port->Close();
      ASSERT_TRUE(port->Open());
    }
    Inject(WithCrc({0x01, 0x03, 0x02, 0xDE, 0xAD}), 0, 2);
    Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, static_cast<std::uint8_t>(open)}), 5);
    ASSERT_TRUE(mb.ReadRegisters(0, 1, d)) << open;
    EXPECT_EQ(d, (std::array<std::uint8_t, 2>{0xBB, static_cast<std::uint8_t>(open)})) << open;
  }
  // A port the master opens itself is drained as well.
  port->Close();
  mb.SetAutoOpenPort(true);
  ASSERT_TRUE(port->Open());
  port->Close();
  Inject(WithCrc({0x01, 0x11, 0x02, 0x01, 0x58}), 0, 2);
  Queue(WithCrc({0x01, 0x11, 0x02, 0x01, 0x59}), 5);
  EXPECT_EQ(mb.GetDevID(), "Y");
}

// A port opened with nothing in it costs the first request nothing: it
// leaves at once, and a prompt reply is taken at the first poll.
TEST_F(ModbusTest, FreshPortWithNothingInItIsNotWaitedOn) {
  mb.SetRepeatCount(1);
  std::array<std::uint8_t, 2> d{};
  for (int open = 0; open < 2; ++open) {
    if (open > 0) {
      port->Close();
      ASSERT_TRUE(port->Open());
    }
    Queue(WithCrc({0x01, 0x03, 0x02, 0xBB, static_cast<std::uint8_t>(open)}));
    const auto start = Now();
    ASSERT_TRUE(mb.ReadRegisters(0, 1, d)) << open;
    EXPECT_EQ(Now() - start, std::chrono::milliseconds(kQvmPollStepMs)) << open;
  }
}

// Writes echo their request; an echo of another request is code 4.
TEST_F(ModbusTest, WriteReplyMustEchoItsRequest) {
  mb.SetRepeatCount(1);
  mb.SetEWrite(true);
  const Bytes data{0x00, 0x05, 0x00, 0x06};
  struct TCase {
    const char* Name;
    std::function<bool()> Run;
    Bytes Reply;
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"f6 right echo", [&] { return mb.WriteRegister(1, 3); }, {0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, qvmErrOk},
      {"f6 other register", [&] { return mb.WriteRegister(1, 3); }, {0x01, 0x06, 0x00, 0x02, 0x00, 0x03}, qvmErrBadFunction},
      {"f6 other value", [&] { return mb.WriteRegister(1, 3); }, {0x01, 0x06, 0x00, 0x01, 0x00, 0x04}, qvmErrBadFunction},
      {"f16 right echo", [&] { return mb.WriteRegisters(7, 2, data); }, {0x01, 0x10, 0x00, 0x07, 0x00, 0x02}, qvmErrOk},
      {"f16 other start", [&] { return mb.WriteRegisters(7, 2, data); }, {0x01, 0x10, 0x00, 0x08, 0x00, 0x02}, qvmErrBadFunction},
      {"f16 other count", [&] { return mb.WriteRegisters(7, 2, data); }, {0x01, 0x10, 0x00, 0x07, 0x00, 0x01}, qvmErrBadFunction},
  };
  for (const auto& c : cases) {
    Queue(WithCrc(c.Reply));
    EXPECT_EQ(c.Run(), c.Code == qvmErrOk) << c.Name;
    EXPECT_EQ(mb.LastError(), c.Code) << c.Name;
    EXPECT_EQ(mb.LastException(), 0) << c.Name;
  }
}

TEST_F(ModbusTest, ReplyTiming) {
  const Bytes reply = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  struct TCase {
    const char* Name;
    int FirstDelayMs, GapMs;
    std::uint32_t Code;
  };
  const TCase cases[] = {
      {"prompt", 0, 0, qvmErrOk},
      {"late start within PacketTimeout", 30, 0, qvmErrOk},
      {"gaps within ByteTimeout", 0, 5, qvmErrOk},
      {"gap beyond ByteTimeout", 0, 80, qvmErrTimeout},
      {"start after PacketTimeout", 150, 0, qvmErrTimeout},  // last: its reply comes later still
  };
  mb.SetRepeatCount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Queue(reply, c.FirstDelayMs, c.GapMs);
    EXPECT_EQ(mb.WriteRegister(1, 3), c.Code == qvmErrOk);
    EXPECT_EQ(mb.LastError(), c.Code);
  }
}

TEST_F(ModbusTest, BadReplyThenGoodReplySucceedsOnTheSecondAttempt) {
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x0B, 0x98});
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B});
  EXPECT_TRUE(mb.WriteRegister(1, 3));
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(ModbusTest, BytesAfterTheReplyAreLeftForThePurge) {
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B, 0xFF, 0xFF, 0x00});
  EXPECT_TRUE(mb.WriteRegister(1, 3));
  Queue(TenRegisters());
  std::array<std::uint8_t, 4> d{};
  EXPECT_TRUE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(d, (std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0x02}));
}

TEST_F(ModbusTest, NetAddrZeroIsSentAndAwaitedLikeAnyOther) {
  mb.SetNetAddr(0);
  Queue(WithCrc({0x00, 0x06, 0x08, 0x99, 0x00, 0x01}));
  EXPECT_TRUE(mb.WriteRegister(2201, 1));
  EXPECT_EQ(Sent(), std::vector<Bytes>{WithCrc({0x00, 0x06, 0x08, 0x99, 0x00, 0x01})});
}

// Replies whose length bytes claim more than the destination holds, or than
// the reply carried, never write past the destination nor hand out stale bytes.
TEST_F(ModbusTest, OversizedRepliesStayWithinTheirBuffers) {
  // The longest register read a byte count can carry: 127 registers.
  Bytes big = {0x01, 0x03, 0xFE};
  for (int k = 0; k < 254; ++k) big.push_back(static_cast<std::uint8_t>(k));
  big = WithCrc(big);
  {
    std::array<std::uint8_t, 6> d;
    d.fill(0xEE);
    Queue(big);
    ASSERT_TRUE(mb.ReadRegisters(0, 127, std::span(d).first(4)));
    EXPECT_EQ(d, (std::array<std::uint8_t, 6>{0, 1, 2, 3, 0xEE, 0xEE}));
  }
  {
    std::vector<std::uint8_t> d(300, 0xEE);
    Queue(big);
    ASSERT_TRUE(mb.ReadRegisters(0, 127, d));
    EXPECT_EQ(d[253], 253);
    EXPECT_EQ(d[254], 0xEE);
  }
  {
    // A byte count of 255 can answer no register read.
    Bytes odd = {0x01, 0x03, 0xFF};
    for (int k = 0; k < 255; ++k) odd.push_back(static_cast<std::uint8_t>(k));
    std::vector<std::uint8_t> d(300, 0xEE);
    mb.SetRepeatCount(1);
    Queue(WithCrc(odd));
    EXPECT_FALSE(mb.ReadRegisters(0, 127, d));
    EXPECT_EQ(mb.LastError(), qvmErrDataLength);
    EXPECT_EQ(d, std::vector<std::uint8_t>(300, 0xEE));
    mb.SetRepeatCount(3);
  }
  {
    Bytes id = {0x01, 0x11, 0x00, 0xFF};
    for (int k = 0; k < 255; ++k) id.push_back(static_cast<std::uint8_t>(k));
    Queue(WithCrc(id));
    const std::string text = mb.GetDevID();
    EXPECT_EQ(mb.LastError(), qvmErrOk);
    ASSERT_EQ(text.size(), 255u - 21u);
    EXPECT_EQ(static_cast<std::uint8_t>(text.front()), 21);
    EXPECT_EQ(static_cast<std::uint8_t>(text.back()), 254);
  }
  // Function 65: one block of 128 data bytes whatever the byte count says.
  auto archive = [](std::uint8_t byteCount, std::uint8_t fill) {
    Bytes a = {0x01, 0x41, byteCount};
    a.insert(a.end(), 128, fill);
    return WithCrc(a);
  };
  {
    std::vector<std::uint8_t> d(200, 0xEE);
    Queue(archive(0xFF, 0x11));
    ASSERT_TRUE(mb.ReadArchive(1, 1, d));
    EXPECT_EQ(d[127], 0x11);
    EXPECT_EQ(d[128], 0xEE);
  }
  {
    std::vector<std::uint8_t> d(200, 0xEE);
    Queue(archive(3, 0x22));  // a byte count below 128 still hands out the whole block
    ASSERT_TRUE(mb.ReadArchive(1, 1, d));
    EXPECT_EQ(d[0], 0x22);
    EXPECT_EQ(d[127], 0x22);
    EXPECT_EQ(d[128], 0xEE);
  }
  {
    std::vector<std::uint8_t> d(200, 0xEE);
    Queue(archive(0, 0x44));
    ASSERT_TRUE(mb.ReadArchive(1, 1, d));
    EXPECT_EQ(d[127], 0x44);
    EXPECT_EQ(d[128], 0xEE);
  }
  {
    std::array<std::uint8_t, 10> d{};
    Queue(archive(0x80, 0x33));
    ASSERT_TRUE(mb.ReadArchive(1, 1, d));
    EXPECT_EQ(d[9], 0x33);
  }
}

TEST_F(ModbusTest, ShortArchiveReplyTimesOut) {
  mb.SetRepeatCount(1);
  std::vector<std::uint8_t> d(128, 0xEE);
  Queue(WithCrc({0x01, 0x41, 0x04, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_FALSE(mb.ReadArchive(1, 1, d));
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  EXPECT_EQ(d, std::vector<std::uint8_t>(128, 0xEE));
}

TEST_F(ModbusTest, GetDevIdOnAClosedPort) {
  Queue(TenRegisters());
  ASSERT_TRUE(mb.ReadRegisters(0, 10, gDest));
  port->Close();
  ClearSent();
  EXPECT_EQ(mb.GetDevID(), "");
  EXPECT_EQ(mb.LastError(), qvmErrPortClosed);
  EXPECT_EQ(st->Calls.Total(), 0);
  EXPECT_EQ(mb.LastSent(), "01 03 00 00 00 0A C5 CD ");

  mb.SetAutoOpenPort(true);
  Queue({0x01, 0x11, 0x06, 0x05, 0x41, 0x0D, 0x42, 0x43, 0x44, 0x0E, 0x41});
  EXPECT_EQ(mb.GetDevID(), "ABCD");
  EXPECT_TRUE(port->Opened());
  EXPECT_EQ(st->Calls.Open, 1);
  EXPECT_EQ(st->Calls.Close, 0);

  port->Close();
  st->OpenFails = true;
  EXPECT_EQ(mb.GetDevID(), "");
  EXPECT_EQ(mb.LastError(), qvmErrPortClosed);
}

// The other operations do not check the port: on a closed one they wait out
// every attempt and report a timeout.
TEST_F(ModbusTest, OtherOperationsOnAClosedPortTimeOut) {
  port->Close();
  mb.SetRepeatCount(2);
  EXPECT_FALSE(mb.ReadRegisters(0, 1, gDest));
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
}

// Each attempt's request goes to the port as one frame write, not byte by
// byte, so that it leaves without gaps.
TEST_F(ModbusTest, EachRequestLeavesAsOneFrameWrite) {
  mb.SetRepeatCount(2);
  ClearSent();
  EXPECT_FALSE(mb.WriteRegister(1, 3));  // silent: two attempts
  std::lock_guard l(st->Mutex);
  EXPECT_EQ(st->Calls.Frames, 2);
  EXPECT_EQ(st->Calls.Write, 2 * 8);
}

TEST_F(ModbusTest, ObserverSeesRequestsAndRepliesAlsoPartial) {
  std::vector<std::pair<bool, Bytes>> seen;
  mb.SetFrameObserver([&](bool sent, std::span<const std::uint8_t> b) {
    seen.emplace_back(sent, Bytes(b.begin(), b.end()));
  });
  mb.SetRepeatCount(2);
  Queue({0x01, 0x06, 0x00});
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B});
  EXPECT_TRUE(mb.WriteRegister(1, 3));
  const Bytes req = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  const std::vector<std::pair<bool, Bytes>> want = {
      {true, req}, {false, {0x01, 0x06, 0x00}}, {true, req}, {false, req}};
  EXPECT_EQ(seen, want);
}

TEST_F(ModbusTest, CancelFromAnotherThreadEndsTheExchange) {
  UseSystemClock();
  mb.SetPacketTimeout(5000);
  mb.SetRepeatCount(24);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    mb.ReadRegisters(0, 1, gDest);
    done = true;
  });
  while (Sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mb.Cancel();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  EXPECT_EQ(Sent().size(), 1u);

  // Still cancelled: nothing further is attempted.
  ClearSent();
  EXPECT_FALSE(mb.WriteRegister(1, 3));
  EXPECT_EQ(mb.LastError(), qvmErrTimeout);
  EXPECT_TRUE(Sent().empty());

  // The cancelled operation leaves the line unsettled: the next one first
  // waits for a PacketTimeout of silence, kept short here.
  mb.Cancel(false);
  mb.SetPacketTimeout(kPacketTimeoutMs);
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B});
  EXPECT_TRUE(mb.WriteRegister(1, 3));
}

// Whatever arrives on the line: random replies, some with a valid CRC, into
// destinations of random, exact sizes (the sanitizers catch any overrun).
TEST_F(ModbusTest, RandomRepliesNeverOverrun) {
  std::mt19937 rng(12345);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  const std::uint8_t opFunction[] = {3, 65, 6, 16, 17};
  const std::uint8_t others[] = {3, 6, 16, 17, 65, 0x83, 0x91, 0};
  mb.SetRepeatCount(1);
  mb.SetPacketTimeout(10);
  mb.SetByteTimeout(10);
  mb.SetEWrite(true);
  int successes = 0;
  for (int k = 0; k < 150; ++k) {
    const unsigned op = rng() % 5;
    const std::uint8_t fn = rng() % 2 ? opFunction[op]
                            : rng() % 4 ? others[rng() % std::size(others)]
                                        : byte();
    Bytes reply = {0x01, fn};
    const std::size_t len = rng() % 3 == 0 ? rng() % 300 : rng() % 12;
    for (std::size_t j = 0; j < len; ++j) reply.push_back(byte());
    if (rng() % 3 != 0) {
      // Sealed: as long as the length rules ask for (padded or cut), with its CRC.
      while (reply.size() < 4) reply.push_back(byte());
      std::size_t body = 3;
      if (fn == 3) body = 3 + reply[2];
      if (fn == 6 || fn == 16) body = 6;
      if (fn == 17) body = 4 + reply[3];
      if (fn == 65) body = 131;
      while (reply.size() < body) reply.push_back(byte());
      reply.resize(body);
      reply = WithCrc(reply);
    }
    Queue(reply);
    std::vector<std::uint8_t> dest(rng() % 300);
    std::vector<std::uint8_t> data(2 * (1 + rng() % 123));
    bool ok = false;
    switch (op) {
      case 0: {
        // Mostly the count the reply carries, so that the copies are exercised.
        const auto count = static_cast<std::uint16_t>(rng() % 4 && reply.size() > 2 ? reply[2] / 2 : rng());
        ok = mb.ReadRegisters(0, count, dest);
        break;
      }
      case 1: ok = mb.ReadArchive(1, 1, dest); break;
      case 2: ok = mb.WriteRegister(1, 1); break;
      case 3: ok = mb.WriteRegisters(0, static_cast<std::uint16_t>(data.size() / 2), data); break;
      case 4: ok = !mb.GetDevID().empty() || mb.LastError() == qvmErrOk; break;
    }
    const std::uint32_t e = mb.LastError();
    EXPECT_TRUE(e == qvmErrOk || e == qvmErrTimeout || e == qvmErrBadFunction || e == qvmErrCrc ||
                e == qvmErrDataLength)
        << e;
    EXPECT_EQ(ok, e == qvmErrOk);
    successes += ok ? 1 : 0;
    mb.AwaitOwedReplies();  // each case on a settled line
  }
  EXPECT_GT(successes, 20);  // the copies were really exercised
}

// The two inner steps are open to derived drivers; without a port they fail
// cleanly.
TEST_F(ModbusTest, InnerStepsWithoutAPort) {
  struct TProbe : TqvmModBusProtocol {
    using TqvmModBusProtocol::ReceiveFrame;
    using TqvmModBusProtocol::SendFrame;
  } probe;
  const std::uint8_t req[] = {1, 2, 3};
  EXPECT_FALSE(probe.SendFrame(req, 3));
  EXPECT_EQ(probe.LastError(), qvmErrNoPort);
  std::array<std::uint8_t, 512> reply{};
  EXPECT_EQ(probe.ReceiveFrame(reply), 0);
  EXPECT_EQ(probe.LastError(), qvmErrNoPort);
}

// The data bytes a read carried: 2 x the registers asked, 128 for an
// archive block; 0 after any other operation or a failure.
TEST_F(ModbusTest, LastDataCountIsWhatTheReplyCarried) {
  std::array<std::uint8_t, 8> d{};
  Queue(TenRegisters());
  ASSERT_TRUE(mb.ReadRegisters(0, 10, d));
  EXPECT_EQ(mb.LastDataCount(), 20);  // more than the destination took
  Queue(WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}));
  ASSERT_TRUE(mb.ReadRegisters(0, 1, d));
  EXPECT_EQ(mb.LastDataCount(), 2);
  Queue({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B});
  ASSERT_TRUE(mb.WriteRegister(1, 3));
  EXPECT_EQ(mb.LastDataCount(), 0);
  Queue(WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}));
  ASSERT_TRUE(mb.ReadRegisters(0, 1, d));
  mb.SetRepeatCount(1);
  Queue(WithCrc({0x01, 0x83, 0x02}));
  EXPECT_FALSE(mb.ReadRegisters(0, 1, d));
  EXPECT_EQ(mb.LastDataCount(), 0);
  Bytes archive = {0x01, 0x41, 0x80};
  for (int k = 0; k < 128; ++k) archive.push_back(static_cast<std::uint8_t>(k));
  Queue(WithCrc(archive));
  std::array<std::uint8_t, 128> block{};
  ASSERT_TRUE(mb.ReadArchive(1, 1, block));
  EXPECT_EQ(mb.LastDataCount(), 128);
}

}  // namespace

// The simulated instrument on its own: request/reply bytes, register
// layouts, live values, the dosing controller and the fault switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "SimDevice.h"
#include "SimFraming.h"
#include "SimTestSupport.h"

namespace {

// A fresh device for each call, so writes and faults from one case never reach the next. The
// profile name is looked up and the result is used directly.
TSimDevice MakeDevice(const char* profile = "tdal2", std::uint8_t addr = 1) {
  return TSimDevice(addr, *SimFindProfile(profile), 0.0);
}

// Big-endian, as the registers are sent: 00 21 91 C1 gives 0x002191C1. Bytes at..at+3 must exist.
std::uint32_t U32(const TBytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
// Copies the 32 bits into a float unchanged, so 3F C0 00 00 reads as 1.5.
float F32(const TBytes& b, std::size_t at) {
  const std::uint32_t bits = U32(b, at);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Data bytes of a function-3 read of `count` registers.
TBytes Read(TSimDevice& d, std::uint16_t reg, std::uint16_t count) {
  // Function 3 frame: address, 3, register high and low byte, then count with its high byte fixed
  // at 0, so count must be below 256. The reply must be header 3 + 2 bytes per register + CRC 2:
  // two registers give 9 bytes.
  const TBytes r = d.Answer(WithCrc({d.Address(), 3, static_cast<std::uint8_t>(reg >> 8),
                                     static_cast<std::uint8_t>(reg & 0xFF), 0, static_cast<std::uint8_t>(count)}));
  EXPECT_EQ(r.size(), 5u + 2u * count) << HexOf(r);
  // On a wrong length the failure is already recorded; zeros of the expected size let callers
  // index bytes 0..2·count−1 without reading past the end.
  if (r.size() != 5u + 2u * count) return TBytes(2u * count, 0);
  // Drops the address, function and byte count at the front and the two CRC bytes at the end.
  return TBytes(r.begin() + 3, r.end() - 2);
}

struct TWireCase {
  const char* Name;
  TBytes Request;  // CRC appended unless WithCrcAlready
  TBytes Reply;    // CRC appended
};

// Requests and replies are written without CRC and both get one from WithCrc. 0x0899 is register
// 2201 (the dose), 0x013B is 315. Exception replies set bit 7 of the function (4 becomes 0x84) and
// carry the standard Modbus codes: 1 unknown function, 2 bad address, 3 bad value. That is why
// counts 0 and 126 give code 3.
TEST(SimDevice, AnswersByteExact) {
  // The device number of tdal2 at address 1 is 2200001 = 0x002191C1; the
  // version 3.12 is 03 0C; the dose starts at 10.0 litres (00 64).
  const TWireCase cases[] = {
      {"read dose", {1, 3, 0x08, 0x99, 0, 1}, {1, 3, 2, 0x00, 0x64}},
      {"read device number", {1, 3, 0x01, 0x3B, 0, 2}, {1, 3, 4, 0x00, 0x21, 0x91, 0xC1}},
      {"read version", {1, 3, 0x01, 0x3E, 0, 1}, {1, 3, 2, 0x03, 0x0C}},
      {"read variant", {1, 3, 0x01, 0x40, 0, 2}, {1, 3, 4, 0, 0, 0, 0}},
      {"read dosing state and reset", {1, 3, 0x08, 0x9A, 0, 2}, {1, 3, 4, 0, 0, 0, 0}},
      {"write one register: standard echo", {1, 6, 0, 1, 0, 3}, {1, 6, 0, 1, 0, 3}},
      {"write several: standard echo", {1, 16, 0, 1, 0, 2, 4, 0, 0x0A, 1, 2}, {1, 16, 0, 1, 0, 2}},
      {"unknown function", {1, 4, 0, 0, 0, 1}, {1, 0x84, 1}},
      {"count 0", {1, 3, 0, 0, 0, 0}, {1, 0x83, 3}},
      {"count 126", {1, 3, 0, 0, 0, 126}, {1, 0x83, 3}},
      {"unmapped register", {1, 3, 0x03, 0xE8, 0, 2}, {1, 0x83, 2}},
      {"run over the end of a block", {1, 3, 0x02, 0x56, 0, 3}, {1, 0x83, 2}},
      {"write unmapped", {1, 6, 0x03, 0xE8, 0, 1}, {1, 0x86, 2}},
      {"write a read-only dosing register", {1, 6, 0x08, 0x9C, 0, 1}, {1, 0x86, 2}},
      {"dosing command out of range", {1, 6, 0x08, 0x9A, 0, 7}, {1, 0x86, 3}},
      {"reset value out of range", {1, 6, 0x08, 0x9B, 0, 2}, {1, 0x86, 3}},
      {"byte count mismatch", {1, 16, 0x08, 0x99, 0, 2, 2, 0, 1}, {1, 0x90, 3}},
      {"write count 0", {1, 16, 0x08, 0x99, 0, 0, 0}, {1, 0x90, 3}},
      {"archive block out of range", {1, 65, 0x10, 0x00, 0, 1}, {1, 0xC1, 2}},
      {"archive quantity 2", {1, 65, 0, 0, 0, 2}, {1, 0xC1, 3}},
  };
  for (const auto& c : cases) {
    TSimDevice d = MakeDevice();
    // Compared as hex text, so a failure prints both frames byte by byte.
    EXPECT_EQ(HexOf(d.Answer(WithCrc(c.Request))), HexOf(WithCrc(c.Reply))) << c.Name;
  }
  // Literal frames: the exception reply carries its CRC low byte first.
  TSimDevice d = MakeDevice();
  // These requests carry a literal CRC (44 7B, 98 0B), so they test the device's CRC check and
  // reply on their own, without WithCrc.
  EXPECT_EQ(HexOf(d.Answer({0x01, 0x03, 0x03, 0xE8, 0x00, 0x02, 0x44, 0x7B})), "01 83 02 C0 F1 ");
  EXPECT_EQ(HexOf(d.Answer({0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B})), "01 06 00 01 00 03 98 0B ");
}

TEST(SimDevice, WritesChangeMemory) {
  TSimDevice d = MakeDevice();
  // Function 6 to 0x0899 (2201) stores 0x007B.
  d.Answer(WithCrc({1, 6, 0x08, 0x99, 0x00, 0x7B}));
  EXPECT_EQ(HexOf(Read(d, 2201, 1)), "00 7B ");
  // Function 16 at 0x0064 (100): two registers, four data bytes, read back in the same order.
  d.Answer(WithCrc({1, 16, 0x00, 0x64, 0, 2, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(HexOf(Read(d, 100, 2)), "DE AD BE EF ");
  // A refused multi-register write changes nothing.
  d.Answer(WithCrc({1, 16, 0x08, 0x99, 0, 2, 4, 0x00, 0x01, 0x00, 0x09}));
  // The refused write would have set 2201 to 1 and 2202 to 9. The command register refuses 9, so
  // 2201 must keep the 7B from before.
  EXPECT_EQ(HexOf(Read(d, 2201, 1)), "00 7B ");
}

TEST(SimDevice, IdentificationTextLayoutAndFamilies) {
  // Order matters: "TDAL" is a substring of "TDAL2" and "TDALR", so the longer keys are tried
  // first and the first match names the family.
  const char* keys[] = {"DAL-15.38", "PIK", "TDAL2", "TDALR", "TDAL"};
  const std::pair<const char*, const char*> expected[] = {
      {"dal1538", "DAL-15.38"}, {"pik", "PIK"},     {"tdal2", "TDAL2"},
      {"tdal2v2", "TDAL2"},     {"tdalr", "TDALR"}, {"tdal", "TDAL"},
  };
  for (const auto& [profile, key] : expected) {
    TSimDevice d = MakeDevice(profile, 7);
    // Function 17 with no data. The reply is address, function, byte count (len + 1), len, the
    // text, then CRC, so its total size is len + 6.
    const TBytes r = d.Answer(WithCrc({7, 17}));
    ASSERT_GE(r.size(), 6u) << profile;
    const std::size_t len = r[3];
    EXPECT_EQ(r[2], len + 1) << profile;
    EXPECT_EQ(r.size(), len + 6) << profile;
    EXPECT_TRUE(CrcOk(r)) << profile;
    const std::string text(r.begin() + 4, r.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    const char* first = nullptr;
    for (const char* k : keys)
      if (first == nullptr && text.find(k) != std::string::npos) first = k;
    EXPECT_STREQ(first, key) << profile;
    bool cyrillic = false;
    for (unsigned char c : text) {
      // Bytes 0..20 are refused, and some byte of 0xC0 or above must appear, so the text has
      // Cyrillic in a single-byte code page.
      EXPECT_GT(c, 20) << profile << ": the window drops bytes 0..20";
      cyrillic |= c >= 0xC0;
    }
    EXPECT_TRUE(cyrillic) << profile;
    // Register 320: variant in the high byte, only for the second TDAL2 profile.
    EXPECT_EQ(Read(d, 320, 2)[0] != 0, std::string(profile) == "tdal2v2") << profile;
  }
}

// The first 18 rows pair a float fraction register with a 32-bit integer register, in three groups
// of six channels; r % 6 < 3 picks channels 1..3 of each group. Rows 18–19 are working time (more
// than 86400 s, one day). Rows 20–25 are only read, which checks their length. Rows 26 and up are
// floats between 0 and 1000.
TEST(SimDevice, IntegratorRowsReadableAndPlausible) {
  struct TRow {
    std::uint16_t Reg, Second;
  };
  const TRow rows[34] = {{432, 444}, {434, 446}, {436, 448}, {438, 450}, {440, 452}, {442, 454},
                         {408, 420}, {410, 422}, {412, 424}, {414, 426}, {416, 428}, {418, 430},
                         {384, 396}, {386, 398}, {388, 400}, {390, 402}, {392, 404}, {394, 406},
                         {514, 0},   {516, 0},   {526, 0},   {528, 0},   {538, 0},   {540, 0},
                         {562, 0},   {564, 0},   {324, 0},   {326, 0},   {336, 0},   {338, 0},
                         {256, 0},   {258, 0},   {282, 0},   {284, 0}};
  for (const auto& profile : SimProfileNames()) {
    TSimDevice d = MakeDevice(profile.c_str(), 3);
    for (int r = 0; r < 34; ++r) {
      SCOPED_TRACE(profile + " row " + std::to_string(r));
      // Four registers are read though only the first two are used, so the pair's second register
      // must be mapped as well.
      const TBytes first = Read(d, rows[r].Reg, 4);
      if (r < 18) {
        const float frac = F32(first, 0);
        EXPECT_TRUE(frac >= 0.0f && frac < 1.0f) << frac;
        const TBytes second = Read(d, rows[r].Second, 4);
        if (r % 6 < 3) {
          EXPECT_GT(U32(second, 0), 0u);  // channels 1..3 carry totals
        }
      } else if (r < 20) {
        EXPECT_GT(U32(first, 0), 86400u);  // working time
      } else if (r >= 26) {
        const float v = F32(first, 0);
        EXPECT_TRUE(std::isfinite(v) && v > 0.0f && v < 1000.0f) << v;
      }
    }
  }
}

TEST(SimDevice, LiveValuesFollowModelTime) {
  TSimDevice d = MakeDevice();
  const float gv1 = F32(Read(d, 324, 2), 0);
  // A total is the integer register plus the float fraction, e.g. 102 + 0.5.
  auto total = [&](std::uint16_t fracReg, std::uint16_t intReg) {
    return U32(Read(d, intReg, 2), 0) + static_cast<double>(F32(Read(d, fracReg, 2), 0));
  };
  const double v1 = total(384, 396), m1 = total(408, 420), q1 = total(432, 444);
  const std::uint32_t twork = U32(Read(d, 514, 2), 0);
  // Time is absolute: AdvanceTo(3600) is one hour after the device's start.
  d.AdvanceTo(3600.0);
  EXPECT_NEAR(total(384, 396) - v1, gv1, 1e-3);  // one hour at Gv1 m3/h
  EXPECT_GT(total(408, 420), m1);
  EXPECT_GT(total(432, 444), q1);
  // Working time grows by exactly the seconds advanced.
  EXPECT_EQ(U32(Read(d, 514, 2), 0), twork + 3600);
  // Going back in time changes nothing.
  d.AdvanceTo(10.0);
  EXPECT_EQ(U32(Read(d, 514, 2), 0), twork + 3600);

  // A written total carries on from the written value; a fraction of 2.5
  // moves 2 into the integer part.
  d.Answer(WithCrc({1, 16, 0x01, 0x8C, 0, 2, 4, 0, 0, 0, 100}));  // V1 integer = 100 at 396
  d.Answer(WithCrc({1, 16, 0x01, 0x80, 0, 2, 4, 0x40, 0x20, 0, 0}));  // V1 fraction 2.5 at 384
  EXPECT_EQ(U32(Read(d, 396, 2), 0), 102u);
  EXPECT_FLOAT_EQ(F32(Read(d, 384, 2), 0), 0.5f);
  // Gv1 = 0 stops V1.
  d.Answer(WithCrc({1, 16, 0x01, 0x44, 0, 2, 4, 0, 0, 0, 0}));
  d.AdvanceTo(7200.0);
  EXPECT_EQ(U32(Read(d, 396, 2), 0), 102u);
}

// Dose values are tenths of a litre, so 50 is 5.0 l. Two seconds at 1 l/s take 50 down to 30.
// After the resume, 30 tenths need 3 s, so the 5 s step runs it to 0 and the state returns to 0.
TEST(SimDevice, DosingStateMachine) {
  // Each step: a write (register, value) or a time step, then the state and
  // the remaining dose (tenths) the registers show.
  struct TStep {
    const char* What;
    int Reg;          // 0: time step of Value seconds
    int Value;
    std::uint16_t State;
    std::uint16_t Remaining;
  };
  const TStep steps[] = {
      {"dose 5.0 l", 2201, 50, 0, 0},
      {"start", 2202, 1, 1, 50},
      {"2 s at 1 l/s", 0, 2, 1, 30},
      {"pause holds", 2202, 2, 2, 30},
      {"time passes while paused", 0, 10, 2, 30},
      {"start resumes", 2202, 1, 1, 30},
      {"runs down to the end and stops", 0, 5, 0, 0},
      {"start again", 2202, 1, 1, 50},
      {"stop", 2202, 0, 0, 0},
      {"pause while stopped does nothing", 2202, 2, 0, 0},
      {"dose 0", 2201, 0, 0, 0},
      {"start with nothing to dose", 2202, 1, 0, 0},
      {"reset", 2203, 1, 0, 0},
  };
  TSimDevice d = MakeDevice();
  double t = 0;
  for (const auto& s : steps) {
    if (s.Reg == 0) {
      // AdvanceTo takes an absolute time, so the steps are summed into t.
      t += s.Value;
      d.AdvanceTo(t);
    } else {
      const TBytes q = WithCrc({1, 6, static_cast<std::uint8_t>(s.Reg >> 8), static_cast<std::uint8_t>(s.Reg & 0xFF),
                                static_cast<std::uint8_t>(s.Value >> 8), static_cast<std::uint8_t>(s.Value & 0xFF)});
      // A function 6 reply echoes the request byte for byte.
      EXPECT_EQ(HexOf(d.Answer(q)), HexOf(q)) << s.What;
    }
    // Registers 2202..2204: state in bytes 0–1, remaining dose in bytes 4–5.
    const TBytes regs = Read(d, 2202, 3);
    EXPECT_EQ(regs[0] << 8 | regs[1], s.State) << s.What;
    EXPECT_EQ(regs[4] << 8 | regs[5], s.Remaining) << s.What;
  }
  EXPECT_EQ(HexOf(Read(d, 2201, 1)), "00 00 ");
  // A forced error holds against every command but a reset.
  ASSERT_TRUE(d.Dosing().ForceError(7));
  // Commands 1, 2 and 0 (start, pause, stop) are all answered, but state 7 stays.
  for (int cmd : {1, 2, 0}) {
    d.Answer(WithCrc({1, 6, 0x08, 0x9A, 0, static_cast<std::uint8_t>(cmd)}));
    EXPECT_EQ(d.Dosing().State(), 7);
  }
  // Writing 1 to 0x089B (2203, reset) is the one way out of a forced error.
  d.Answer(WithCrc({1, 6, 0x08, 0x9B, 0, 1}));
  EXPECT_EQ(d.Dosing().State(), kSimDoseStopped);
  EXPECT_FALSE(d.Dosing().ForceError(2));  // 0..2 are not error states
}

// Function 65 takes a block number and a quantity that must be 1. The reply is 133 bytes: 3 header
// bytes, 128 data bytes and 2 CRC bytes.
TEST(SimDevice, ArchiveBlocksRecognisable) {
  TSimDevice d = MakeDevice("pik", 9);
  for (std::uint16_t block : {0, 1, 42, 4095}) {
    const TBytes r = d.Answer(WithCrc({9, 65, static_cast<std::uint8_t>(block >> 8),
                                       static_cast<std::uint8_t>(block & 0xFF), 0, 1}));
    ASSERT_EQ(r.size(), 133u);
    EXPECT_EQ(r[2], 128);
    EXPECT_TRUE(CrcOk(r));
    EXPECT_EQ(r[3] << 8 | r[4], block);  // block number first
    EXPECT_EQ(r[11], 9);                 // then the address
    char tag[9] = {};
    std::memcpy(tag, &r[3 + 34], 8);
    // The tag sits at data offset 34 and holds five digits: block 42 gives "100042".substr(1), so
    // "BLK00042".
    EXPECT_EQ(std::string(tag), "BLK" + std::to_string(100000 + block).substr(1));
  }
  // Hour 25 of the archive: 2 January 2026, 01:00, in packed BCD.
  const TBytes r = d.Answer(WithCrc({9, 65, 0, 25, 0, 1}));
  EXPECT_EQ(HexOf(TBytes(r.begin() + 5, r.begin() + 11)), "26 01 02 01 00 00 ");
  std::array<std::uint8_t, 128> mine{};
  mine.fill(0x5A);
  // The replaced block is served as is: its first data byte, r[3], is now 0x5A.
  d.SetArchiveBlock(25, mine);
  EXPECT_EQ(d.Answer(WithCrc({9, 65, 0, 25, 0, 1}))[3], 0x5A);
}

TEST(SimDevice, FaultsShapeTheReply) {
  // The good reply is 7 bytes; badCrc inverts both CRC bytes at indices 5 and 6.
  const TBytes request = WithCrc({1, 3, 0x08, 0x99, 0, 1});
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  TBytes badCrc = good;
  badCrc[5] ^= 0xFF;
  badCrc[6] ^= 0xFF;
  struct TCase {
    const char* Name;
    TSimFault Fault;
    bool Silent;
    TBytes Bytes;
    std::size_t GapAfter;
    std::uint32_t GapMs, ExtraMs;
  };
  // The last field of each fault is its count. Truncate removes 1 byte by default and n bytes when
  // given; 50 removes more than the reply has, so nothing is sent. Stray bytes FF 00 go in front.
  // The default exception code is 4. A gap with no position falls after byte 3 of this 7-byte
  // reply.
  const TCase cases[] = {
      {"silent", {TSimFaultKind::NoAnswer, 0, 0, 1}, true, {}, 0, 0, 0},
      {"bad crc", {TSimFaultKind::BadCrc, 0, 0, 1}, false, badCrc, 0, 0, 0},
      {"truncate default", {TSimFaultKind::Truncate, 0, 0, 1}, false, TBytes(good.begin(), good.end() - 1), 0, 0, 0},
      {"truncate 3", {TSimFaultKind::Truncate, 3, 0, 1}, false, TBytes(good.begin(), good.end() - 3), 0, 0, 0},
      {"truncate all", {TSimFaultKind::Truncate, 50, 0, 1}, true, {}, 0, 0, 0},
      {"stray 2", {TSimFaultKind::StrayBytes, 2, 0, 1}, false, [&] { TBytes b{0xFF, 0x00}; b.insert(b.end(), good.begin(), good.end()); return b; }(), 0, 0, 0},
      {"exception default", {TSimFaultKind::Exception, 0, 0, 1}, false, WithCrc({1, 0x83, 4}), 0, 0, 0},
      {"exception 6", {TSimFaultKind::Exception, 6, 0, 1}, false, WithCrc({1, 0x83, 6}), 0, 0, 0},
      {"gap in the middle", {TSimFaultKind::Gap, 250, 0, 1}, false, good, 3, 250, 0},
      {"gap after byte 1", {TSimFaultKind::Gap, 250, 1, 1}, false, good, 1, 250, 0},
      {"slow", {TSimFaultKind::SlowTurnaround, 400, 0, 1}, false, good, 0, 0, 400},
  };
  for (const auto& c : cases) {
    TSimDevice d = MakeDevice();
    d.Faults().Set(c.Fault);
    const TSimTransmission t = d.Handle(request);
    EXPECT_EQ(t.Silent, c.Silent) << c.Name;
    EXPECT_EQ(HexOf(t.Bytes), HexOf(c.Bytes)) << c.Name;
    EXPECT_EQ(t.GapAfter, c.GapAfter) << c.Name;
    EXPECT_EQ(t.GapMs, c.GapMs) << c.Name;
    EXPECT_EQ(t.ExtraTurnaroundMs, c.ExtraMs) << c.Name;
    // Count 1: the next reply is sound again.
    const TSimTransmission next = d.Handle(request);
    EXPECT_EQ(HexOf(next.Bytes), HexOf(good)) << c.Name;
  }

  // A forced exception refuses the write it answers; a lost reply does not.
  TSimDevice d = MakeDevice();
  // Count −1 keeps the fault until it is cleared. The exception answers the write of 9 and refuses
  // it, so 2201 keeps 0x64.
  d.Faults().Set({TSimFaultKind::Exception, 0, 0, -1});
  d.Handle(WithCrc({1, 6, 0x08, 0x99, 0, 9}));
  EXPECT_EQ(HexOf(Read(d, 2201, 1)), "00 64 ");
  d.Faults().Clear(TSimFaultKind::Exception);
  d.Faults().Set({TSimFaultKind::NoAnswer, 0, 0, 3});
  // Each of the three silent writes is still applied, as the read at the end shows 00 09.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.Handle(WithCrc({1, 6, 0x08, 0x99, 0, 9})).Silent);
  EXPECT_FALSE(d.Handle(request).Silent);
  EXPECT_EQ(HexOf(Read(d, 2201, 1)), "00 09 ");
  // Until cleared, and several kinds at once.
  d.Faults().Set({TSimFaultKind::BadCrc, 0, 0, -1});
  d.Faults().Set({TSimFaultKind::SlowTurnaround, 100, 0, -1});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(CrcOk(d.Handle(request).Bytes));
  EXPECT_EQ(d.Faults().List().size(), 2u);
  d.Faults().ClearAll();
  EXPECT_TRUE(CrcOk(d.Handle(request).Bytes));
  // 11 is the number of Handle calls on this device (1 + 3 + 1 + 5 + 1), so the reads made through
  // Answer are not counted here.
  EXPECT_EQ(d.RequestCount(), 11u);
}


// Register 320: high byte 0 in every case, low byte the swap flag. Channel values are 125000 and
// 117500 times the profile's scale, cast to an unsigned 32-bit integer.
TEST(SimDevice, ChannelOrderAndSfrMappingAsTheDriverReadsThem) {
  // SFR of channel 1 and 2 (signed 32-bit) for each profile's scale; the
  // register the mapping leaves out holds a value of neither channel.
  struct TCase {
    const char* Profile;
    std::uint8_t Swap;  // low byte of register 320
    std::uint16_t Channel1, Channel2, Unused;
  };
  const TCase cases[] = {
      {"dal1538", 0, 107, 105, 97},
      {"dal1538sw", 1, 105, 107, 97},    // channels swapped: each at the other's register
      {"dal1538alt", 0, 97, 107, 105},   // alternative mapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Profile);
    TSimDevice d = MakeDevice(c.Profile, 2);
    const double scale = d.Profile().Scale;
    EXPECT_EQ(Read(d, 320, 2)[1], c.Swap);
    EXPECT_EQ(Read(d, 320, 2)[0], 0);
    EXPECT_EQ(U32(Read(d, c.Channel1, 2), 0), static_cast<std::uint32_t>(125000 * scale));
    EXPECT_EQ(U32(Read(d, c.Channel2, 2), 0), static_cast<std::uint32_t>(117500 * scale));
    const std::uint32_t unused = U32(Read(d, c.Unused, 2), 0);
    EXPECT_NE(unused, static_cast<std::uint32_t>(125000 * scale));
    EXPECT_NE(unused, static_cast<std::uint32_t>(117500 * scale));
    // G and Gmax differ per channel, so that a swap shows.
    EXPECT_NE(F32(Read(d, 0, 2), 0), F32(Read(d, 2, 2), 0));
    EXPECT_NE(F32(Read(d, 299, 2), 0), F32(Read(d, 301, 2), 0));
    // Identification: a DAL-15.38 like the first.
    const TBytes id = d.Answer(WithCrc({2, 17}));
    EXPECT_NE(std::string(id.begin(), id.end()).find("DAL-15.38"), std::string::npos);
  }
}

}  // namespace

// The simulated meters on their own: request and reply bytes of every
// command, the memory each profile holds, the write lock, the clock, the
// live values and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "QvmClock.h"
#include "QvmCp1251.h"
#include "SimMeter.h"
#include "SimMeterFrames.h"
#include "SimTestSupport.h"

namespace {

using namespace SimMeterFrames;

float F32(const TBytes& b, std::size_t at) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
                             static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
TBytes Be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }
TBytes ReadCfg(std::uint16_t at, std::uint8_t count) { return At16(at, count); }

TSimMeter MakeMeter(const char* profile = "zor360", std::uint8_t addr = 1, double t = 0.0) {
  return TSimMeter(addr, *SimFindMeterProfile(profile), t);
}

TEST(SimMeter, RequestsOfTheProtocolAnswerByteExact) {
  TSimMeter m = MakeMeter();
  // Literal frames: identification request, and a read of the device number.
  EXPECT_EQ(HexOf(Request(1, 0x00, 0x00)), "55 01 FE 00 00 00 AB ");
  EXPECT_EQ(HexOf(Request(1, 0x0F, 0x01, {0x01, 0x52, 0x04})), "55 01 FE 0F 01 03 01 52 04 41 ");
  const TBytes id = QvmCp1251::FromUtf8("ZOR-360 Тепловычислитель");
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x00, 0x00))), HexOf(Reply(1, 0x00, 0x00, id)));
  // Device number 360001 = 00 05 7E 41.
  EXPECT_EQ(HexOf(m.Answer({0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x01, 0x52, 0x04, 0x41})),
            HexOf(Reply(1, 0x0F, 0x01, {0x00, 0x05, 0x7E, 0x41})));
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x00, 0x01))),
            HexOf(Reply(1, 0x00, 0x01, QvmCp1251::FromUtf8("3.07 от 12.03.2024"))));
  // The reply carries the meter's own address and the request's command.
  TSimMeter at77 = MakeMeter("pik340", 77);
  const TBytes r = at77.Answer(Request(77, 0x0F, 0x01, ReadCfg(338, 4)));
  EXPECT_EQ(HexOf(r), HexOf(Reply(77, 0x0F, 0x01, {0x00, 0x05, 0x34, 0x55})));  // 341077
}

TEST(SimMeter, EachProfileHoldsItsFamilyKeyAndMemory) {
  // The tool tells meters apart by these keys.
  const char* keys[] = {"ZOR-340", "ZOR-360", "DAL33B", "PIK-340", "DAL-350", "DAL-370"};
  struct TCase {
    const char* Profile;
    std::vector<const char*> Keys;  // the keys the text contains
    std::uint16_t NumberAt;
    std::uint32_t Number;  // at address 5
    bool IdBlock;
  };
  const TCase cases[] = {
      {"zor360", {"ZOR-360"}, 338, 360005, true},
      {"zor360s", {"ZOR-360"}, 338, 110005, false},
      {"zor340", {"ZOR-340"}, 124, 340005, false},
      {"dal33b", {"DAL33B", "DAL"}, 338, 330005, false},
      {"pik340", {"PIK-340"}, 338, 341005, false},
      {"dalm", {"DAL"}, 338, 150005, false},
      {"dal350", {"DAL-350", "DAL"}, 338, 350005, false},
      {"dal370", {"DAL-370", "DAL"}, 338, 370005, false},
  };
  ASSERT_EQ(SimMeterProfileNames().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Profile);
    TSimMeter m = MakeMeter(c.Profile, 5);
    const TBytes text = Data(m.Answer(Request(5, 0, 0)));
    const std::string s(text.begin(), text.end());
    for (const char* k : keys) {
      const bool expected = std::find_if(c.Keys.begin(), c.Keys.end(), [&](const char* e) { return std::string(e) == k; }) != c.Keys.end();
      EXPECT_EQ(s.find(k) != std::string::npos, expected) << k;
    }
    EXPECT_EQ(s.find("DAL") != std::string::npos,
              std::find_if(c.Keys.begin(), c.Keys.end(), [](const char* e) { return std::string(e) == "DAL"; }) != c.Keys.end());
    bool cyrillic = false;
    for (unsigned char ch : text) cyrillic |= ch >= 0xC0;
    EXPECT_TRUE(cyrillic);
    const TBytes number = Data(m.Answer(Request(5, 0x0F, 0x01, ReadCfg(c.NumberAt, 4))));
    ASSERT_EQ(number.size(), 4u);
    EXPECT_EQ(static_cast<std::uint32_t>(number[0]) << 24 | number[1] << 16 | number[2] << 8 | number[3], c.Number);
    const TBytes block = Data(m.Answer(Request(5, 0x0F, 0x01, ReadCfg(1300, 8))));
    ASSERT_EQ(block.size(), 8u);
    EXPECT_EQ(block[0] == 0x5A && block[7] == 0xA5, c.IdBlock);
    // The check areas read as any other memory.
    EXPECT_EQ(Data(m.Answer(Request(5, 0x0F, 0x01, ReadCfg(2016, 16)))).size(), 16u);
    EXPECT_EQ(Data(m.Answer(Request(5, 0x0F, 0x01, ReadCfg(32, 16)))).size(), 16u);
    EXPECT_EQ(Data(m.Answer(Request(5, 0x0F, 0x02, {128, 4}))).size(), 4u);
  }
  // The identification block of zor360: type 2, version 3.07; the CRC-32
  // 1A2B3C4D stored bit-inverted.
  TSimMeter z = MakeMeter("zor360");
  EXPECT_EQ(HexOf(Data(z.Answer(Request(1, 0x0F, 0x01, ReadCfg(1296, 12))))),
            "E5 D4 C3 B2 5A 02 00 00 03 07 00 A5 ");
  // A DAL meter's correction coefficients (fk0 0, fku 1) and its stamp area,
  // never stamped.
  TSimMeter d = MakeMeter("dalm");
  EXPECT_EQ(HexOf(Data(d.Answer(Request(1, 0x0F, 0x01, ReadCfg(1456, 24))))),
            "00 00 00 00 00 00 00 00 3F 80 00 00 3F 80 00 00 FF FF FF FF FF FF FF FF ");
}

TEST(SimMeter, CalibrationTableAndFactoryReset) {
  TSimMeter m = MakeMeter();
  const TBytes table = Data(m.Answer(Request(1, 0x0F, 0x01, ReadCfg(1504, 146))));
  ASSERT_EQ(table.size(), 146u);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 144; ++i) sum = static_cast<std::uint16_t>(sum + table[i]);
  EXPECT_EQ(table[144] << 8 | table[145], static_cast<std::uint16_t>(~sum));
  // Index 0 and 1 of both families (0.0, 1.0); Obr 9 of channel 1 at 1540;
  // K 2 of channel 2 at 1616.
  for (std::size_t ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(F32(table, 72 * ch), 0.0f);
    EXPECT_EQ(F32(table, 72 * ch + 4), 1.0f);
  }
  EXPECT_EQ(F32(table, 1540 - 1504), 0.5f);
  EXPECT_EQ(F32(table, 1616 - 1504), 0.001f);
  EXPECT_EQ(F32(table, 1504 + 72 + 40 + 4 * 7 - 1504), 0.5f);  // K 9 of channel 2
  // A changed table comes back to its factory values by 77 77 or 77 78.
  for (std::uint8_t second : {0x77, 0x78}) {
    m.Write(TSimMeterArea::Cfg, 1616, {0x3F, 0x80, 0x00, 0x00});
    EXPECT_EQ(HexOf(m.Answer(Request(1, 0x77, second))), HexOf(Reply(1, 0x77, second, {0x00})));
    EXPECT_EQ(HexOf(*m.Read(TSimMeterArea::Cfg, 1504, 146)), HexOf(table));
  }
  // Only the ZOR-360 family knows these commands.
  TSimMeter other = MakeMeter("dal350");
  std::string note;
  EXPECT_TRUE(other.Answer(Request(1, 0x77, 0x77), &note).empty());
  EXPECT_NE(note.find("77 77"), std::string::npos) << note;
}

TEST(SimMeter, WritesOnlyWhileUnlocked) {
  TSimMeter m = MakeMeter("dalm");
  const TBytes stamp = {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD};
  TBytes write = Be16(1496);
  write.insert(write.end(), stamp.begin(), stamp.end());
  std::string note;
  EXPECT_TRUE(m.Answer(Request(1, 0x0F, 0x81, write), &note).empty());  // locked: no answer
  EXPECT_NE(note.find("locked"), std::string::npos) << note;
  EXPECT_EQ(HexOf(*m.Read(TSimMeterArea::Cfg, 1496, 8)), "FF FF FF FF FF FF FF FF ");
  // 0F F1 opens the memory for 60 s; the answer's data byte says how long.
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x0F, 0xF1))), HexOf(Reply(1, 0x0F, 0xF1, {60})));
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x0F, 0x81, write))), HexOf(Reply(1, 0x0F, 0x81, stamp)));
  EXPECT_EQ(HexOf(*m.Read(TSimMeterArea::Cfg, 1496, 8)), HexOf(stamp));
  // Each accepted write counts the time afresh; 60 s without one close it.
  m.AdvanceTo(50);
  EXPECT_FALSE(m.Answer(Request(1, 0x0F, 0x81, {0x05, 0xE0, 0xAA, 0xBB})).empty());
  m.AdvanceTo(100);
  EXPECT_TRUE(m.Unlocked());
  m.AdvanceTo(111);
  EXPECT_FALSE(m.Unlocked());
  EXPECT_TRUE(m.Answer(Request(1, 0x0F, 0x81, {0x05, 0xE0, 0xCC, 0xDD})).empty());
  EXPECT_EQ(HexOf(*m.Read(TSimMeterArea::Cfg, 0x05E0, 2)), "AA BB ");
  // Writes of the last bytes are fine; past the end nothing is written.
  m.Unlock();
  EXPECT_FALSE(m.Answer(Request(1, 0x0F, 0x81, {0x07, 0xFE, 1, 2})).empty());
  EXPECT_TRUE(m.Answer(Request(1, 0x0F, 0x81, {0x07, 0xFF, 1, 2}), &note).empty());
  EXPECT_NE(note.find("outside"), std::string::npos) << note;
  EXPECT_EQ(HexOf(*m.Read(TSimMeterArea::Cfg, 2046, 2)), "01 02 ");
  // A 246-byte write, the most one request carries.
  const TBytes big(246, 0x5A);
  write = Be16(1000);
  write.insert(write.end(), big.begin(), big.end());
  EXPECT_EQ(Data(m.Answer(Request(1, 0x0F, 0x81, write))), big);
  m.Lock();
  EXPECT_FALSE(m.Unlocked());
}

TEST(SimMeter, ClockTicksInBcdAndTakesSetDateTime) {
  // Sunday 2009-07-05 14:03:59.
  QvmClock::TFixedClock fixed({.Year = 2009, .Month = 7, .Day = 5, .DayOfWeek = 0, .Hour = 14, .Minute = 3, .Second = 59});
  TSimMeter m = MakeMeter("zor360", 1, 10.0);
  // Sunday 2009-07-05 14:03:59 in the layout of the clock record.
  EXPECT_EQ(HexOf(Data(m.Answer(Request(1, 0x0F, 0x02, {0, 10})))), "59 00 03 00 14 00 01 05 07 09 ");
  m.AdvanceTo(10.0 + 61);
  EXPECT_EQ(HexOf(Data(m.Answer(Request(1, 0x0F, 0x02, {0, 10})))), "00 00 05 00 14 00 01 05 07 09 ");
  // The record SetDateTime writes (address 0, then ten bytes): the answer
  // holds the registers as they now read.
  const TBytes record = {0x58, 0x00, 0x59, 0x00, 0x23, 0x00, 0x03, 0x31, 0x12, 0x24};  // Tue 2024-12-31 23:59:58
  TBytes write = {0x00};
  write.insert(write.end(), record.begin(), record.end());
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x0F, 0x82, write))), HexOf(Reply(1, 0x0F, 0x82, record)));
  m.AdvanceTo(10.0 + 61 + 3);
  EXPECT_EQ(HexOf(Data(m.Answer(Request(1, 0x0F, 0x02, {0, 10})))), "01 00 00 00 00 00 04 01 01 25 ");
  EXPECT_EQ(m.Rtc().Text(), "2025-01-01 00:00:01");
  // Leap day, and a record that is no date: the clock runs on.
  m.Write(TSimMeterArea::Clock, 0, {0x59, 0x00, 0x59, 0x00, 0x23, 0x00, 0x07, 0x28, 0x02, 0x28});
  m.AdvanceTo(10.0 + 61 + 4);
  EXPECT_EQ(m.Rtc().Text(), "2028-02-29 00:00:00");
  m.Write(TSimMeterArea::Clock, 7, {0x30, 0x02});  // 30 February
  EXPECT_EQ(m.Rtc().Text(), "2028-02-29 00:00:00");
  m.Write(TSimMeterArea::Clock, 2, {0x7A});  // not BCD
  EXPECT_EQ(m.Rtc().Text(), "2028-02-29 00:00:00");
  // The rest of the clock memory is plain memory, to its last byte.
  EXPECT_EQ(HexOf(m.Answer(Request(1, 0x0F, 0x82, {128, 1, 2, 3, 4}))), HexOf(Reply(1, 0x0F, 0x82, {1, 2, 3, 4})));
  EXPECT_EQ(HexOf(Data(m.Answer(Request(1, 0x0F, 0x02, {128, 4})))), "01 02 03 04 ");
  EXPECT_EQ(Data(m.Answer(Request(1, 0x0F, 0x02, {252, 4}))).size(), 4u);
  EXPECT_TRUE(m.Answer(Request(1, 0x0F, 0x02, {253, 4})).empty());
  // Clock writes need no unlock.
  EXPECT_FALSE(m.Unlocked());
}

TEST(SimMeter, LiveValuesInRamAndFlash) {
  TSimMeter m = MakeMeter("zor360", 1, 0.0);
  const TBytes sfr = Data(m.Answer(Request(1, 0x0C, 0x01, {0x00, 0x00, 8})));
  const TBytes g = Data(m.Answer(Request(1, 0x0C, 0x01, {0x00, 0xA0, 8})));
  ASSERT_EQ(sfr.size(), 8u);
  ASSERT_EQ(g.size(), 8u);
  // Different per channel, plausible, and moving.
  EXPECT_NE(F32(sfr, 0), F32(sfr, 4));
  EXPECT_NE(F32(g, 0), F32(g, 4));
  for (float v : {F32(sfr, 0), F32(sfr, 4), F32(g, 0), F32(g, 4)}) EXPECT_TRUE(std::isfinite(v) && v > 1.0f) << v;
  // The SFR record (0C 00) is the first 16 bytes of RAM.
  const TBytes record = Data(m.Answer(Request(1, 0x0C, 0x00)));
  ASSERT_EQ(record.size(), 16u);
  EXPECT_EQ(TBytes(record.begin(), record.begin() + 8), sfr);
  m.AdvanceTo(7.5);
  EXPECT_NE(Data(m.Answer(Request(1, 0x0C, 0x01, {0x00, 0xA0, 8}))), g);
  // Data flash: count first, then the 32-bit address; a fixed pattern.
  const TBytes flash = Data(m.Answer(Request(1, 0x0F, 0x03, {0x10, 0x00, 0x00, 0x01, 0x02})));
  ASSERT_EQ(flash.size(), 16u);
  EXPECT_EQ(flash, *m.Read(TSimMeterArea::Flash, 0x102, 16));
  EXPECT_EQ(Data(m.Answer(Request(1, 0x0F, 0x03, {0xF8, 0x00, 0x0F, 0xFF, 0x08}))).size(), 248u);  // the last bytes
  EXPECT_TRUE(m.Answer(Request(1, 0x0F, 0x03, {2, 0x00, 0x10, 0x00, 0x00})).empty());
}

TEST(SimMeter, RequestsItDoesNotTakeGoUnanswered) {
  TSimMeter m = MakeMeter();
  struct TCase {
    const char* Name;
    TBytes Request;
    const char* Note;
  };
  const TCase cases[] = {
      {"count 0", Request(1, 0x0F, 0x01, ReadCfg(338, 0)), "count 0"},
      {"read past the end", Request(1, 0x0F, 0x01, ReadCfg(2047, 2)), "outside the cfg"},
      {"address far outside", Request(1, 0x0F, 0x01, ReadCfg(0xFFFF, 1)), "outside the cfg"},
      {"RAM past the end", Request(1, 0x0C, 0x01, ReadCfg(4095, 2)), "outside the ram"},
      {"read with a missing byte", Request(1, 0x0F, 0x01, {0x01, 0x52}), "not known"},
      {"identification with data", Request(1, 0x00, 0x00, {1}), "not known"},
      {"unknown command", Request(1, 0x12, 0x34), "12 34"},
      {"write with no data", Request(1, 0x0F, 0x81, {0x05, 0xE0}), "not known"},
  };
  for (const auto& c : cases) {
    std::string note;
    EXPECT_TRUE(m.Answer(c.Request, &note).empty()) << c.Name;
    EXPECT_NE(note.find(c.Note), std::string::npos) << c.Name << ": " << note;
  }
  EXPECT_EQ(Data(m.Answer(Request(1, 0x0F, 0x01, ReadCfg(2047, 1)))).size(), 1u);
  EXPECT_EQ(Data(m.Answer(Request(1, 0x0F, 0x01, ReadCfg(0, 248)))).size(), 248u);
}

TEST(SimMeter, FaultsShapeTheReply) {
  const TBytes request = Request(1, 0x0F, 0x01, ReadCfg(338, 4));
  const TBytes good = Reply(1, 0x0F, 0x01, {0x00, 0x05, 0x7E, 0x41});
  TBytes badSum = good;
  badSum.back() ^= 0xFF;
  TBytes badCompl = good;
  badCompl[2] = 0x01;
  badCompl.back() = Sum(TBytes(badCompl.begin(), badCompl.end() - 1));
  struct TCase {
    const char* Name;
    TSimFault Fault;
    bool Silent;
    TBytes Bytes;
  };
  const TCase cases[] = {
      {"silent", {TSimFaultKind::NoAnswer, 0, 0, 1}, true, {}},
      {"bad checksum", {TSimFaultKind::BadCrc, 0, 0, 1}, false, badSum},
      {"bad complement", {TSimFaultKind::BadComplement, 0, 0, 1}, false, badCompl},
      {"truncate", {TSimFaultKind::Truncate, 2, 0, 1}, false, TBytes(good.begin(), good.end() - 2)},
      {"stray", {TSimFaultKind::StrayBytes, 2, 0, 1}, false, [&] { TBytes b{0xFF, 0x00}; b.insert(b.end(), good.begin(), good.end()); return b; }()},
  };
  for (const auto& c : cases) {
    TSimMeter m = MakeMeter();
    m.Faults().Set(c.Fault);
    const TSimTransmission t = m.Handle(request);
    EXPECT_EQ(t.Silent, c.Silent) << c.Name;
    EXPECT_EQ(HexOf(t.Bytes), HexOf(c.Bytes)) << c.Name;
    EXPECT_EQ(HexOf(m.Handle(request).Bytes), HexOf(good)) << c.Name;
    EXPECT_EQ(m.RequestCount(), 2u);
  }
  TSimMeter m = MakeMeter();
  EXPECT_FALSE(m.TakesFault(TSimFaultKind::Exception));
  EXPECT_TRUE(m.TakesFault(TSimFaultKind::BadComplement));
  // A refusal is logged with its reason.
  const TSimTransmission t = m.Handle(Request(1, 0x0F, 0x81, {0x05, 0xE0, 1}));
  EXPECT_TRUE(t.Silent);
  EXPECT_NE(t.Note.find("locked"), std::string::npos) << t.Note;
}

}  // namespace

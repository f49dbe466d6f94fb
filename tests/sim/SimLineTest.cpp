// The simulator on a real pseudo-terminal, driven by a small raw master;
// its links and its state file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QvmCp1251.h"
#include "SimControl.h"
#include "SimLine.h"
#include "SimStateFile.h"
#include "SimTestSupport.h"

namespace fs = std::filesystem;

namespace {

const TBytes kReadDose = WithCrc({1, 3, 0x08, 0x99, 0, 1});

fs::path TempDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("simtest-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class SimLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(0, "pik"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start()) << Sim.LastError();
  }
  TSimLine Sim;
  TSimControl Control{Sim};
};

TEST_F(SimLineTest, OnlyTheAddressedInstrumentAnswers) {
  TRawMaster m(Sim.SlavePath());
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 3, 2, 0x00, 0x64})));
  // Address 0 is an ordinary instrument here, not a broadcast.
  const TBytes r0 = m.Exchange(WithCrc({0, 3, 0x01, 0x3B, 0, 2}));
  EXPECT_EQ(HexOf(r0), HexOf(WithCrc({0, 3, 4, 0x00, 0x33, 0xE1, 0x40})));  // 3400000
  EXPECT_TRUE(m.Exchange(WithCrc({5, 3, 0x08, 0x99, 0, 1}), 100).empty());
  EXPECT_EQ(Sim.Modbus(1)->RequestCount(), 1u);
  EXPECT_EQ(Sim.Modbus(0)->RequestCount(), 1u);
  EXPECT_EQ(HexOf(Sim.Modbus(1)->LastRequest()), HexOf(kReadDose));
}

TEST_F(SimLineTest, FaultsOnTheLine) {
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  struct TCase {
    const char* Command;
    std::function<void(const TBytes&, const std::vector<double>&)> Check;
  };
  const TCase cases[] = {
      {"fault 1 silent 1", [](const TBytes& r, auto&) { EXPECT_TRUE(r.empty()); }},
      {"fault 1 badcrc 1", [&](const TBytes& r, auto&) {
         EXPECT_EQ(r.size(), good.size());
         EXPECT_FALSE(CrcOk(r));
       }},
      {"fault 1 truncate 1", [&](const TBytes& r, auto&) { EXPECT_EQ(HexOf(r), HexOf(TBytes(good.begin(), good.end() - 1))); }},
      {"fault 1 stray=3 1", [&](const TBytes& r, auto&) {
         ASSERT_EQ(r.size(), good.size() + 3);
         EXPECT_EQ(HexOf(TBytes(r.begin() + 3, r.end())), HexOf(good));
       }},
      {"fault 1 exception 1", [](const TBytes& r, auto&) { EXPECT_EQ(HexOf(r), HexOf(WithCrc({1, 0x83, 4}))); }},
      {"fault 1 exception=2 1", [](const TBytes& r, auto&) { EXPECT_EQ(HexOf(r), HexOf(WithCrc({1, 0x83, 2}))); }},
      {"fault 1 gap=100@2 1", [&](const TBytes& r, const std::vector<double>& t) {
         ASSERT_EQ(HexOf(r), HexOf(good));
         EXPECT_GE(t[2] - t[1], 95.0);  // the pause sits after byte 2
       }},
      {"fault 1 slow=200 1", [&](const TBytes& r, const std::vector<double>& t) {
         ASSERT_EQ(HexOf(r), HexOf(good));
         EXPECT_GE(t[0], 195.0);
       }},
  };
  TRawMaster m(Sim.SlavePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    std::string reply;
    ASSERT_TRUE(Control.Run(c.Command, &reply)) << reply;
    std::vector<double> times;
    ::tcflush(m.Fd, TCIFLUSH);
    m.Send(kReadDose);
    const TBytes r = m.Receive(300, 150, &times);
    c.Check(r, times);
    EXPECT_TRUE(Sim.Modbus(1)->Faults().List().empty());
    EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));  // the fault applied to one reply only
  }
  // Until cleared.
  ASSERT_TRUE(Control.Run("fault all silent"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.Exchange(kReadDose, 80).empty());
  ASSERT_TRUE(Control.Run("clear 1 silent"));
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));
  EXPECT_TRUE(m.Exchange(WithCrc({0, 3, 0x08, 0x99, 0, 1}), 80).empty());  // still on at 0
  ASSERT_TRUE(Control.Run("clear all"));
  EXPECT_FALSE(m.Exchange(WithCrc({0, 3, 0x08, 0x99, 0, 1})).empty());
}

TEST_F(SimLineTest, ResynchronisesAfterNoise) {
  TRawMaster m(Sim.SlavePath());
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  TBytes noisy = {0xFF, 0x13, 0x01, 0x10, 0x00};
  noisy.insert(noisy.end(), kReadDose.begin(), kReadDose.end());
  EXPECT_EQ(HexOf(m.Exchange(noisy)), HexOf(good));  // noise glued to the request
  m.Send({0x01, 0x03, 0x08});                          // a request cut short, then silence
  EXPECT_TRUE(m.Receive(250).empty());
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(good));
  TBytes corrupt = kReadDose;
  corrupt[4] ^= 0x40;
  EXPECT_TRUE(m.Exchange(corrupt, 100).empty());
  // A long burst of random bytes, then a request.
  TBytes junk(3000);
  unsigned seed = 12345;
  for (auto& b : junk) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  m.Send(junk);
  m.Receive(200);
  EXPECT_EQ(HexOf(m.Exchange(kReadDose, 500)), HexOf(good));
}

TEST_F(SimLineTest, RepliesLeaveAtTheBaudRate) {
  const TBytes archive = WithCrc({1, 65, 0, 3, 0, 1});
  for (auto [speed, baud] : {std::pair{B9600, 9600}, std::pair{B57600, 57600}}) {
    TRawMaster m(Sim.SlavePath(), speed);
    std::vector<double> t;
    ::tcflush(m.Fd, TCIFLUSH);
    m.Send(archive);
    const TBytes r = m.Receive(500, 100, &t);
    ASSERT_EQ(r.size(), 133u);
    EXPECT_TRUE(CrcOk(r));
    const double expected = 132 * 10000.0 / baud;  // ms from the first byte to the last
    std::printf("[ figures ] %d baud: 133-byte reply spread over %.1f ms (line time %.1f ms)\n", baud,
                t.back() - t.front(), expected);
    EXPECT_GE(t.back() - t.front(), expected * 0.9);
  }
  // A fixed instrument speed: requests at another speed go unanswered.
  Sim.SetBaud(9600);
  TRawMaster fast(Sim.SlavePath(), B57600);
  EXPECT_TRUE(fast.Exchange(kReadDose, 100).empty());
  TRawMaster slow(Sim.SlavePath(), B9600);
  EXPECT_FALSE(slow.Exchange(kReadDose).empty());
}

TEST_F(SimLineTest, SurvivesTheToolOpeningAndClosing) {
  for (int i = 0; i < 10; ++i) {
    TRawMaster m(Sim.SlavePath());
    ASSERT_TRUE(m.Ok());
    // No echo: what comes back is the reply only.
    EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 3, 2, 0x00, 0x64}))) << "open " << i;
  }
  // Nobody on the line for a while: the serving thread must not spin.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  std::printf("[ figures ] idle line: %.1f ms CPU in 300 ms\n", cpuMs);
  EXPECT_LT(cpuMs, 100.0);
  TRawMaster m(Sim.SlavePath());
  EXPECT_FALSE(m.Exchange(kReadDose).empty());
}

TEST_F(SimLineTest, DosingRunsOverTheLine) {
  TRawMaster m(Sim.SlavePath());
  ASSERT_TRUE(Sim.Modbus(1)->SetBytes(2201, {0x00, 0x14}));  // 2.0 l
  Sim.Modbus(1)->Dosing().SetRate(100);                      // 10 l/s
  const TBytes start = WithCrc({1, 6, 0x08, 0x9A, 0, 1});
  EXPECT_EQ(HexOf(m.Exchange(start)), HexOf(start));
  const TBytes readState = WithCrc({1, 3, 0x08, 0x9A, 0, 1});
  EXPECT_EQ(HexOf(m.Exchange(readState)), HexOf(WithCrc({1, 3, 2, 0, 1})));
  Sim.Advance(100);
  EXPECT_EQ(Sim.Modbus(1)->ReadWord(2204), 10);  // 1.0 l left
  Sim.Advance(150);
  EXPECT_EQ(HexOf(m.Exchange(readState)), HexOf(WithCrc({1, 3, 2, 0, 0})));
  EXPECT_TRUE(Control.Run("dose 1 error 5"));
  EXPECT_EQ(HexOf(m.Exchange(readState)), HexOf(WithCrc({1, 3, 2, 0, 5})));
  m.Exchange(WithCrc({1, 6, 0x08, 0x9B, 0, 1}));
  EXPECT_EQ(Sim.Modbus(1)->Dosing().State(), kSimDoseStopped);
}

TEST_F(SimLineTest, FrozenValuesMoveOnlyWhenAdvanced) {
  // V1 grows by Gv1 (15 m3/h for this profile): its fraction moves visibly
  // within a few hundred milliseconds.
  const auto v0 = Sim.Modbus(1)->Float(384);
  const auto t0 = Sim.Modbus(1)->U32(514);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(Sim.Modbus(1)->Float(384), v0);
  Sim.Advance(2000);
  EXPECT_EQ(Sim.Modbus(1)->U32(514), t0 + 2);
  const auto v1 = Sim.Modbus(1)->Float(384);
  EXPECT_NEAR(v1 - v0, 15.0 / 1800, 1e-4);
  Sim.Freeze(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_GT(Sim.Modbus(1)->Float(384), v1);
}

TEST_F(SimLineTest, ApiReadsAndWritesMemory) {
  EXPECT_TRUE(Sim.Modbus(1)->SetFloat(0, 3.14159265f));
  EXPECT_EQ(HexOf(Sim.Modbus(1)->Bytes(0, 2)), "40 49 0F DB ");
  EXPECT_TRUE(Sim.Modbus(1)->SetU32(315, 0xFFFFFFFFu));
  EXPECT_EQ(Sim.Modbus(1)->U32(315), 0xFFFFFFFFu);
  EXPECT_TRUE(Sim.Modbus(1)->SetWords(2201, {0x007B}));
  EXPECT_EQ(Sim.Modbus(1)->Float(0), 3.14159265f);
  EXPECT_FALSE(Sim.Modbus(1)->SetWords(1000, {1}));  // unmapped
  EXPECT_FALSE(Sim.Modbus(1)->SetBytes(2201, {1}));  // odd byte count
  EXPECT_FALSE(Sim.Modbus(9));                       // no instrument
  Sim.Modbus(1)->SetIdText("ABC Тест");
  TRawMaster m(Sim.SlavePath());
  EXPECT_EQ(HexOf(m.Exchange(WithCrc({1, 17}))), HexOf(WithCrc({1, 17, 9, 8, 'A', 'B', 'C', ' ', 0xD2, 0xE5, 0xF1, 0xF2})));
  EXPECT_FALSE(Sim.AddDevice(1, "tdal"));
  EXPECT_FALSE(Sim.AddDevice(128, "tdal"));
  EXPECT_FALSE(Sim.AddDevice(2, "nosuch"));
  EXPECT_NE(Sim.LastError().find("tdal2v2"), std::string::npos);  // lists the profiles
}

TEST(SimLineLink, PortMapLinkMadeAndRemoved) {
  const fs::path dir = TempDir("link");
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const fs::path com = dir / "modbus-test" / "ports" / "COM7";
  {
    TSimLine sim;
    sim.AddDevice(1, "tdal");
    EXPECT_FALSE(sim.LinkAsCom(7));  // not started yet
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(sim.LinkAsCom(7)) << sim.LastError();
    EXPECT_EQ(fs::read_symlink(com).string(), sim.SlavePath());
    EXPECT_EQ(sim.LinkPath(), com.string());
    TRawMaster m(com.string());  // the tool opens the link
    EXPECT_FALSE(m.Exchange(WithCrc({1, 17})).empty());
    sim.Stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(com)));
  }
  // A dangling link from an earlier run is replaced; a plain file is not.
  fs::create_symlink("/dev/pts/no-such-terminal", com);
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "x";
  {
    TSimLine sim;
    ASSERT_TRUE(sim.Start());
    EXPECT_TRUE(sim.LinkAsCom(7)) << sim.LastError();
    EXPECT_FALSE(sim.LinkAt(plain.string()));
    EXPECT_NE(sim.LastError().find("not a symbolic link"), std::string::npos);
    TSimLine other;
    ASSERT_TRUE(other.Start());
    EXPECT_FALSE(other.LinkAsCom(7));  // taken by a running line
    EXPECT_NE(other.LastError().find("already links"), std::string::npos);
  }  // destructors remove the link
  EXPECT_FALSE(fs::exists(fs::symlink_status(com)));
  EXPECT_TRUE(fs::exists(plain));
  fs::remove_all(dir);
}

TEST(SimStateFile, RoundTripAndBadFiles) {
  const fs::path dir = TempDir("state");
  const std::string file = (dir / "state.txt").string();
  std::array<std::uint8_t, 128> block{};
  block.fill(0xA7);
  {
    TSimLine sim;
    sim.AddDevice(1, "tdal2");
    sim.AddDevice(17, "dal1538");
    sim.Freeze(true);
    sim.Modbus(1)->SetWords(2201, {0x007B});
    sim.Modbus(17)->SetU32(396, 424242);  // V1 integer part
    sim.Modbus(17)->SetIdText("DAL-15.38 особый");
    sim.Modbus(17)->SetArchiveBlock(9, block);
    std::string err;
    ASSERT_TRUE(SimStateFile::Save(sim, file, &err)) << err;
  }
  {
    TSimLine sim;  // no instruments: they come from the file
    std::string notes;
    ASSERT_TRUE(SimStateFile::Load(sim, file, &notes)) << notes;
    EXPECT_EQ(sim.Addresses(), (std::vector<std::uint8_t>{1, 17}));
    EXPECT_EQ(sim.Profile(17), "dal1538");
    EXPECT_EQ(sim.Modbus(1)->ReadWord(2201), 0x007B);
    EXPECT_EQ(sim.Modbus(17)->U32(396), 424242u);
    EXPECT_EQ(sim.Modbus(17)->IdText(), QvmUtils::Utf8ToCp1251("DAL-15.38 особый"));
    EXPECT_EQ(sim.Modbus(17)->ArchiveBlock(9), block);
  }
  {
    TSimLine sim;  // another profile at 1: its memory is not used, and said so
    sim.AddDevice(1, "tdal");
    std::string notes;
    ASSERT_TRUE(SimStateFile::Load(sim, file, &notes, false));
    EXPECT_NE(notes.find("stored as tdal2"), std::string::npos) << notes;
    EXPECT_EQ(sim.Modbus(1)->ReadWord(2201), 100);
    EXPECT_FALSE(sim.HasDevice(17));
  }
  struct TBad {
    const char* Content;
    const char* Message;
  };
  const TBad bad[] = {
      {"", "empty"},
      {"hello\n", "not a modbus-test-sim state file"},
      {"# modbus-test-sim state 1\ndevice 1 nosuch\n", ":2: expected \"device ADDR PROFILE\""},
      {"# modbus-test-sim state 1\ndevice 200 tdal\n", ":2: expected"},
      {"# modbus-test-sim state 1\nregs 1 0 0000\n", "before its \"device\" line"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\nregs 1 0 00G0\n", ":3: register value"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\nregs 1 65535 0000 0000\n", "do not exist"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\nregs 1 2202 0001\n", "run-time state"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\narchive 1 5 00 11\n", "128 hexadecimal bytes"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\ntext 1 4\n", "hexadecimal bytes"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\ndevice 1 tdal\n", "appears twice"},
      {"# modbus-test-sim state 1\ndevice 1 tdal\nflux 1 2\n", "unknown entry"},
  };
  for (const auto& b : bad) {
    {
      std::ofstream f(file, std::ios::trunc | std::ios::binary);
      f << b.Content;
    }
    TSimLine sim;
    sim.AddDevice(1, "tdal");
    std::string err;
    EXPECT_FALSE(SimStateFile::Load(sim, file, &err)) << b.Content;
    EXPECT_NE(err.find(b.Message), std::string::npos) << b.Content << " -> " << err;
    EXPECT_EQ(sim.Modbus(1)->ReadWord(2201), 100);  // untouched
  }
  std::string err;
  TSimLine sim;
  EXPECT_FALSE(SimStateFile::Load(sim, (dir / "missing").string(), &err));
  EXPECT_NE(err.find("cannot read"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace

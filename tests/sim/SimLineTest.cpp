// The simulator on a real pseudo-terminal, driven by a small raw master;
// its links and its state file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <chrono>
#include <thread>
#include <tuple>

#include "QvmClock.h"
#include "QvmCp1251.h"
#include "SimControl.h"
#include "SimLine.h"
#include "SimMeterFrames.h"
#include "SimStateFile.h"
#include "SimTestSupport.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

const TBytes kReadDose = WithCrc({1, 3, 0x08, 0x99, 0, 1});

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
  // When the instrument began to send its reply (it reports that before its
  // first write), in the reader's times.
  std::atomic<TRawMaster::Clock::rep> replyBegan{0};
  Sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string&) {
    if (!incoming) replyBegan = TRawMaster::Clock::now().time_since_epoch().count();
  });
  double began = 0;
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
         // The pause follows the first two bytes, however late they left:
         // the rest comes its whole length after the reply began. (Where the
         // reader sees it depends on when it was let run.)
         EXPECT_GE(t[2] - began, 99.9);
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
    // Times from before the request leaves: a sender held up after its write
    // must not make the reply look early.
    const auto sent = TRawMaster::Clock::now();
    m.Send(kReadDose);
    const TBytes r = m.Receive(1000, 150, &times, sent);
    began = std::chrono::duration<double, std::milli>(
                TRawMaster::Clock::time_point(TRawMaster::Clock::duration(replyBegan.load())) - sent)
                .count();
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

// A half-duplex instrument does not listen while it replies: a request
// repeated during a slow reply is lost, so it cannot be answered late and use
// up the fault meant for the next request.
TEST_F(SimLineTest, RequestsDuringTheReplyAreDropped) {
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  std::mutex m;
  std::vector<std::string> notes;
  Sim.SetFrameObserver([&](bool incoming, const std::vector<std::uint8_t>&, const std::string& note) {
    std::lock_guard<std::mutex> lock(m);
    if (incoming) notes.push_back(note);
  });
  TRawMaster master(Sim.SlavePath());
  ASSERT_TRUE(master.Ok());
  ASSERT_TRUE(Control.Run("fault 1 gap=300@2 1"));
  master.Send(kReadDose);
  // The first two bytes, then the pause: the master gives up and repeats.
  const TBytes head = master.Read(2, 1000);
  ASSERT_EQ(HexOf(head), HexOf(TBytes(good.begin(), good.begin() + 2)));
  master.Send(kReadDose);
  const TBytes rest = master.Receive(1000, 100);
  EXPECT_EQ(HexOf(rest), HexOf(TBytes(good.begin() + 2, good.end())));
  // Nothing more comes: the repeated request was not taken.
  EXPECT_TRUE(master.Receive(200, 50).empty());
  ASSERT_TRUE(Control.Run("fault 1 badcrc 1"));
  const TBytes faulty = master.Exchange(kReadDose);
  EXPECT_EQ(faulty.size(), good.size());
  EXPECT_FALSE(CrcOk(faulty)) << HexOf(faulty);
  EXPECT_EQ(HexOf(master.Exchange(kReadDose)), HexOf(good));
  EXPECT_EQ(Sim.Modbus(1)->RequestCount(), 3u);
  Sim.SetFrameObserver(nullptr);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "dropped: arrived while the instrument was replying"), notes.end());
}

// A request that came in before the reply began is no request during it: it
// gets its own answer.
TEST_F(SimLineTest, RequestsBeforeTheReplyAreAnswered) {
  const TBytes good = WithCrc({1, 3, 2, 0x00, 0x64});
  TRawMaster master(Sim.SlavePath());
  ASSERT_TRUE(master.Ok());
  ASSERT_TRUE(Control.Run("fault 1 slow=200 1"));
  master.Send(kReadDose);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  master.Send(kReadDose);
  EXPECT_EQ(HexOf(master.Receive(1000, 100)), HexOf(good) + HexOf(good));
}

TEST_F(SimLineTest, ArchiveBlocksFromTheControlChannel) {
  std::string block;
  for (int i = 0; i < 128; ++i) block += QvmText::HexWords(TBytes{static_cast<std::uint8_t>(i)}) + " ";
  std::string reply;
  ASSERT_TRUE(Control.Run("archive 1 7 " + block, &reply)) << reply;
  ASSERT_TRUE(Control.Run("archive 1 7", &reply));
  EXPECT_EQ(reply + " ", "ok " + block);
  TRawMaster master(Sim.SlavePath());
  const TBytes r = master.Exchange(WithCrc({1, 0x41, 0, 7, 0, 1}));
  ASSERT_EQ(r.size(), 3u + 128u + 2u);  // address, function, byte count, the block, CRC
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(r[3 + 127], 127);
  for (const char* bad : {"archive 1 4096 00", "archive 1 7 00 01", "archive 1", "archive 9 0"}) {
    EXPECT_FALSE(Control.Run(bad, &reply)) << bad;
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << reply;
  }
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

// The write of 0xC02C to register 273 holds the identification request
// 01 11 C0 2C in its data. Sent in two pieces, with a pause shorter or
// longer than the frame gap between them, it is carried out and echoed, and
// nothing answers the request inside it.
TEST_F(SimLineTest, AWriteHoldingAnotherRequestIsCarriedOutWhenItArrivesInPieces) {
  TRawMaster m(Sim.SlavePath());
  const TBytes write = WithCrc({1, 6, 0x01, 0x11, 0xC0, 0x2C});
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(Sim.Modbus(1)->SetWords(273, {0}));
    const std::size_t cut = 2 + round % 5;
    ::tcflush(m.Fd, TCIFLUSH);
    m.Send(TBytes(write.begin(), write.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::this_thread::sleep_for(std::chrono::microseconds(round % 2 == 0 ? 300 : 5000));
    m.Send(TBytes(write.begin() + static_cast<std::ptrdiff_t>(cut), write.end()));
    EXPECT_EQ(HexOf(m.Receive(300, 60)), HexOf(write)) << "round " << round << ", cut at " << cut;
    EXPECT_EQ(Sim.Modbus(1)->ReadWord(273), 0xC02C) << "round " << round;
  }
}

TEST_F(SimLineTest, RepliesLeaveAtTheBaudRate) {
  const TBytes archive = WithCrc({1, 65, 0, 3, 0, 1});
  // 8N1, and 8E2: 12 bits a character.
  for (auto [speed, baud, bits] : {std::tuple{B9600, 9600, 10u}, std::tuple{B57600, 57600, 10u},
                                   std::tuple{B9600, 9600, 12u}}) {
    Sim.SetCharBits(bits);
    TRawMaster m(Sim.SlavePath(), speed);
    std::vector<double> t;
    ::tcflush(m.Fd, TCIFLUSH);
    const auto sent = TRawMaster::Clock::now();
    m.Send(archive);
    const TBytes r = m.Receive(2000, 100, &t, sent);
    ASSERT_EQ(r.size(), 133u);
    EXPECT_TRUE(CrcOk(r));
    const double expected = 132 * 1000.0 * bits / baud;  // ms from the first byte to the last
    std::printf("[ figures ] %d baud, %u bits: 133-byte reply spread over %.1f ms, last byte %.1f ms after the "
                "request (line time %.1f ms)\n",
                baud, bits, t.back() - t.front(), t.back(), expected);
    // Paced, not all at once: the last byte cannot arrive before the line
    // could carry the reply after the request (a reader held up by a busy
    // machine only sees it later; the times count from before the request
    // left, so a sender held up after its write does not start them late).
    EXPECT_GE(t.back(), expected);
  }
  Sim.SetCharBits(10);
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
  const TTempDir tmp("simtest-link");
  const fs::path dir = tmp;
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
  const TTempDir tmp("simtest-state");
  const fs::path dir = tmp;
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
    EXPECT_EQ(sim.Modbus(17)->IdText(), QvmCp1251::FromUtf8("DAL-15.38 особый"));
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
  // A FIFO (whose reading would wait for a writer), a folder and a device are
  // refused at once.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.string(), std::string("/dev/null")}) {
    EXPECT_FALSE(SimStateFile::Load(sim, path, &err)) << path;
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
  }
  fs::remove_all(dir);
}


// Meters beside Modbus instruments on the same line.
class SimLineMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim.AddDevice(1, "tdal2"));
    ASSERT_TRUE(Sim.AddDevice(5, "zor360"));
    ASSERT_TRUE(Sim.AddDevice(6, "dalm"));
    Sim.Freeze(true);
    Sim.SetTurnaroundMs(1);
    ASSERT_TRUE(Sim.Start()) << Sim.LastError();
  }
  TSimLine Sim;
  TSimControl Control{Sim};
};

TEST_F(SimLineMeterTest, BothProtocolsAnswerOnOneLine) {
  using namespace SimMeterFrames;
  TRawMaster m(Sim.SlavePath());
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(HexOf(m.Exchange(kReadDose)), HexOf(WithCrc({1, 3, 2, 0x00, 0x64})));
  const TBytes id = m.Exchange(Request(5, 0x00, 0x00));
  EXPECT_EQ(HexOf(id), HexOf(Reply(5, 0x00, 0x00, QvmCp1251::FromUtf8("ZOR-360 Тепловычислитель"))));
  EXPECT_EQ(HexOf(m.Exchange(Request(5, 0x0F, 0x01, At16(338, 4)))), HexOf(Reply(5, 0x0F, 0x01, {0x00, 0x05, 0x7E, 0x45})));
  // Nobody answers a meter request to an address without a meter, not even
  // the Modbus instrument there.
  EXPECT_TRUE(m.Exchange(Request(1, 0x00, 0x00), 100).empty());
  EXPECT_TRUE(m.Exchange(Request(9, 0x00, 0x00), 100).empty());
  EXPECT_EQ(Sim.Modbus(1)->RequestCount(), 1u);
  EXPECT_EQ(Sim.Meter(5)->RequestCount(), 2u);

  // A write before the unlock goes unanswered and changes nothing; after
  // it the stamp and the coefficients are written and read back.
  const TBytes stamp = {0xDE, 0xC5, 0x25, 0x20, 0x24, 0x12, 0x05, 0xAD};
  TBytes write = {0x05, 0xD8};  // 1496
  write.insert(write.end(), stamp.begin(), stamp.end());
  EXPECT_TRUE(m.Exchange(Request(6, 0x0F, 0x81, write), 150).empty());
  EXPECT_EQ(HexOf(Data(m.Exchange(Request(6, 0x0F, 0x01, At16(1496, 8))))), "FF FF FF FF FF FF FF FF ");
  EXPECT_EQ(HexOf(m.Exchange(Request(6, 0x0F, 0xF1))), HexOf(Reply(6, 0x0F, 0xF1, {60})));
  EXPECT_EQ(HexOf(m.Exchange(Request(6, 0x0F, 0x81, write))), HexOf(Reply(6, 0x0F, 0x81, stamp)));
  EXPECT_EQ(HexOf(Data(m.Exchange(Request(6, 0x0F, 0x01, At16(1496, 8))))), HexOf(stamp));
  // The unlock belongs to the meter that got it.
  EXPECT_TRUE(Sim.Meter(6)->Unlocked());
  EXPECT_FALSE(Sim.Meter(5)->Unlocked());

  // The clock: set and read back.
  const TBytes record = {0x59, 0x00, 0x03, 0x00, 0x14, 0x00, 0x01, 0x05, 0x07, 0x09};
  TBytes setClock = {0x00};
  setClock.insert(setClock.end(), record.begin(), record.end());
  EXPECT_EQ(HexOf(m.Exchange(Request(5, 0x0F, 0x82, setClock))), HexOf(Reply(5, 0x0F, 0x82, record)));
  EXPECT_EQ(HexOf(Data(m.Exchange(Request(5, 0x0F, 0x02, {0, 10})))), HexOf(record));  // frozen: no tick
  Sim.Advance(1000);
  EXPECT_EQ(HexOf(Data(m.Exchange(Request(5, 0x0F, 0x02, {0, 1})))), "00 ");
}

TEST_F(SimLineMeterTest, FaultsAndPaceOfMeterReplies) {
  using namespace SimMeterFrames;
  TRawMaster m(Sim.SlavePath(), B9600);
  const TBytes request = Request(5, 0x0F, 0x01, At16(338, 4));
  const TBytes good = Reply(5, 0x0F, 0x01, {0x00, 0x05, 0x7E, 0x45});
  std::string reply;
  ASSERT_TRUE(Control.Run("fault 5 badcompl 1", &reply)) << reply;
  TBytes r = m.Exchange(request);
  ASSERT_EQ(r.size(), good.size());
  EXPECT_EQ(r[2], r[1]);
  EXPECT_EQ(r.back(), Sum(TBytes(r.begin(), r.end() - 1)));
  ASSERT_TRUE(Control.Run("fault 5 badcrc 1", &reply)) << reply;
  r = m.Exchange(request);
  EXPECT_EQ(HexOf(TBytes(r.begin(), r.end() - 1)), HexOf(TBytes(good.begin(), good.end() - 1)));
  EXPECT_NE(r.back(), good.back());
  ASSERT_TRUE(Control.Run("fault 5 stray=2 1", &reply)) << reply;
  EXPECT_EQ(HexOf(m.Exchange(request)), "FF 00 " + HexOf(good));
  ASSERT_TRUE(Control.Run("fault 5 silent 1", &reply)) << reply;
  EXPECT_TRUE(m.Exchange(request, 150).empty());
  EXPECT_EQ(HexOf(m.Exchange(request)), HexOf(good));
  EXPECT_FALSE(Control.Run("fault 5 exception", &reply));
  EXPECT_NE(reply.find("does not act on the replies of a meter"), std::string::npos) << reply;
  EXPECT_FALSE(Control.Run("fault 1 badcompl", &reply));

  // The calibration table at 9600 baud: 153 bytes at the pace of the line.
  // The last byte cannot arrive before the line could carry them all (a
  // late reader only makes it later).
  std::vector<double> t;
  ::tcflush(m.Fd, TCIFLUSH);
  // Times from before the request leaves (a sender held up after its write
  // would otherwise start the clock after the reply began).
  const auto sent = TRawMaster::Clock::now();
  m.Send(Request(5, 0x0F, 0x01, At16(1504, 146)));
  r = m.Receive(2000, 100, &t, sent);
  ASSERT_EQ(r.size(), 153u);
  const double expected = 152 * 10000.0 / 9600;
  std::printf("[ figures ] 9600 baud: 153-byte meter reply spread over %.1f ms, last byte %.1f ms after the "
              "request (line time %.1f ms)\n",
              t.back() - t.front(), t.back(), expected);
  EXPECT_GE(t.back(), expected);
}

TEST(SimLineAmbiguity, TheInstrumentAtTheAddressDecidesBetweenProtocols) {
  using namespace SimMeterFrames;
  const TBytes both = BothWays(WithCrc);
  ASSERT_EQ(both.size(), 8u);
  {
    TSimLine sim;  // a meter at 3: the bytes are its request
    ASSERT_TRUE(sim.AddDevice(3, "pik340"));
    sim.SetTurnaroundMs(1);
    ASSERT_TRUE(sim.Start());
    TRawMaster m(sim.SlavePath());
    const TBytes r = m.Exchange(both, 150);
    EXPECT_TRUE(r.empty()) << HexOf(r);  // command of no meaning: the meter stays silent
    // Silence says nothing of when the simulator took the request (a loaded
    // machine may hold its thread back): wait for it, up to 5 s.
    for (int i = 0; i < 500 && sim.Meter(3)->RequestCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.Meter(3)->RequestCount(), 1u);
    EXPECT_EQ(HexOf(sim.Meter(3)->LastRequest()), HexOf(both));
  }
  {
    TSimLine sim;  // a Modbus instrument at 0x55: the same bytes are its request
    ASSERT_TRUE(sim.AddDevice(0x55, "tdal"));
    sim.SetTurnaroundMs(1);
    ASSERT_TRUE(sim.Start());
    TRawMaster m(sim.SlavePath());
    const TBytes r = m.Exchange(both);
    ASSERT_GE(r.size(), 5u) << HexOf(r);
    EXPECT_EQ(r[0], 0x55);
    EXPECT_TRUE(CrcOk(r));
    EXPECT_EQ(sim.Modbus(0x55)->RequestCount(), 1u);
  }
}


TEST(SimStateFile, MeterMemoryAndClockKept) {
  const TTempDir tmp("meterstate");
  const fs::path dir = tmp;
  const std::string file = (dir / "state.txt").string();
  QvmClock::TFixedClock fixed({.Year = 2026, .Month = 3, .Day = 14, .DayOfWeek = 6, .Hour = 9, .Minute = 26, .Second = 53});
  {
    TSimLine sim;
    sim.AddDevice(5, "zor360");
    sim.AddDevice(6, "dalm");
    sim.Freeze(true);
    ASSERT_TRUE(sim.Meter(5)->Write(TSimMeterArea::Cfg, 1616, {0x3F, 0x80, 0x00, 0x00}));
    ASSERT_TRUE(sim.Meter(6)->Write(TSimMeterArea::Cfg, 1496, {0xDE, 0xC5, 0x25, 0x20, 0x26, 0x03, 0x14, 0xAD}));
    ASSERT_TRUE(sim.Meter(6)->Write(TSimMeterArea::Clock, 128, {1, 2, 3, 4}));
    // The clock of 6 an hour ahead of the computer's.
    ASSERT_TRUE(sim.Meter(6)->Write(TSimMeterArea::Clock, 0, {0x53, 0, 0x26, 0, 0x10, 0, 0x07, 0x14, 0x03, 0x26}));
    sim.Meter(6)->SetIdText("DAL-M особый");
    sim.Meter(6)->Unlock();
    std::string err;
    ASSERT_TRUE(SimStateFile::Save(sim, file, &err)) << err;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("device 5 zor360\n"), std::string::npos);
  EXPECT_NE(text.str().find("rtc 6 3600\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("clock 6 0 "), std::string::npos);  // the running time is kept as rtc
  {
    TSimLine sim;
    std::string notes;
    ASSERT_TRUE(SimStateFile::Load(sim, file, &notes)) << notes;
    EXPECT_EQ(sim.Profile(5), "zor360");
    EXPECT_EQ(HexOf(*sim.Meter(5)->Read(TSimMeterArea::Cfg, 1616, 4)), "3F 80 00 00 ");
    EXPECT_EQ(HexOf(*sim.Meter(6)->Read(TSimMeterArea::Cfg, 1496, 8)), "DE C5 25 20 26 03 14 AD ");
    EXPECT_EQ(HexOf(*sim.Meter(6)->Read(TSimMeterArea::Clock, 128, 4)), "01 02 03 04 ");
    EXPECT_EQ(sim.Meter(6)->Rtc().Text(), "2026-03-14 10:26:53");
    EXPECT_EQ(sim.Meter(6)->IdText(), QvmCp1251::FromUtf8("DAL-M особый"));
    EXPECT_FALSE(sim.Meter(6)->Unlocked());  // the unlock is not kept
  }
  struct TBad {
    const char* Content;
    const char* Message;
  };
  const TBad bad[] = {
      {"# modbus-test-sim state 1\ndevice 1 tdal\ncfg 1 0 00\n", "\"cfg\" does not fit the tdal at address 1"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\nregs 5 0 0000\n", "\"regs\" does not fit the zor360"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\ncfg 5 2047 00 00\n", "lie within the 2048 bytes"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\ncfg 5 2048 00\n", "START 0..2047"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\ncfg 5 0 0G\n", "hexadecimal"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\nclock 5 9 00\n", "running time"},
      {"# modbus-test-sim state 1\ndevice 5 zor360\nrtc 5 soon\n", "expected \"rtc ADDR SECONDS\""},
      {"# modbus-test-sim state 1\ndevice 5 zor360\nrtc 5 99999999999\n", "expected \"rtc ADDR SECONDS\""},
  };
  for (const auto& b : bad) {
    {
      std::ofstream f(file, std::ios::trunc | std::ios::binary);
      f << b.Content;
    }
    TSimLine sim;
    std::string err;
    EXPECT_FALSE(SimStateFile::Load(sim, file, &err)) << b.Content;
    EXPECT_NE(err.find(b.Message), std::string::npos) << b.Content << " -> " << err;
    EXPECT_TRUE(sim.Addresses().empty());
  }
  fs::remove_all(dir);
}

}  // namespace

// The port on real pseudo-terminal pairs: line settings, raw bytes, reads that
// never wait, purge, exclusive use, a vanished peer, a peer that does not read,
// and the receive thread's events and stopping.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ChildProcess.h"
#include "PosixComPortBackend.h"
#include "PtyPair.h"
#include "QvMComPort.h"
#include "QvmPortMap.h"
#include "SerialTestSupport.h"
#include "TempPortMap.h"

namespace {

// The pair's slave is this port through a temporary port map.
constexpr std::uint8_t kComPort = 7;

class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pty.Ok());
    ASSERT_TRUE(Map.Map(kComPort, Pty.SlavePath));
    Port.SetComPort(kComPort);
  }
  std::vector<std::uint8_t> ReadPort(std::size_t Count, int TimeoutMs) {
    std::vector<std::uint8_t> out;
    const auto t0 = TClock::now();
    std::uint8_t b;
    while (out.size() < Count && MsSince(t0) < TimeoutMs) {
      if (Port.ReadByte(b))
        out.push_back(b);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  TTempPortMap Map;
  TPtyPair Pty;
  TqvmComPort Port;
};

TEST_F(PtyPort, OpensRaw8N1AtEachBaudRate) {
  for (std::uint32_t baud : {9600u, 19200u, 57600u}) {
    SCOPED_TRACE(baud);
    Port.SetBaudRate(baud);
    ASSERT_TRUE(Port.Open()) << Port.LastOsError();
    termios t{};
    ASSERT_EQ(::tcgetattr(static_cast<int>(Port.Handle()), &t), 0);
    const speed_t expected = baud == 9600 ? B9600 : baud == 19200 ? B19200 : B57600;
    EXPECT_EQ(::cfgetospeed(&t), expected);
    EXPECT_EQ(::cfgetispeed(&t), expected);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    Port.Close();
    EXPECT_FALSE(Port.Opened());
  }
}

// Parity and stop bits as asked of termios: by the port, or by the port map
// entry where the port leaves them unset. A pseudo-terminal keeps no parity
// (it drops PARENB), so what was asked is read through the backend, and the
// stop bits, which it keeps, from the device too.
TEST_F(PtyPort, ParityAndStopBitsReachTermios) {
  struct Case {
    const char* Entry;  // the port map entry's settings; empty: none
    std::optional<TComParity> Parity;
    std::optional<std::uint8_t> Stop;
    tcflag_t Expected;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, 0},
      {"", TComParity::Even, 1, PARENB},
      {"", TComParity::Odd, 2, PARENB | PARODD | CSTOPB},
      {"", TComParity::None, 2, CSTOPB},
      {"8E1", std::nullopt, std::nullopt, PARENB},
      {"8O2", std::nullopt, 1, PARENB | PARODD},
      {"8E2", TComParity::None, std::nullopt, CSTOPB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Entry) + " " + (c.Parity ? ComParityName(*c.Parity) : "unset"));
    std::string error;
    TComLineSettings entry;
    if (c.Entry[0] != 0) entry = *ParseComFraming(c.Entry);
    ASSERT_TRUE(QvmPortMap::Map(kComPort, Pty.SlavePath, &error, entry)) << error;
    TPosixComPortBackend backend;
    TComLineSettings line(19200);
    line.Parity = c.Parity;
    line.StopBits = c.Stop;
    const TComHandle h = backend.Open(kComPort, line);
    ASSERT_NE(h, kInvalidComHandle) << backend.LastOsError();
    EXPECT_EQ(backend.RequestedControlModes() & (PARENB | PARODD | CSTOPB), c.Expected);
    termios t{};
    ASSERT_EQ(::tcgetattr(static_cast<int>(h), &t), 0);
    EXPECT_EQ(t.c_cflag & CSTOPB, c.Expected & CSTOPB);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
    backend.Close(h);
  }
  // The entry's settings are listed with it and go with it.
  ASSERT_EQ(QvmPortMap::Entries().size(), 1u);
  EXPECT_EQ(ComFramingText(QvmPortMap::Entries()[0].Line), "8E2");
  bool existed = false;
  std::string error;
  ASSERT_TRUE(QvmPortMap::Unmap(kComPort, &existed, &error));
  EXPECT_FALSE(QvmPortMap::EntryLine(kComPort).Parity);
}

TEST_F(PtyPort, RawBytesPassUnchangedBothWays) {
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  const std::vector<std::uint8_t> data{0x00, 0x0D, 0x0A, 0x11, 0x13, 0xFF, 0x03, 0x1A, 0x7F, 0x04};
  for (std::uint8_t b : data) ASSERT_TRUE(Port.WriteByte(b));
  EXPECT_EQ(Pty.Read(data.size(), 1000), data);
  EXPECT_TRUE(Pty.Read(1, 20).empty());
  Pty.Write(data);
  EXPECT_EQ(ReadPort(data.size(), 1000), data);
  std::uint8_t b;
  EXPECT_FALSE(Port.ReadByte(b));
  EXPECT_FALSE(Port.DeviceLost());
}

// A frame handed over in one write reaches the far side whole: the first
// read there takes all of it.
TEST_F(PtyPort, FrameLeavesInOneWrite) {
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  std::vector<std::uint8_t> frame(200);
  for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(k * 7);
  std::size_t accepted = 0;
  ASSERT_TRUE(Port.WriteFrame(frame, &accepted));
  EXPECT_EQ(accepted, frame.size());
  std::uint8_t buf[512];
  pollfd p{Pty.Master.Fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(::read(Pty.Master.Fd, buf, sizeof buf), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf));
  Port.Close();
  EXPECT_FALSE(Port.WriteFrame(frame, &accepted));
  EXPECT_EQ(accepted, 0u);
}

TEST_F(PtyPort, EmptyReadReturnsAtOnce) {
  ASSERT_TRUE(Port.Open());
  std::uint8_t b = 0x42;
  const auto t0 = TClock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(Port.ReadByte(b));
  const auto ms = MsSince(t0);
  std::printf("[ figures  ] 100 empty reads took %lld ms\n", ms);
  EXPECT_LT(ms, 1000);  // a read that waited would stay forever
  EXPECT_EQ(b, 0x42);
  EXPECT_FALSE(Port.DeviceLost());
}

TEST_F(PtyPort, PurgeDiscardsPendingInput) {
  ASSERT_TRUE(Port.Open());
  Pty.Write({0x01, 0x02, 0x03});
  pollfd p{static_cast<int>(Port.Handle()), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);  // the bytes are waiting
  Port.Purge();
  std::uint8_t b;
  EXPECT_FALSE(Port.ReadByte(b));
  Pty.Write({0x04});
  EXPECT_EQ(ReadPort(1, 1000), std::vector<std::uint8_t>{0x04});
}

// One program at a time: a second open of the same device fails whether it
// comes from this process (by number or by path) or from another one; root
// included, as the lock is not bypassed by privileges.
TEST_F(PtyPort, SecondOpenOfSameDeviceFails) {
  std::printf("[ figures  ] running as uid %d\n", static_cast<int>(::geteuid()));
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();

  TqvmComPort second;
  second.SetComPort(kComPort);
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.Opened());
  EXPECT_NE(second.LastOsError().find("in use"), std::string::npos) << second.LastOsError();

  TPosixComPortBackend direct;
  EXPECT_EQ(direct.OpenDevice(Pty.SlavePath, 9600), kInvalidComHandle);

  const int other = RunInChild([] {
    TPosixComPortBackend backend;
    return backend.Open(kComPort, 9600) == kInvalidComHandle ? 0 : 1;
  });
  EXPECT_EQ(other, 0) << "the other process opened the port in use";

  // The first data still flow, and Close frees the device for the next user.
  ASSERT_TRUE(Port.WriteByte(0x5A));
  EXPECT_EQ(Pty.Read(1, 200), std::vector<std::uint8_t>{0x5A});
  Port.Close();
  EXPECT_TRUE(second.Open()) << second.LastOsError();
  second.Close();
}

// A port destroyed while still open releases the device: the next user can
// open it, and the descriptor is gone.
TEST_F(PtyPort, DestroyingAnOpenPortReleasesTheDevice) {
  TComHandle handle = kInvalidComHandle;
  {
    TqvmComPort first;
    first.SetComPort(kComPort);
    ASSERT_TRUE(first.Open()) << first.LastOsError();
    handle = first.Handle();
  }
  EXPECT_EQ(::fcntl(static_cast<int>(handle), F_GETFD), -1);
  ASSERT_TRUE(Port.Open()) << Port.LastOsError();
  Port.Close();
}

// The other side goes away (a pulled adapter looks the same): reads and
// writes report False at once, DeviceLost says why, the receive thread keeps
// its pace instead of spinning, and Close still works.
TEST_F(PtyPort, VanishedPeerIsReportedNotSpun) {
  ASSERT_TRUE(Port.Open());
  Pty.CloseMaster();
  std::uint8_t b;
  const auto t0 = TClock::now();
  EXPECT_FALSE(Port.ReadByte(b));
  EXPECT_TRUE(Port.DeviceLost());
  EXPECT_FALSE(Port.WriteByte(0x01));
  EXPECT_LT(MsSince(t0), 500);
  Port.Close();
}

TEST_F(PtyPort, VanishedPeerWriteReportsLost) {
  ASSERT_TRUE(Port.Open());
  Pty.CloseMaster();
  EXPECT_FALSE(Port.WriteByte(0x01));
  EXPECT_TRUE(Port.DeviceLost());
  Port.Close();
}

TEST_F(PtyPort, VanishedPeerWithReceiveThread) {
  TOwnerQueue owner;
  TEventLog log;
  TqvmComPort port;
  port.SetComPort(kComPort);
  port.SetReceiveInThread(true);
  port.SetDispatcher(owner.Dispatcher());
  log.Attach(port);
  ASSERT_TRUE(port.Open());
  ASSERT_TRUE(owner.PumpUntil([&] { return log.Count(false) >= 1; }, 2000));
  Pty.CloseMaster();
  owner.PumpFor(400);
  EXPECT_TRUE(port.DeviceLost());
  EXPECT_EQ(log.Count(true), 0u);
  // At 120 ms a cycle, 400 ms hold at most a handful of cycles.
  EXPECT_LE(log.Count(false), 6u);
  const auto t0 = TClock::now();
  port.Close();
  EXPECT_LT(MsSince(t0), 2000);
}

// Nobody reads the other side: the pseudo-terminal's buffers fill and a
// write gives False after a bounded wait instead of hanging.
TEST_F(PtyPort, WriteToPeerThatDoesNotReadGivesUp) {
  ASSERT_TRUE(Port.Open());
  long written = 0;
  long long slowestMs = 0;
  bool failed = false;
  const auto t0 = TClock::now();
  while (written < 4'000'000) {
    const auto t = TClock::now();
    const bool ok = Port.WriteByte(static_cast<std::uint8_t>(written));
    slowestMs = std::max(slowestMs, MsSince(t));
    if (!ok) {
      failed = true;
      break;
    }
    ++written;
  }
  std::printf("[ figures  ] %ld bytes taken before the line stalled; slowest write %lld ms; %lld ms in all\n",
              written, slowestMs, MsSince(t0));
  EXPECT_TRUE(failed);
  EXPECT_LT(slowestMs, kComWriteStallMs + 2000);
  EXPECT_FALSE(Port.DeviceLost());  // stalled, not gone
  // Once the other side reads again, writes go through.
  Pty.Read(1'000'000, 300);
  EXPECT_TRUE(Port.WriteByte(0x01));
  Port.Close();
}

// --- receive thread on a real line -----------------------------------------

class PtyThread : public PtyPort {
 protected:
  void SetUp() override {
    PtyPort::SetUp();
    Port.SetReceiveInThread(true);
    Port.SetDispatcher(Owner.Dispatcher());
    Log.Attach(Port);
  }
  void TearDown() override { Port.Close(); }
  TOwnerQueue Owner;
  TEventLog Log;
};

TEST_F(PtyThread, ThreeBytesGiveThreeByteEventsThenOneTimeout) {
  ASSERT_TRUE(Port.Open());
  ASSERT_TRUE(Owner.PumpUntil([&] { return Log.Count(false) >= 1; }, 2000));
  Pty.Write({0xA1, 0x00, 0xFF});
  ASSERT_TRUE(Owner.PumpUntil([&] { return Log.Count(true) == 3 && Log.Events().back().IsByte == false; },
                              2000));
  Port.Close();
  const auto ev = Log.Events();
  std::size_t i = 0;
  while (!ev[i].IsByte) ++i;
  ASSERT_GE(ev.size(), i + 4);
  const std::uint32_t tick = ev[i].Tick;
  const std::uint8_t expected[] = {0xA1, 0x00, 0xFF};
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(ev[i + k].IsByte);
    EXPECT_EQ(ev[i + k].Byte, expected[k]);
    EXPECT_EQ(ev[i + k].Tick, tick);
  }
  EXPECT_FALSE(ev[i + 3].IsByte);
  EXPECT_EQ(ev[i + 3].Tick, tick);
  for (const auto& e : ev) {
    EXPECT_EQ(e.Thread, std::this_thread::get_id());  // run on the owner's thread
    EXPECT_EQ(e.Sender, &Port);
  }
}

TEST_F(PtyThread, QuietLineGivesTimeoutsEveryCycle) {
  struct TRow {
    std::uint32_t Interval, ByteTimeout;
  };
  for (const TRow& r : {TRow{100, 10}, TRow{30, 25}}) {
    SCOPED_TRACE(std::to_string(r.Interval) + "/" + std::to_string(r.ByteTimeout));
    Port.SetThreadInterval(r.Interval);
    Port.SetThreadByteTimeout(r.ByteTimeout);
    const std::size_t before = Log.Size();
    ASSERT_TRUE(Port.Open());
    ASSERT_TRUE(Owner.PumpUntil([&] { return Log.Size() >= before + 6; }, 5000));
    Port.Close();
    const auto all = Log.Events();
    const std::vector<TPortEvent> ev(all.begin() + static_cast<long>(before), all.end());
    for (std::size_t k = 0; k < ev.size(); ++k) {
      EXPECT_FALSE(ev[k].IsByte);
      EXPECT_EQ(ev[k].Tick, k);
      EXPECT_EQ(ev[k].Thread, std::this_thread::get_id());
    }
    const double period =
        std::chrono::duration<double, std::milli>(ev[5].At - ev[0].At).count() / 5.0;
    const double nominal = 2.0 * r.ByteTimeout + r.Interval;
    std::printf("[ figures  ] quiet line, interval %u ms, byte timeout %u ms: timeout every %.1f ms (nominal %.0f)\n",
                r.Interval, r.ByteTimeout, period, nominal);
    EXPECT_GE(period, nominal - 5);
    EXPECT_LT(period, nominal * 4 + 200);  // generous: the machine may be busy
  }
}

// Bytes keep coming with gaps far shorter than a burst's end: Close still
// returns promptly, and no event runs after it.
TEST_F(PtyThread, CloseWhileBytesStreamInReturnsPromptly) {
  ASSERT_TRUE(Port.Open());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      Pty.Write({0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(Owner.PumpUntil([&] { return Log.Count(true) >= 50; }, 3000));
  Owner.PumpFor(100);
  const auto t0 = TClock::now();
  Port.Close();
  const auto closeUs =
      std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - t0).count();
  const std::size_t atClose = Log.Size();
  Owner.PumpFor(50);
  stop = true;
  writer.join();
  std::printf("[ figures  ] Close while bytes stream in: %.2f ms (%zu byte events before)\n",
              closeUs / 1000.0, Log.Count(true));
  EXPECT_LT(closeUs, 2'000'000);
  EXPECT_EQ(Log.Size(), atClose);
  EXPECT_FALSE(Port.Opened());
}

// Without a dispatcher the events run on the receive thread; Close works the same.
TEST_F(PtyPort, CloseWithoutDispatcherWhileStreaming) {
  TEventLog log;
  Port.SetReceiveInThread(true);
  log.Attach(Port);
  ASSERT_TRUE(Port.Open());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      Pty.Write({0xAA});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 300 && log.Count(true) < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = TClock::now();
  Port.Close();
  const auto ms = MsSince(t0);
  const std::size_t atClose = log.Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  writer.join();
  EXPECT_GE(log.Count(true), 20u);
  EXPECT_NE(log.Events().front().Thread, std::this_thread::get_id());
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(log.Size(), atClose);
}

}  // namespace

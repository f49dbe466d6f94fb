// The port component against the scripted line: property rules, what a
// closed port does (nothing, and no system call), and the receive thread's
// events, dispatching and stopping.
#include <gtest/gtest.h>

#include <atomic>

#include "QvMComPort.h"
#include "ScriptedComPortBackend.h"
#include "SerialTestSupport.h"

namespace {

struct TScriptedPort {
  TScriptedPort() {
    auto backend = std::make_unique<TScriptedComPortBackend>();
    Line = backend.get();
    State = backend->State();
    Port = std::make_unique<TqvmComPort>(std::move(backend));
  }
  TScriptedComPortBackend::TCalls Calls() {
    std::lock_guard l(State->Mutex);
    return State->Calls;
  }
  TScriptedComPortBackend* Line;
  std::shared_ptr<TScriptedComPortBackend::TState> State;
  std::unique_ptr<TqvmComPort> Port;
};

TEST(ComPortProperties, DefaultsAfterCreate) {
  TScriptedPort s;
  const TqvmComPort& p = *s.Port;
  EXPECT_EQ(p.Version(), "v1.00");
  EXPECT_EQ(p.ComPort(), 1);
  EXPECT_EQ(p.BaudRate(), 9600u);
  EXPECT_EQ(p.ThreadInterval(), 100u);
  EXPECT_EQ(p.ThreadByteTimeout(), 10u);
  EXPECT_FALSE(p.ReceiveInThread());
  EXPECT_FALSE(p.OnReceiveByte);
  EXPECT_FALSE(p.OnReceiveTimeout);
  EXPECT_FALSE(p.Opened());
  EXPECT_EQ(p.Handle(), kInvalidComHandle);
  EXPECT_FALSE(p.DeviceLost());
  EXPECT_EQ(s.Calls().Total(), 0);
}

TEST(ComPortProperties, SettersStoreOrClamp) {
  using P = TqvmComPort;
  struct TRow {
    const char* Name;
    std::function<void(P&, std::uint32_t)> Set;
    std::function<std::uint32_t(const P&)> Get;
    std::uint32_t In, Stored;
  };
  auto interval = [](P& p, std::uint32_t v) { p.SetThreadInterval(v); };
  auto getInterval = [](const P& p) { return p.ThreadInterval(); };
  auto byteTimeout = [](P& p, std::uint32_t v) { p.SetThreadByteTimeout(v); };
  auto getByteTimeout = [](const P& p) { return p.ThreadByteTimeout(); };
  auto comPort = [](P& p, std::uint32_t v) { p.SetComPort(static_cast<std::uint8_t>(v)); };
  auto getComPort = [](const P& p) { return std::uint32_t{p.ComPort()}; };
  auto baud = [](P& p, std::uint32_t v) { p.SetBaudRate(v); };
  auto getBaud = [](const P& p) { return p.BaudRate(); };
  auto thread = [](P& p, std::uint32_t v) { p.SetReceiveInThread(v != 0); };
  auto getThread = [](const P& p) { return std::uint32_t{p.ReceiveInThread()}; };
  const TRow rows[] = {
      {"ThreadInterval", interval, getInterval, 5, 10},
      {"ThreadInterval", interval, getInterval, 0, 10},
      {"ThreadInterval", interval, getInterval, 10, 10},
      {"ThreadInterval", interval, getInterval, 250, 250},
      {"ThreadInterval", interval, getInterval, 10000, 10000},
      {"ThreadInterval", interval, getInterval, 20000, 10000},
      {"ThreadInterval", interval, getInterval, 0xFFFFFFFF, 10000},
      {"ThreadByteTimeout", byteTimeout, getByteTimeout, 0, 10},
      {"ThreadByteTimeout", byteTimeout, getByteTimeout, 9, 10},
      {"ThreadByteTimeout", byteTimeout, getByteTimeout, 35, 35},
      {"ThreadByteTimeout", byteTimeout, getByteTimeout, 1000, 1000},
      {"ThreadByteTimeout", byteTimeout, getByteTimeout, 5000, 1000},
      {"ComPort", comPort, getComPort, 0, 0},
      {"ComPort", comPort, getComPort, 12, 12},
      {"ComPort", comPort, getComPort, 255, 255},
      {"BaudRate", baud, getBaud, 57600, 57600},
      {"BaudRate", baud, getBaud, 0, 0},
      {"BaudRate", baud, getBaud, 123456, 123456},
      {"ReceiveInThread", thread, getThread, 1, 1},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(std::string(r.Name) + " <- " + std::to_string(r.In));
    TScriptedPort s;
    r.Set(*s.Port, r.In);
    EXPECT_EQ(r.Get(*s.Port), r.Stored);
    EXPECT_EQ(s.Calls().Total(), 0);  // setters touch no device
  }
}

// Closed ports, failed opens and the receive mode answer at once without
// touching the device.
TEST(ComPortClosed, CallsMakeNoSystemCall) {
  TScriptedPort s;
  TqvmComPort& p = *s.Port;
  std::uint8_t b = 0x5A;
  EXPECT_FALSE(p.WriteByte(0x01));
  EXPECT_FALSE(p.ReadByte(b));
  EXPECT_EQ(b, 0x5A);
  p.Purge();
  p.Close();
  EXPECT_EQ(s.Calls().Total(), 0);

  p.SetReceiveInThread(true);
  EXPECT_FALSE(p.ReadByte(b));
  EXPECT_EQ(s.Calls().Total(), 0);

  // A failed open leaves the invalid handle and a closed port behind.
  s.State->OpenFails = true;
  EXPECT_FALSE(p.Open());
  EXPECT_FALSE(p.Opened());
  EXPECT_EQ(p.Handle(), kInvalidComHandle);
  p.Close();
  p.Purge();
  EXPECT_FALSE(p.WriteByte(0x01));
  const auto c = s.Calls();
  EXPECT_EQ(c.Open, 1);
  EXPECT_EQ(c.Total(), 1);
}

TEST(ComPortClosed, PortZeroFailsToOpen) {
  TScriptedPort s;
  s.Port->SetComPort(0);
  EXPECT_FALSE(s.Port->Open());
  EXPECT_FALSE(s.Port->Opened());
  EXPECT_EQ(s.Port->Handle(), kInvalidComHandle);
}

TEST(ComPortOpen, OpenUsesSettingsAndCloseKeepsHandle) {
  TScriptedPort s;
  TqvmComPort& p = *s.Port;
  p.SetComPort(12);
  p.SetBaudRate(19200);
  ASSERT_TRUE(p.Open());
  EXPECT_TRUE(p.Opened());
  EXPECT_EQ(p.Handle(), 42);
  EXPECT_EQ(s.State->LastComPort, 12);
  EXPECT_EQ(s.State->LastBaud, 19200u);
  EXPECT_TRUE(p.Open());  // a second Open on an open port changes nothing
  EXPECT_EQ(s.Calls().Open, 1);

  // With ReceiveInThread set after Open (no thread running), reads stay off.
  p.SetReceiveInThread(true);
  std::uint8_t b;
  EXPECT_FALSE(p.ReadByte(b));
  EXPECT_EQ(s.Calls().Read, 0);
  p.SetReceiveInThread(false);

  s.Line->Inject({0x7E});
  EXPECT_TRUE(p.ReadByte(b));
  EXPECT_EQ(b, 0x7E);
  EXPECT_FALSE(p.ReadByte(b));
  EXPECT_TRUE(p.WriteByte(0x11));
  p.Purge();
  p.Close();
  EXPECT_FALSE(p.Opened());
  EXPECT_EQ(p.Handle(), 42);  // the old, now closed, value
  const auto c = s.Calls();
  EXPECT_EQ(c.Close, 1);
  EXPECT_EQ(c.Purge, 1);
  EXPECT_EQ(c.Write, 1);
  EXPECT_EQ(s.State->Written, TScriptedComPortBackend::Bytes{0x11});
  p.Close();
  EXPECT_EQ(s.Calls().Close, 1);
}

TEST(ComPortOpen, LostDeviceReportedByReadsAndWrites) {
  struct TRow {
    const char* Name;
    std::function<bool(TqvmComPort&)> Call;
  };
  const TRow rows[] = {
      {"read", [](TqvmComPort& p) { std::uint8_t b; return p.ReadByte(b); }},
      {"write", [](TqvmComPort& p) { return p.WriteByte(0x01); }},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TScriptedPort s;
    ASSERT_TRUE(s.Port->Open());
    s.State->Lost = true;
    EXPECT_FALSE(r.Call(*s.Port));
    EXPECT_TRUE(s.Port->DeviceLost());
    s.Port->Close();
    s.State->Lost = false;
    ASSERT_TRUE(s.Port->Open());
    EXPECT_FALSE(s.Port->DeviceLost());  // a new Open starts afresh
  }
  // A write that fails on a live line is not a lost device.
  TScriptedPort s;
  ASSERT_TRUE(s.Port->Open());
  s.State->WriteFails = true;
  EXPECT_FALSE(s.Port->WriteByte(0x01));
  EXPECT_FALSE(s.Port->DeviceLost());
}

// --- receive thread ---------------------------------------------------------

struct TThreadedPort : TScriptedPort {
  explicit TThreadedPort(bool UseDispatcher, std::uint32_t Interval = 10) {
    Port->SetReceiveInThread(true);
    Port->SetThreadInterval(Interval);
    Port->SetThreadByteTimeout(10);
    if (UseDispatcher) Port->SetDispatcher(Owner.Dispatcher());
    Log.Attach(*Port);
  }
  ~TThreadedPort() { Port.reset(); }  // before the queue and the log go
  TOwnerQueue Owner;
  TEventLog Log;
};

TEST(ComPortThread, BurstGivesByteEventsThenOneTimeoutWithSameTick) {
  for (bool dispatcher : {true, false}) {
    SCOPED_TRACE(dispatcher ? "dispatcher" : "receive thread");
    TThreadedPort t(dispatcher, 50);
    ASSERT_TRUE(t.Port->Open());
    std::uint8_t b;
    EXPECT_FALSE(t.Port->ReadByte(b));  // the thread owns the input
    // Wait for the first cycle's timeout, then send three bytes at once.
    auto haveTimeouts = [&](std::size_t n) { return t.Log.Count(false) >= n; };
    ASSERT_TRUE(t.Owner.PumpUntil([&] { return haveTimeouts(1); }, 2000));
    t.Line->Inject({0x01, 0x02, 0x03}, 0, 1);
    ASSERT_TRUE(t.Owner.PumpUntil([&] { return t.Log.Count(true) == 3 && haveTimeouts(2); }, 2000));
    t.Port->Close();
    const auto ev = t.Log.Events();
    std::size_t first = 0;
    while (!ev[first].IsByte) ++first;
    ASSERT_GE(ev.size(), first + 4);
    const std::uint32_t tick = ev[first].Tick;
    EXPECT_GE(tick, 1u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(ev[first + i].IsByte);
      EXPECT_EQ(ev[first + i].Byte, i + 1);
      EXPECT_EQ(ev[first + i].Tick, tick);
      EXPECT_EQ(ev[first + i].Sender, t.Port.get());
    }
    EXPECT_FALSE(ev[first + 3].IsByte);
    EXPECT_EQ(ev[first + 3].Tick, tick);
    for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(ev[i].Tick, i);  // quiet cycles 0, 1, ...
    const auto me = std::this_thread::get_id();
    for (const auto& e : ev) EXPECT_EQ(e.Thread == me, dispatcher);
  }
}

TEST(ComPortThread, HandlersAssignedAfterOpenWaitForNextOpen) {
  TThreadedPort t(true);
  TEventLog later;
  ASSERT_TRUE(t.Port->Open());
  later.Attach(*t.Port);
  t.Port->SetThreadInterval(10000);  // also only at the next Open
  ASSERT_TRUE(t.Owner.PumpUntil([&] { return t.Log.Count(false) >= 3; }, 2000));
  t.Port->Close();
  EXPECT_EQ(later.Size(), 0u);

  const std::size_t before = t.Log.Size();
  t.Port->SetThreadInterval(10);
  ASSERT_TRUE(t.Port->Open());
  ASSERT_TRUE(t.Owner.PumpUntil([&] { return later.Count(false) >= 2; }, 2000));
  t.Port->Close();
  t.Owner.PumpFor(20);
  EXPECT_EQ(t.Log.Size(), before);
}

TEST(ComPortThread, NoEventsAfterCloseReturns) {
  TThreadedPort t(true);
  ASSERT_TRUE(t.Port->Open());
  t.Line->Inject(TScriptedComPortBackend::Bytes(200, 0xAB), 0, 1);
  ASSERT_TRUE(t.Owner.PumpUntil([&] { return t.Log.Count(true) >= 5; }, 2000));
  t.Port->Close();
  const std::size_t atClose = t.Log.Size();
  t.Owner.PumpFor(50);  // tasks still queued find nothing to run
  EXPECT_EQ(t.Log.Size(), atClose);
  EXPECT_FALSE(t.Port->Opened());
}

// Destroying a port that is still open while bytes stream in: the receive
// thread is stopped (its pending event call is served, not left hanging), the
// device is closed once, and tasks the owner runs afterwards find nothing.
TEST(ComPortThread, DestroyingAnOpenPortWhileBytesStreamIn) {
  for (bool dispatcher : {true, false}) {
    SCOPED_TRACE(dispatcher ? "dispatcher" : "receive thread");
    TThreadedPort t(dispatcher);
    ASSERT_TRUE(t.Port->Open());
    t.Line->Inject(TScriptedComPortBackend::Bytes(2000, 0x5A), 0, 1);
    // Nobody pumps: with a dispatcher the thread waits in its first call once
    // it has handed that over; without one, it reports the bytes itself. (A
    // thread that a busy machine starts only after the stop request reports
    // nothing: wait until it has begun.)
    auto begun = [&] { return dispatcher ? t.Owner.Pending() >= 1 : t.Log.Count(true) >= 1; };
    for (int i = 0; i < 5000 && !begun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(begun()) << "the receive thread reported nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // bytes keep streaming in
    const auto t0 = TClock::now();
    t.Port.reset();
    const auto ms = MsSince(t0);
    const std::size_t atDestroy = t.Log.Size();
    EXPECT_GE(atDestroy, 1u);
    t.Owner.PumpFor(30);
    EXPECT_EQ(t.Log.Size(), atDestroy);
    EXPECT_LT(ms, 1000);
    const auto c = t.Calls();
    EXPECT_EQ(c.Open, 1);
    EXPECT_EQ(c.Close, 1);
  }
}

// A handler that reconnects (Close, then Open) while the owner destroys the
// port: the destruction still ends, with no thread left behind and the device
// closed as often as it was opened.
TEST(ComPortThread, HandlerReopeningDuringDestruction) {
  TThreadedPort t(true);
  std::atomic<int> calls{0};
  t.Port->OnReceiveTimeout = [&](TqvmCustomComPort* sender, std::uint32_t) {
    ++calls;
    sender->Close();
    if (sender->Open()) t.Line->Inject(TScriptedComPortBackend::Bytes(100, 0x01));  // for the new thread
  };
  ASSERT_TRUE(t.Port->Open());
  // Nobody pumps: the thread waits in its first timeout call.
  for (int i = 0; i < 400 && t.Owner.Pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(t.Owner.Pending(), 1u) << "the first timeout call was not handed over";
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    t.Port.reset();
    destroyed = true;
  });
  for (int i = 0; i < 200 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(destroyed) << "destruction hangs";
  owner.join();
  EXPECT_EQ(calls.load(), 1);
  const auto c = t.Calls();
  EXPECT_EQ(c.Close, c.Open);
}

// A handler may close the port, and even reopen it, from inside its own event
// call: nothing deadlocks, nothing runs on a freed thread.
TEST(ComPortThread, HandlerClosesAndReopensPort) {
  for (bool dispatcher : {true, false}) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(dispatcher ? "dispatcher" : "receive thread") +
                   (reopen ? ", reopen" : ", close"));
      TThreadedPort t(dispatcher);
      std::atomic<int> calls{0};
      t.Port->OnReceiveTimeout = [&](TqvmCustomComPort* sender, std::uint32_t) {
        if (calls++ == 0) {
          sender->Close();
          if (reopen) sender->Open();
        }
      };
      ASSERT_TRUE(t.Port->Open());
      auto done = [&] { return reopen ? calls.load() >= 3 : calls.load() >= 1; };
      if (dispatcher)
        ASSERT_TRUE(t.Owner.PumpUntil(done, 2000));
      else
        for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(done());
      EXPECT_EQ(t.Port->Opened(), reopen);
      if (dispatcher) t.Owner.PumpFor(30);
      t.Port->Close();
      EXPECT_FALSE(t.Port->Opened());
      EXPECT_EQ(t.Calls().Close, reopen ? 2 : 1);
      EXPECT_EQ(t.Calls().Open, reopen ? 2 : 1);
    }
  }
}

// A handler that closes the port while Close is serving its pending call:
// the handle is closed once.
TEST(ComPortThread, HandlerClosingDuringCloseClosesOnce) {
  TThreadedPort t(true);
  std::atomic<bool> closeRequested{false};
  t.Port->OnReceiveByte = [&](TqvmCustomComPort* sender, std::uint8_t, std::uint32_t) {
    if (closeRequested) sender->Close();
  };
  ASSERT_TRUE(t.Port->Open());
  t.Line->Inject(TScriptedComPortBackend::Bytes(50, 0x55), 0, 1);
  // Let the thread block on an undelivered call, then close from here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  closeRequested = true;
  t.Port->Close();
  EXPECT_FALSE(t.Port->Opened());
  EXPECT_EQ(t.Calls().Close, 1);
}

// Handlers that pump the owner's event loop (the window repaints while it
// shows a status) run each call once and in order.
TEST(ComPortThread, NestedPumpingKeepsCallsInOrder) {
  TThreadedPort t(true);
  std::vector<std::uint8_t> seen;
  t.Port->OnReceiveByte = [&](TqvmCustomComPort*, std::uint8_t b, std::uint32_t) {
    seen.push_back(b);
    t.Owner.PumpFor(2);
  };
  ASSERT_TRUE(t.Port->Open());
  TScriptedComPortBackend::Bytes data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(i));
  t.Line->Inject(data, 0, 0);
  ASSERT_TRUE(t.Owner.PumpUntil([&] { return seen.size() >= data.size(); }, 3000));
  t.Port->Close();
  EXPECT_EQ(seen, data);
}

}  // namespace

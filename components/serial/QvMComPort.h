// Serial port component: opens a numbered COM port at a baud rate with 8 data
// bits, no parity and one stop bit unless told otherwise (by the port or its
// port map entry), or the network line the port map names for it; writes and reads single bytes without
// waiting, purges, and can receive in a background thread that reports each
// byte and the end of each burst through two events run on the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ComPortBackend.h"

class TqvmCustomComPort;
class TqvmComPortRcvThread;

// Events: a callback bound to its target (a lambda or std::bind of a method).
using TOnReceiveByteEvent =
    std::function<void(TqvmCustomComPort* Sender, std::uint8_t ByteVal, std::uint32_t ThreadTick)>;
using TOnReceiveTimeout = std::function<void(TqvmCustomComPort* Sender, std::uint32_t ThreadTick)>;

// Runs a call on the owner's thread: the port hands it a task, the owner
// arranges for the task to run on its own thread soon (in the window, a queued
// call on the GUI thread). The receive thread waits until its call has run.
// With no dispatcher set, the events run on the receive thread itself.
using TComPortDispatcher = std::function<void(std::function<void()> task)>;

class TqvmCustomComPort {
 public:
  // Uses the platform's backend when none is given.
  explicit TqvmCustomComPort(std::unique_ptr<TComPortBackend> backend = nullptr);
  virtual ~TqvmCustomComPort();
  TqvmCustomComPort(const TqvmCustomComPort&) = delete;
  TqvmCustomComPort& operator=(const TqvmCustomComPort&) = delete;

  // Opens ComPort at BaudRate, Parity and StopBits, and starts the receive thread when
  // ReceiveInThread is set. False when the device cannot be opened or is in
  // use (LastOsError says why). On a port already open it changes nothing.
  bool Open();
  // Stops the receive thread, running its pending event calls here meanwhile,
  // then closes the device. Returns promptly even while bytes stream in. May
  // be called from one of the port's own event handlers. Destruction closes a
  // port left open; the port must not be destroyed inside its own event call.
  void Close();
  // Drops pending output and discards pending input.
  void Purge();
  // Writes one byte and waits until it has left. False when the port is not
  // open, the device is gone (DeviceLost) or the line took no byte for a second.
  bool WriteByte(std::uint8_t Value);
  // Writes a whole frame in one go, so that it leaves without gaps between
  // its bytes, and waits until it has left. Accepted (when given) is how many
  // bytes the line took. False as for WriteByte.
  bool WriteFrame(std::span<const std::uint8_t> Data, std::size_t* Accepted = nullptr);
  // Takes one byte if one has arrived; never waits. False at once when nothing
  // is waiting, the port is not open or the receive thread owns the input.
  bool ReadByte(std::uint8_t& Value);
  // How many received bytes wait to be read (none taken): 0 when the port is
  // not open, -1 when the system cannot tell.
  int Waiting() const;
  // On a line whose replies arrive whole (Modbus TCP), waits at most Ms until
  // one waits to be read: true then. False after Ms with nothing come, and at
  // once on any other line, when the port is not open or the receive thread
  // owns the input.
  bool WaitWholeReply(std::uint32_t Ms);

  bool Opened() const { return FOpened.load(); }
  TComHandle Handle() const { return FHandle; }
  // How many times the port has been opened: a user of the port tells from
  // it that the port was opened anew since it last looked.
  std::uint64_t OpenCount() const { return FOpenCount; }

  const std::string& Version() const { return FVersion; }
  std::uint8_t ComPort() const { return FComPort; }
  void SetComPort(std::uint8_t Value);
  std::uint32_t BaudRate() const { return FLine.BaudRate; }
  void SetBaudRate(std::uint32_t Value);
  // Unset (the default): as the port map entry has it, else none and one.
  std::optional<TComParity> Parity() const { return FLine.Parity; }
  void SetParity(std::optional<TComParity> Value) { FLine.Parity = Value; }
  std::optional<std::uint8_t> StopBits() const { return FLine.StopBits; }
  void SetStopBits(std::optional<std::uint8_t> Value) { FLine.StopBits = Value; }
  // What kind of line ComPort stands for (a local device, a network line).
  TComLineKind LineKind() const;
  std::uint32_t ThreadInterval() const { return FThreadInterval; }
  void SetThreadInterval(std::uint32_t Value);        // clamped to 10..10000 ms
  std::uint32_t ThreadByteTimeout() const { return FThreadByteTimeout; }
  void SetThreadByteTimeout(std::uint32_t Value);     // clamped to 10..1000 ms
  bool ReceiveInThread() const { return FReceiveInThread; }
  void SetReceiveInThread(bool Value);
  TOnReceiveByteEvent OnReceiveByte;
  TOnReceiveTimeout OnReceiveTimeout;

  // Where the events run (see TComPortDispatcher). Takes effect at the next Open.
  void SetDispatcher(TComPortDispatcher Dispatcher);

  // Device that ComPort stands for, and the OS's reason for the last failed
  // Open, for the callers' messages.
  std::string DeviceName() const;
  std::string LastOsError() const;
  // True once a read or write found the device gone since the last Open or
  // the last write that went (a network line reconnects for a write).
  bool DeviceLost() const { return FDeviceLost.load(); }

 private:
  friend class TqvmComPortRcvThread;

  // Calls waiting to run on the owner's thread. Shared with the dispatched
  // tasks and the receive thread, so a task that runs after the port is gone
  // finds nothing to do.
  struct TSyncCall {
    std::function<void()> Fn;
    bool Done = false;
  };
  struct TSyncQueue {
    std::mutex Mutex;
    std::condition_variable Cond;
    std::deque<TSyncCall*> Pending;
    std::thread::id ServingThread;  // the thread running a call right now, if any
    // Runs the pending calls in order on the calling thread. Does nothing when
    // a call is already running (a handler that pumps its own event loop, or
    // a second thread serving), so no call ever runs twice or out of turn.
    void ServeAll();
    bool ServingHere() const { return ServingThread == std::this_thread::get_id(); }
  };

  // Runs Call on the owner's thread through the thread's dispatcher and waits
  // until it has run (served by a dispatched task, or by Close while it waits).
  void Synchronize(TqvmComPortRcvThread& Thread, const std::function<void()>& Call);
  // True when the caller is inside one of this port's event calls.
  bool InEventCall() const;
  void StopThread();
  void JoinThread(TqvmComPortRcvThread& Thread);

  std::unique_ptr<TComPortBackend> FBackend;
  TComHandle FHandle = kInvalidComHandle;
  std::atomic<bool> FOpened{false};
  std::string FVersion = "v1.00";
  std::uint8_t FComPort = 1;
  TComLineSettings FLine;  // 9600 baud, parity and stop bits unset
  std::uint32_t FThreadInterval = 100;
  std::uint32_t FThreadByteTimeout = 10;
  bool FReceiveInThread = false;
  std::unique_ptr<TqvmComPortRcvThread> FRcvThread;
  // Threads told to stop from inside their own event call: they end as soon as
  // that call returns and are joined at the next Open, Close or destruction.
  std::vector<std::unique_ptr<TqvmComPortRcvThread>> FRetiredThreads;
  std::uint64_t FOpenCount = 0;  // tells a Close that a handler reopened the port meanwhile
  std::atomic<bool> FDeviceLost{false};
  std::atomic<bool> FDestroying{false};  // set by the destructor: Open refuses
  TComPortDispatcher FDispatcher;
  std::shared_ptr<TSyncQueue> FSync = std::make_shared<TSyncQueue>();
};

class TqvmComPort : public TqvmCustomComPort {
 public:
  using TqvmCustomComPort::TqvmCustomComPort;
};

// Receive loop: reads bursts, reports each byte and the end of each cycle.
// Created by Open with copies of the port's settings, handlers and dispatcher;
// a change to any of them takes effect at the next Open.
class TqvmComPortRcvThread {
 public:
  TqvmComPortRcvThread(TqvmCustomComPort* Sender, TComHandle Handle, TOnReceiveByteEvent OnByte,
                       TOnReceiveTimeout OnTimeout, std::uint32_t Interval, std::uint32_t ByteTimeout,
                       TComPortDispatcher Dispatcher = nullptr);
  ~TqvmComPortRcvThread();
  TqvmComPortRcvThread(const TqvmComPortRcvThread&) = delete;
  TqvmComPortRcvThread& operator=(const TqvmComPortRcvThread&) = delete;

  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  void Join();
  bool IsCurrentThread() const;
  std::uint32_t ThreadTick() const { return FThreadTick.load(); }

 private:
  friend class TqvmCustomComPort;
  void Execute();
  // Waits up to Ms, returning early when the thread is told to stop.
  void Wait(std::uint32_t Ms);

  TComHandle FHandle;
  std::atomic<std::uint32_t> FThreadTick{0};
  std::uint32_t FInterval;
  std::uint32_t FByteTimeout;
  std::uint8_t ByteVal = 0;
  TqvmCustomComPort* Sender;
  TOnReceiveByteEvent FOnReceiveByte;
  TOnReceiveTimeout FOnReceiveTimeout;
  TComPortDispatcher FDispatcher;
  std::shared_ptr<TqvmCustomComPort::TSyncQueue> FSync;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::mutex FWaitMutex;
  std::condition_variable FWaitCond;
  std::thread FThread;
};

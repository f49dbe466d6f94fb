#include "QvMComPort.h"

#include <algorithm>
#include <chrono>

#include "ComPortFactory.h"

// ---------------------------------------------------------------------------
// TqvmCustomComPort

TqvmCustomComPort::TqvmCustomComPort(std::unique_ptr<TComPortBackend> backend)
    : FBackend(backend ? std::move(backend) : CreateSystemComPortBackend()) {}

TqvmCustomComPort::~TqvmCustomComPort() {
  // Destruction stops the receive thread but leaves an open handle to Close,
  // as the owner closes first. Release the handle anyway so no descriptor leaks.
  // (A port must not be destroyed from inside one of its own event calls.)
  // An event call served while the thread stops may not start a new thread
  // (a handler that reconnects): Open refuses from here on.
  FDestroying = true;
  StopThread();
  if (FOpened.exchange(false)) FBackend->Close(FHandle);
}

void TqvmCustomComPort::SetComPort(std::uint8_t Value) {
  if (Value != FComPort) FComPort = Value;
}

void TqvmCustomComPort::SetBaudRate(std::uint32_t Value) {
  if (Value != FLine.BaudRate) FLine.BaudRate = Value;
}

void TqvmCustomComPort::SetThreadInterval(std::uint32_t Value) {
  Value = std::clamp<std::uint32_t>(Value, 10, 10000);
  if (Value != FThreadInterval) FThreadInterval = Value;
}

void TqvmCustomComPort::SetThreadByteTimeout(std::uint32_t Value) {
  Value = std::clamp<std::uint32_t>(Value, 10, 1000);
  if (Value != FThreadByteTimeout) FThreadByteTimeout = Value;
}

void TqvmCustomComPort::SetReceiveInThread(bool Value) {
  if (Value != FReceiveInThread) FReceiveInThread = Value;
}

void TqvmCustomComPort::SetDispatcher(TComPortDispatcher Dispatcher) {
  FDispatcher = std::move(Dispatcher);
}

std::string TqvmCustomComPort::DeviceName() const { return FBackend->DeviceName(FComPort); }

std::string TqvmCustomComPort::LastOsError() const { return FBackend->LastOsError(); }

TComLineKind TqvmCustomComPort::LineKind() const { return FBackend->LineKind(FComPort); }

bool TqvmCustomComPort::Open() {
  if (FOpened) return true;  // callers open a closed port only; keep a second Open harmless
  if (FDestroying) return false;
  StopThread();              // joins a thread left over from a Close inside an event call
  const TComHandle h = FBackend->Open(FComPort, FLine);
  FHandle = h;
  if (h == kInvalidComHandle) {
    FOpened = false;
    return false;
  }
  ++FOpenCount;
  FDeviceLost = false;
  FOpened = true;
  if (FReceiveInThread) {
    FRcvThread = std::make_unique<TqvmComPortRcvThread>(this, h, OnReceiveByte, OnReceiveTimeout,
                                                        FThreadInterval, FThreadByteTimeout,
                                                        FDispatcher);
  }
  return true;
}

void TqvmCustomComPort::Close() {
  if (!FOpened) return;
  const std::uint64_t openCount = FOpenCount;
  StopThread();
  // While Close served pending event calls, a handler may have closed (or
  // closed and reopened) the port itself; that handle is then not ours to close.
  if (openCount != FOpenCount || !FOpened.exchange(false)) return;
  FBackend->Close(FHandle);
}

void TqvmCustomComPort::Purge() {
  if (!FOpened) return;
  FBackend->Purge(FHandle);
}

bool TqvmCustomComPort::WriteByte(std::uint8_t Value) {
  if (!FOpened) return false;
  if (FBackend->WriteByte(FHandle, Value)) {
    FDeviceLost = false;
    return true;
  }
  if (FBackend->IsLost(FHandle)) FDeviceLost = true;
  return false;
}

bool TqvmCustomComPort::WriteFrame(std::span<const std::uint8_t> Data, std::size_t* Accepted) {
  std::size_t accepted = 0;
  bool ok = false;
  if (FOpened) {
    ok = FBackend->WriteFrame(FHandle, Data.data(), Data.size(), accepted);
    if (!ok && FBackend->IsLost(FHandle)) FDeviceLost = true;
    // A network line that dropped connects again for the next frame.
    if (ok) FDeviceLost = false;
  }
  if (Accepted != nullptr) *Accepted = accepted;
  return ok;
}

bool TqvmCustomComPort::ReadByte(std::uint8_t& Value) {
  // The receive thread owns the input while it runs, even if ReceiveInThread
  // was switched off after Open.
  if (FReceiveInThread || FRcvThread || !FOpened) return false;
  switch (FBackend->ReadByte(FHandle, Value)) {
    case TComReadResult::Byte:
      return true;
    case TComReadResult::Lost:
      FDeviceLost = true;
      return false;
    case TComReadResult::Empty:
      break;
  }
  return false;
}

bool TqvmCustomComPort::WaitWholeReply(std::uint32_t Ms) {
  if (FReceiveInThread || FRcvThread || !FOpened) return false;
  return FBackend->WaitWholeReply(FHandle, static_cast<int>(Ms));
}

int TqvmCustomComPort::Waiting() const {
  if (!FOpened) return 0;
  return FBackend->Waiting(FHandle);
}

void TqvmCustomComPort::TSyncQueue::ServeAll() {
  std::unique_lock lock(Mutex);
  while (!Pending.empty() && ServingThread == std::thread::id()) {
    TSyncCall* call = Pending.front();
    Pending.pop_front();
    ServingThread = std::this_thread::get_id();
    lock.unlock();
    // Marks the call done even if a handler throws, so its thread never hangs.
    struct TDone {
      TSyncQueue& Q;
      TSyncCall* Call;
      std::unique_lock<std::mutex>& Lock;
      ~TDone() {
        Lock.lock();
        Q.ServingThread = std::thread::id();
        Call->Done = true;  // the waiting thread may free Call from here on
        Q.Cond.notify_all();
      }
    } done{*this, call, lock};
    call->Fn();
  }
}

void TqvmCustomComPort::Synchronize(TqvmComPortRcvThread& Thread, const std::function<void()>& Call) {
  if (!Thread.FDispatcher) {
    Call();
    return;
  }
  TSyncQueue& q = *Thread.FSync;
  TSyncCall call{Call};
  {
    std::lock_guard lock(q.Mutex);
    q.Pending.push_back(&call);
  }
  q.Cond.notify_all();  // a Close waiting for this thread serves it at once
  std::weak_ptr<TSyncQueue> weak = Thread.FSync;
  Thread.FDispatcher([weak] {
    if (auto queue = weak.lock()) queue->ServeAll();
  });
  std::unique_lock lock(q.Mutex);
  q.Cond.wait(lock, [&] { return call.Done; });
}

bool TqvmCustomComPort::InEventCall() const {
  {
    std::lock_guard lock(FSync->Mutex);
    if (FSync->ServingHere()) return true;
  }
  if (FRcvThread && FRcvThread->IsCurrentThread()) return true;
  for (const auto& t : FRetiredThreads)
    if (t->IsCurrentThread()) return true;
  return false;
}

// Waits for a stopped thread to end. Close and destruction run on the owner's
// thread, where the thread's events are served: pending event calls are run
// here while waiting, so a thread blocked in Synchronize finishes and nothing
// deadlocks. A stop request ends the current burst at once (see Execute), so
// this returns within one event call and one short wait, even while bytes
// keep streaming in.
void TqvmCustomComPort::JoinThread(TqvmComPortRcvThread& Thread) {
  Thread.Terminate();
  while (!Thread.Finished()) {
    FSync->ServeAll();
    std::unique_lock lock(FSync->Mutex);
    FSync->Cond.wait_for(lock, std::chrono::milliseconds(5),
                         [&] { return !FSync->Pending.empty() || Thread.Finished(); });
  }
  Thread.Join();
}

void TqvmCustomComPort::StopThread() {
  if (!FRcvThread && FRetiredThreads.empty()) return;
  if (InEventCall()) {
    // Close from inside one of the port's own event calls: that call has not
    // returned yet, so the thread cannot be joined now. It ends as soon as the
    // call returns (it sees the stop request before it reads again) and is
    // joined later.
    if (FRcvThread) {
      FRcvThread->Terminate();
      FRetiredThreads.push_back(std::move(FRcvThread));
    }
    return;
  }
  // Taken out first: an event call served below may itself call Close or Open.
  std::vector<std::unique_ptr<TqvmComPortRcvThread>> threads = std::move(FRetiredThreads);
  FRetiredThreads.clear();
  if (FRcvThread) threads.push_back(std::move(FRcvThread));
  for (auto& t : threads) JoinThread(*t);
}

// ---------------------------------------------------------------------------
// TqvmComPortRcvThread

TqvmComPortRcvThread::TqvmComPortRcvThread(TqvmCustomComPort* Sender, TComHandle Handle,
                                           TOnReceiveByteEvent OnByte, TOnReceiveTimeout OnTimeout,
                                           std::uint32_t Interval, std::uint32_t ByteTimeout,
                                           TComPortDispatcher Dispatcher)
    : FHandle(Handle),
      FInterval(Interval),
      FByteTimeout(ByteTimeout),
      Sender(Sender),
      FOnReceiveByte(std::move(OnByte)),
      FOnReceiveTimeout(std::move(OnTimeout)),
      FDispatcher(std::move(Dispatcher)),
      FSync(Sender->FSync) {
  FThread = std::thread([this] { Execute(); });
}

TqvmComPortRcvThread::~TqvmComPortRcvThread() {
  Terminate();
  if (!FThread.joinable()) return;
  if (IsCurrentThread())
    FThread.detach();  // never happens through the port, which joins from outside
  else
    FThread.join();
}

void TqvmComPortRcvThread::Terminate() {
  {
    std::lock_guard lock(FWaitMutex);
    FTerminated = true;
  }
  FWaitCond.notify_all();
}

void TqvmComPortRcvThread::Join() {
  if (FThread.joinable() && !IsCurrentThread()) FThread.join();
}

bool TqvmComPortRcvThread::IsCurrentThread() const {
  return FThread.get_id() == std::this_thread::get_id();
}

void TqvmComPortRcvThread::Wait(std::uint32_t Ms) {
  std::unique_lock lock(FWaitMutex);
  FWaitCond.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return FTerminated.load(); });
}

// One cycle: read a burst (each byte reported at once), end it after two empty
// reads in a row with a byte-timeout wait after each, report the end of the
// cycle, then wait the cycle interval. A stop request is honoured before every
// read and during every wait: the thread then leaves at once, without the
// cycle's timeout call, so a line that never falls silent cannot hold Close up.
void TqvmComPortRcvThread::Execute() {
  std::uint32_t cycle = 0;
  while (!Terminated()) {
    FThreadTick = cycle;
    int misses = 0;
    while (misses < 2 && !Terminated()) {
      const TComReadResult r = Sender->FBackend->ReadByte(FHandle, ByteVal);
      if (r == TComReadResult::Byte) {
        if (FOnReceiveByte) {
          const std::uint8_t value = ByteVal;
          const std::uint32_t tick = cycle;
          Sender->Synchronize(*this, [this, value, tick] { FOnReceiveByte(Sender, value, tick); });
        }
        misses = 0;
        continue;
      }
      if (r == TComReadResult::Lost) Sender->FDeviceLost = true;
      Wait(FByteTimeout);
      ++misses;
    }
    if (Terminated()) break;
    if (FOnReceiveTimeout) {
      const std::uint32_t tick = cycle;
      Sender->Synchronize(*this, [this, tick] { FOnReceiveTimeout(Sender, tick); });
    }
    ++cycle;
    Wait(FInterval);
  }
  {
    // Under the queue's lock, so a Close waiting on the queue sees it at once.
    std::lock_guard lock(FSync->Mutex);
    FFinished = true;
  }
  FSync->Cond.notify_all();
}

#include "QvMComPort.h"

#include <algorithm>
#include <chrono>

// ---------------------------------------------------------------------------
// TqvmCustomComPort

TqvmCustomComPort::TqvmCustomComPort(std::unique_ptr<TComPortBackend> backend)
    : FBackend(backend ? std::move(backend) : CreateSystemComPortBackend()) {}

TqvmCustomComPort::~TqvmCustomComPort() {
  // Destruction stops the receive thread but leaves an open handle to Close,
  // as the owner closes first. Release the handle anyway so no descriptor leaks.
  StopThread();
  if (FOpened.exchange(false)) FBackend->Close(FHandle);
}

void TqvmCustomComPort::SetComPort(std::uint8_t Value) {
  if (Value != FComPort) FComPort = Value;
}

void TqvmCustomComPort::SetBaudRate(std::uint32_t Value) {
  if (Value != FBaudRate) FBaudRate = Value;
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

bool TqvmCustomComPort::Open() {
  if (FOpened) return true;  // callers open a closed port only; keep a second Open harmless
  StopThread();              // a thread left over from a Close inside an event handler
  const TComHandle h = FBackend->Open(FComPort, FBaudRate);
  FHandle = h;
  if (h == kInvalidComHandle) {
    FOpened = false;
    return false;
  }
  FDeviceLost = false;
  FOpened = true;
  if (FReceiveInThread) {
    FRcvThread = std::make_unique<TqvmComPortRcvThread>(this, h, OnReceiveByte, OnReceiveTimeout,
                                                        FThreadInterval, FThreadByteTimeout);
  }
  return true;
}

void TqvmCustomComPort::Close() {
  if (!FOpened) return;
  StopThread();
  FOpened = false;
  FBackend->Close(FHandle);
}

void TqvmCustomComPort::Purge() {
  if (!FOpened) return;
  FBackend->Purge(FHandle);
}

bool TqvmCustomComPort::WriteByte(std::uint8_t Value) {
  if (!FOpened) return false;
  return FBackend->WriteByte(FHandle, Value);
}

bool TqvmCustomComPort::ReadByte(std::uint8_t& Value) {
  if (FReceiveInThread || !FOpened) return false;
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

void TqvmCustomComPort::TSyncQueue::ServeAll() {
  std::unique_lock lock(Mutex);
  while (!Pending.empty()) {
    std::function<void()>* call = Pending.front();
    Serving = true;
    lock.unlock();
    (*call)();
    lock.lock();
    Serving = false;
    Pending.pop_front();
    ++Served;
    Cond.notify_all();
  }
}

void TqvmCustomComPort::Synchronize(TqvmComPortRcvThread& Thread, const std::function<void()>& Call) {
  (void)Thread;
  if (!FDispatcher) {
    Call();
    return;
  }
  std::function<void()> call = Call;
  std::uint64_t ticket;
  {
    std::lock_guard lock(FSync->Mutex);
    FSync->Pending.push_back(&call);
    ticket = FSync->Served + FSync->Pending.size();
  }
  std::weak_ptr<TSyncQueue> weak = FSync;
  FDispatcher([weak] {
    if (auto q = weak.lock()) q->ServeAll();
  });
  // Wait until the owner's thread has run this call (from a dispatched task or
  // from Close, which serves pending calls while it waits for this thread).
  std::unique_lock lock(FSync->Mutex);
  FSync->Cond.wait(lock, [&] { return FSync->Served >= ticket; });
}

// Stops the receive thread. Close and destruction run on the owner's thread,
// where the thread's events are served: while waiting, pending event calls are
// run here, so a thread blocked in Synchronize finishes and nothing deadlocks.
// A stop request ends the current burst at once (see TqvmComPortRcvThread::Execute),
// so this returns within one event call and one short wait, even while bytes
// keep streaming in.
void TqvmCustomComPort::StopThread() {
  if (!FRcvThread) return;
  FRcvThread->Terminate();
  // Close called from inside one of the port's own event calls: that call has
  // not returned yet, so the thread cannot be joined now. It ends as soon as the
  // call returns (it sees the stop request); it is joined at the next Open or at
  // destruction.
  bool inEventCall = FRcvThread->IsCurrentThread();
  {
    std::lock_guard lock(FSync->Mutex);
    inEventCall = inEventCall || FSync->Serving;
  }
  if (inEventCall) return;
  while (!FRcvThread->Finished()) {
    FSync->ServeAll();
    std::unique_lock lock(FSync->Mutex);
    FSync->Cond.wait_for(lock, std::chrono::milliseconds(2),
                         [&] { return !FSync->Pending.empty(); });
  }
  FRcvThread->Join();
  FRcvThread.reset();
}

// ---------------------------------------------------------------------------
// TqvmComPortRcvThread

TqvmComPortRcvThread::TqvmComPortRcvThread(TqvmCustomComPort* Sender, TComHandle Handle,
                                           TOnReceiveByteEvent OnByte, TOnReceiveTimeout OnTimeout,
                                           std::uint32_t Interval, std::uint32_t ByteTimeout)
    : FHandle(Handle),
      FInterval(Interval),
      FByteTimeout(ByteTimeout),
      Sender(Sender),
      FOnReceiveByte(std::move(OnByte)),
      FOnReceiveTimeout(std::move(OnTimeout)) {
  FThread = std::thread([this] { Execute(); });
}

TqvmComPortRcvThread::~TqvmComPortRcvThread() {
  Terminate();
  if (FThread.joinable()) {
    if (IsCurrentThread())
      FThread.detach();
    else
      FThread.join();
  }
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
// cycle, then wait the cycle interval. A stop request is honoured at every
// read and every wait: the thread then leaves at once, without the cycle's
// timeout call, so a line that never falls silent cannot hold Close up.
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
  FFinished = true;
}

#include "Win32ComPortBackend.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "QvmPortMap.h"
#include "QvmSystemError.h"

namespace {

HANDLE ToHandle(TComHandle h) { return reinterpret_cast<HANDLE>(h); }

// A manual-reset event of its own for each overlapped operation: the receive
// thread reads while the owner's thread writes, and an operation without an
// event would wake on the other's completion.
class TOverlapped {
 public:
  TOverlapped() { Ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~TOverlapped() {
    if (Ov.hEvent != nullptr) ::CloseHandle(Ov.hEvent);
  }
  TOverlapped(const TOverlapped&) = delete;
  TOverlapped& operator=(const TOverlapped&) = delete;
  bool Valid() const { return Ov.hEvent != nullptr; }

  // Waits up to Ms for a pending operation; one that is still pending then is
  // cancelled. Returns the bytes it moved (a byte that went through just
  // before the cancel counts).
  DWORD Finish(HANDLE h, DWORD ms) {
    if (::WaitForSingleObject(Ov.hEvent, ms) != WAIT_OBJECT_0) ::CancelIoEx(h, &Ov);
    DWORD n = 0;
    if (!::GetOverlappedResult(h, &Ov, &n, TRUE)) return 0;
    return n;
  }

  OVERLAPPED Ov{};
};

}  // namespace

std::string TWin32ComPortBackend::DeviceName(std::uint8_t comPort) const {
  return FDevice.empty() ? QvmPortMap::ResolveDevice(comPort) : FDevice;
}

void TWin32ComPortBackend::Fail(const std::string& what, unsigned long err) {
  FLastOsError = what.empty() ? QvmSystemErrorText(err) : what + ": " + QvmSystemErrorText(err);
}

TComHandle TWin32ComPortBackend::Open(std::uint8_t comPort, const TComLineSettings& line) {
  const std::string device = DeviceName(comPort);
  if (device.empty()) {
    FLastOsError = "COM0: there is no port 0";
    return kInvalidComHandle;
  }
  return OpenDevice(device, FDevice.empty() ? QvmPortMap::WithEntryLine(comPort, line) : line);
}

TComHandle TWin32ComPortBackend::OpenDevice(const std::string& path, const TComLineSettings& line) {
  const std::uint32_t baudRate = line.BaudRate;
  if (baudRate == 0) {
    FLastOsError = path + ": unsupported baud rate 0";
    return kInvalidComHandle;
  }
  // Read and write access, shared read and write, overlapped. A COM port
  // driver admits one handle at a time whatever the share mode, so a port
  // that another program holds fails here.
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
      Fail(path + ": in use by another program", err);
    else
      Fail(path, err);
    return kInvalidComHandle;
  }
  auto failClose = [&](const std::string& what, DWORD err) {
    Fail(path + ": " + what, err);
    ::CloseHandle(h);
    return kInvalidComHandle;
  };

  ::SetupComm(h, 1024, 1024);  // a driver without queues of its own may refuse; that is fine
  ::PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);

  // Reads return at once with what has arrived; the write timeouts stay as
  // they are (WriteByte puts its own limit on a write).
  COMMTIMEOUTS to{};
  if (!::GetCommTimeouts(h, &to)) return failClose("not a serial device", ::GetLastError());
  to.ReadIntervalTimeout = MAXDWORD;
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = 0;
  if (!::SetCommTimeouts(h, &to)) return failClose("read timeouts not accepted", ::GetLastError());

  // 8 data bits, the parity and stop bits asked for, at the baud rate. The rest of the state stays as the driver has it,
  // except what would block writes or alter the data: handshake flow control
  // (a stuck CTS, DSR or XOFF would hold every write), XON/XOFF characters
  // taken out of the data, dropped zero bytes, bytes ignored while DSR is low,
  // substituted error characters, and every read and write failing after a
  // line error until the error is cleared.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return failClose("not a serial device", ::GetLastError());
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = baudRate;
  dcb.ByteSize = 8;
  const TComParity parity = line.ParityOrNone();
  dcb.Parity = parity == TComParity::Even ? EVENPARITY : parity == TComParity::Odd ? ODDPARITY : NOPARITY;
  dcb.StopBits = line.StopBitsOrOne() == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  const std::string rejected = "baud rate " + std::to_string(baudRate) + " or " + ComFramingText(line) + " not accepted";
  if (!::SetCommState(h, &dcb)) return failClose(rejected, ::GetLastError());
  // A driver may take the state and round the rate: make sure it is the one asked for.
  DCB back{};
  back.DCBlength = sizeof back;
  if (!::GetCommState(h, &back)) return failClose("not a serial device", ::GetLastError());
  if (back.BaudRate != baudRate || back.ByteSize != 8 || back.Parity != dcb.Parity || back.StopBits != dcb.StopBits)
    return failClose(rejected, ERROR_INVALID_PARAMETER);

  ::PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);
  FCharTimeUs = line.CharTimeUs();
  FLastOsError.clear();
  return reinterpret_cast<TComHandle>(h);
}

void TWin32ComPortBackend::Close(TComHandle handle) {
  if (handle == kInvalidComHandle) return;
  ::CloseHandle(ToHandle(handle));
}

void TWin32ComPortBackend::Purge(TComHandle handle) {
  if (handle == kInvalidComHandle) return;
  ::PurgeComm(ToHandle(handle), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

// The bytes are handed to the driver in one write, so a frame leaves as one
// continuous transmission, and waited for until the driver reports them
// written. A line that has not taken them within kComWriteStallMs beyond
// their transmission time (a stuck adapter, driver write timeouts that wait
// for ever) gives up: the write is cancelled and reports what went, so a
// write can never hang the caller.
std::size_t TWin32ComPortBackend::WriteWithin(TComHandle handle, const std::uint8_t* data, std::size_t count) {
  if (handle == kInvalidComHandle || count == 0) return 0;
  const HANDLE h = ToHandle(handle);
  TOverlapped ov;
  if (!ov.Valid()) return 0;
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD));
  DWORD written = 0;
  if (::WriteFile(h, data, n, &written, &ov.Ov)) return written;
  if (::GetLastError() != ERROR_IO_PENDING) return 0;
  const std::uint64_t sendingMs = (std::uint64_t{FCharTimeUs} * n + 999) / 1000;
  return ov.Finish(h, static_cast<DWORD>(std::min<std::uint64_t>(kComWriteStallMs + sendingMs, MAXDWORD - 1)));
}

bool TWin32ComPortBackend::WriteByte(TComHandle handle, std::uint8_t value) {
  return WriteWithin(handle, &value, 1) == 1;
}

bool TWin32ComPortBackend::WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                                      std::size_t& accepted) {
  accepted = WriteWithin(handle, data, count);
  return accepted == count;
}

TComReadResult TWin32ComPortBackend::ReadByte(TComHandle handle, std::uint8_t& value) {
  if (handle == kInvalidComHandle) return TComReadResult::Lost;
  const HANDLE h = ToHandle(handle);
  TOverlapped ov;
  if (!ov.Valid()) return TComReadResult::Empty;
  DWORD n = 0;
  if (::ReadFile(h, &value, 1, &n, &ov.Ov)) return n == 1 ? TComReadResult::Byte : TComReadResult::Empty;
  const DWORD err = ::GetLastError();
  if (err == ERROR_IO_PENDING) {
    // The read timeouts make a read complete at once; a driver that queues
    // it anyway gets no time: the read is cancelled and what it took kept.
    return ov.Finish(h, 0) == 1 ? TComReadResult::Byte : TComReadResult::Empty;
  }
  if (err == ERROR_OPERATION_ABORTED) return TComReadResult::Empty;  // a purge from the other thread
  // Any other failure: a line error clears, a vanished device does not.
  return IsLost(handle) ? TComReadResult::Lost : TComReadResult::Empty;
}

int TWin32ComPortBackend::Waiting(TComHandle handle) {
  if (handle == kInvalidComHandle) return -1;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(ToHandle(handle), &errors, &stat)) return -1;
  return static_cast<int>(stat.cbInQue);
}

bool TWin32ComPortBackend::IsLost(TComHandle handle) {
  if (handle == kInvalidComHandle) return true;
  DWORD errors = 0;
  COMSTAT stat{};
  return !::ClearCommError(ToHandle(handle), &errors, &stat);
}

/*
 * Keeps the interrupt callback in one global, called by the Windows console handler or the POSIX
 * SIGINT/SIGTERM handler. On Windows it also keeps the console's earlier output code page for an
 * atexit hook to restore.
 */
#include "CliPlatform.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

void (*gOnInterrupt)() = nullptr;

#ifdef _WIN32

UINT gSavedOutputCp = 0;

void RestoreConsole() {
  if (gSavedOutputCp != 0) ::SetConsoleOutputCP(gSavedOutputCp);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (gOnInterrupt != nullptr) gOnInterrupt();
      // TRUE tells Windows the event is handled, so the default handler that ends the process does
      // not run for Ctrl-C and Ctrl-Break.
      return TRUE;
    default:
      return FALSE;
  }
}

#else

void OnSignal(int) {
  if (gOnInterrupt != nullptr) gOnInterrupt();
}

#endif

}  // namespace

void PrepareConsole() {
#ifdef _WIN32
  const UINT cp = ::GetConsoleOutputCP();  // 0 without a console
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    // The page is saved only after a successful switch, so RestoreConsole changes nothing
    // otherwise.
    gSavedOutputCp = cp;
    std::atexit(RestoreConsole);
  }
#endif
}

void InstallInterruptHandler(void (*OnInterrupt)()) {
  gOnInterrupt = OnInterrupt;
#ifdef _WIN32
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

// Program entry of modbus-test.exe: the common controls, the one window, the
// message loop. --help and --version answer on the console they came from.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramOptions.h"
#include "Win32MainForm.h"
#include "Win32System.h"
#include "Win32Text.h"

namespace {

// --help and --version: their text on the console of the command prompt
// that started the program (a window program has none of its own).
std::optional<int> AnswerOptions() {
  int argc = 0;
  LPWSTR* argvW = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8Text(argvW[i]));
  LocalFree(argvW);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  const std::optional<int> status = HandleProgramOptions(argc, argv.data(), out);
  if (!status) return status;
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    DWORD written = 0;
    const std::string text = out.str();
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  return status;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, LPWSTR, int CmdShow) {
  if (const auto status = AnswerOptions()) return *status;
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  TWin32MainFrm window;
  if (!window.Create(Instance, Win32SettingsPath())) {
    MessageBoxW(nullptr, L"Не удалось создать окно программы", L"Modbus test", MB_OK | MB_ICONERROR);
    return 1;
  }
  window.Show(CmdShow);
  return window.Run();
}

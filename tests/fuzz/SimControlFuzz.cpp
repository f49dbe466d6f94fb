// The simulator's control language: any lines, one command each, against a
// line with Modbus instruments and meters (not started: no terminal needed).
// Every answer is "ok ..." or "error: ...", and Run says which; a save goes
// to a file of the harness's own, wherever the line asks to put it.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "QvmClock.h"
#include "SimControl.h"
#include "SimLine.h"
#include "SimWords.h"

namespace {

std::string StateFile() { return FuzzFolder("sim-control") + "/state"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QvmClock::TFixedClock fixedTime({2026, 3, 14, 6, 15, 9, 26, 0});
  TSimLine line;
  line.AddDevice(1, "tdal2");
  line.AddDevice(5, "zor360");
  line.Freeze(true);
  TSimControl control(line);
  control.SetStateFile(StateFile());

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (int n = 0; pos <= text.size() && n < 32; ++n) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string cmd = text.substr(pos, end - pos);
    pos = end + 1;
    // Words as the control language splits them (any blank, \v and \f too).
    const std::vector<std::string> words = SimWords(cmd);
    if (!words.empty() && words[0] == "save") cmd = "save " + StateFile();
    std::string reply;
    const bool ok = control.Run(cmd, &reply);
    FUZZ_CHECK(reply.rfind(ok ? "ok" : "error: ", 0) == 0, "\"%s\" answers \"%s\" (%s)", cmd.c_str(), reply.c_str(),
               ok ? "done" : "refused");
  }
  return 0;
}

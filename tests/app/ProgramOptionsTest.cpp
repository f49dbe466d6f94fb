// The window program's command line: --help and --version answer without a
// window; every other argument is left to Qt.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ProgramOptions.h"
#include "QvmVersion.h"

namespace {

// Status empty means the arguments were left to Qt and the window should start; a value is the
// exit status to return at once. Text holds whatever the handler wrote to the stream.
struct TResult {
  std::optional<int> Status;
  std::string Text;
};

TResult Handle(std::vector<const char*> args) {
  // The program name is put first as argv[0], so each case lists only its own arguments, and the
  // count passed includes the name.
  args.insert(args.begin(), "modbus-test");
  std::ostringstream out;
  const auto status = HandleProgramOptions(static_cast<int>(args.size()), args.data(), out);
  return {status, out.str()};
}

}  // namespace

TEST(ProgramOptionsTest, HelpAndVersionAnswerAndEnd) {
  struct Case {
    std::vector<const char*> Args;
    std::string Expected;
  } cases[] = {
      {{"--version"}, std::string("modbus-test ") + kQvmVersion + "\n"},
      {{"--help"}, kWindowHelp},
      {{"-h"}, kWindowHelp},
      {{"-platform", "offscreen", "--version"}, std::string("modbus-test ") + kQvmVersion + "\n"},
  };
  for (const Case& c : cases) {
    const TResult r = Handle(c.Args);
    // The last argument names the failing case, since all four cases run in one loop.
    ASSERT_TRUE(r.Status.has_value()) << c.Args.back();
    EXPECT_EQ(*r.Status, 0);
    EXPECT_EQ(r.Text, c.Expected);
  }
  // rfind at position 0 matches only a prefix, so the help must open with the usage line naming
  // the program.
  EXPECT_EQ(std::string(kWindowHelp).rfind("Usage: modbus-test ", 0), 0u);
}

TEST(ProgramOptionsTest, EverythingElseStartsTheWindow) {
  // "--versions" must not be taken for "--version", and a Qt option or a plain file name must
  // produce no text and no status.
  for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
           {}, {"-platform", "offscreen"}, {"-style", "fusion"}, {"file.txt"}, {"--versions"}}) {
    const TResult r = Handle(args);
    EXPECT_FALSE(r.Status.has_value());
    EXPECT_TRUE(r.Text.empty());
  }
}

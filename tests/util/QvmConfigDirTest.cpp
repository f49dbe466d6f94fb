// The user's configuration folder of the tool: XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "QvmConfigDir.h"

namespace {

// Sets (or unsets) an environment variable for the life of the object.
class TEnvVar {
 public:
  TEnvVar(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~TEnvVar() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

}  // namespace

TEST(QvmConfigDirTest, XdgConfigHomeWhenAbsoluteElseHomeConfig) {
  struct Case {
    const char* Xdg;  // nullptr: unset
    const char* Expected;
  } cases[] = {
      {"/tmp/cfg", "/tmp/cfg/modbus-test"},
      {nullptr, "/home/engineer/.config/modbus-test"},
      {"", "/home/engineer/.config/modbus-test"},
      {"relative/cfg", "/home/engineer/.config/modbus-test"},
  };
  const TEnvVar home("HOME", "/home/engineer");
  for (const Case& c : cases) {
    const TEnvVar xdg("XDG_CONFIG_HOME", c.Xdg);
    EXPECT_EQ(QvmConfigDir::Path(), c.Expected) << (c.Xdg ? c.Xdg : "(unset)");
  }
}

TEST(QvmConfigDirTest, WithoutHomeTheAccountsHomeFolder) {
  const TEnvVar xdg("XDG_CONFIG_HOME", nullptr);
  const TEnvVar home("HOME", nullptr);
  const std::string path = QvmConfigDir::Path();
  EXPECT_EQ(path.front(), '/') << path;
  EXPECT_EQ(path.substr(path.size() - 20), "/.config/modbus-test") << path;
}

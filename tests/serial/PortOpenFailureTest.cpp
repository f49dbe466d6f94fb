// The text of a port that does not open: port, device, reason, and the way to
// get access when the system refused it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QvmPortOpenFailure.h"

namespace {

const std::string kDenied = std::strerror(EACCES);
const std::string kMissing = std::strerror(ENOENT);

}  // namespace

TEST(PortOpenFailureTest, PortDeviceAndReason) {
  struct Case {
    const char* Port;
    const char* Device;
    std::string Reason;
    std::string Expected;
  } cases[] = {
      // the reason names the device: not repeated
      {"COM3", "/home/u/.config/modbus-test/ports/COM3", "/home/u/.config/modbus-test/ports/COM3 -> /dev/ttyUSB0: " + kMissing,
       "cannot open COM3: /home/u/.config/modbus-test/ports/COM3 -> /dev/ttyUSB0: " + kMissing},
      // a path given as the port
      {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0: " + kMissing, "cannot open /dev/ttyUSB0: " + kMissing},
      // a reason that does not name the device
      {"COM2", "/dev/ttyS1", "in use by another program", "cannot open COM2 (/dev/ttyS1): in use by another program"},
      // no port selected
      {"", "", "COM0: there is no port 0", "cannot open the port: COM0: there is no port 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvmPortOpenFailureText(c.Port, c.Device, c.Reason), c.Expected) << c.Port;
    EXPECT_EQ(QvmPortPermissionHint(c.Device, c.Reason), "");
  }
}

TEST(PortOpenFailureTest, PermissionDeniedTellsHowToJoinTheGroup) {
  const std::string text =
      QvmPortOpenFailureText("COM1", "/no/such/ttyS0", "/no/such/ttyS0: " + kDenied);
  const std::string first = "cannot open COM1: /no/such/ttyS0: " + kDenied + "\n";
  ASSERT_EQ(text.substr(0, first.size()), first) << text;
  const std::string hint = text.substr(first.size());
  EXPECT_EQ(hint, QvmPortPermissionHint("/no/such/ttyS0", kDenied));
  // With no device to ask, the group is Debian's "dialout".
  EXPECT_NE(hint.find("group \"dialout\""), std::string::npos) << hint;
  EXPECT_NE(hint.find("  sudo adduser "), std::string::npos) << hint;
  EXPECT_NE(hint.find(" dialout\n"), std::string::npos) << hint;
  EXPECT_NE(hint.find("log out and log in again"), std::string::npos) << hint;
  EXPECT_NE(hint.find("new login"), std::string::npos) << hint;
}

TEST(PortOpenFailureTest, TheGroupOfTheDevice) {
  char name[] = "/tmp/qvm-device-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The file stands for a device of a group other than root (the superuser
  // gives it one): that group is named.
  if (::geteuid() == 0) {
    const group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "no group \"users\" to give the file";
    ASSERT_EQ(::chown(name, static_cast<uid_t>(-1), users->gr_gid), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(name, &st), 0);
  const group* owner = ::getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string hint = QvmPortPermissionHint(name, kDenied);
  EXPECT_NE(hint.find("group \"" + std::string(owner->gr_name) + "\""), std::string::npos) << hint;
  EXPECT_NE(hint.find(" " + std::string(owner->gr_name) + "\n"), std::string::npos) << hint;
  ::unlink(name);
}

// The text of a port that does not open: port, device, reason, and the way to
// get access when the system refused it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QvmPortOpenFailure.h"
#include "QvmUserName.h"

namespace {

// These texts are read at run time, so the expectations match this C library's wording for EACCES
// and ENOENT.
const std::string kDenied = std::strerror(EACCES);
const std::string kMissing = std::strerror(ENOENT);

}  // namespace

// If the reason already names the device, only the port is added. If the port is the device path,
// it appears once. Otherwise the device follows in parentheses, and an empty port reads "the
// port". None of these reasons is a permission denial, so each hint is empty.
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

// On a permission denial the hint follows the first line after a newline. It equals
// QvmPortPermissionHint given only the strerror text as the reason.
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

// NotByMode is chosen when the user owns the device, when everyone may read and write, or when the
// user's current groups grant read and write. NoGroup is chosen when the group lacks read and
// write, or when the group is root's. Otherwise the result is JoinGroup, or NewLogin when
// membership exists but not in this login.
TEST(PortOpenFailureTest, TheWayInFollowsOwnerGroupAndMode) {
  using W = TqvmPortAccess::TWay;
  struct Case {
    unsigned Mode;
    bool UserOwns, RootGroup, InGroupNow, InGroupLater;
    W Way;
    const char* What;
  } cases[] = {
      {0660, false, false, false, false, W::JoinGroup, "dialout's device, the user not in it"},
      {0660, false, false, false, true, W::NewLogin, "joined, not yet logged in again"},
      {0600, false, false, false, false, W::NoGroup, "no access for the group"},
      {0660, false, true, false, false, W::NoGroup, "root's group"},
      {0600, false, true, true, true, W::NoGroup, "root:root 0600, whatever the groups"},
      {0640, false, false, true, true, W::NoGroup, "the group may only read"},
      {0660, false, false, true, true, W::NotByMode, "in the group now: something else refuses"},
      {0600, true, true, false, false, W::NotByMode, "the user's own device"},
      {0666, false, true, false, false, W::NotByMode, "open to everyone"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QvmPortAccessWay(c.Mode, c.UserOwns, c.RootGroup, c.InGroupNow, c.InGroupLater), c.Way) << c.What;
}

TEST(PortOpenFailureTest, EachWayInBothLanguages) {
  using W = TqvmPortAccess::TWay;
  // Expected texts include the account name QvmUserName returns, as in the adduser command.
  const std::string user = QvmUserName();
  struct Case {
    TqvmPortAccess Access;
    std::vector<std::string> English, Russian;
  } cases[] = {
      {{W::JoinGroup, "/dev/ttyUSB0", "root", "dialout", 0660},
       {"/dev/ttyUSB0 may be used by the members of the group \"dialout\"", "  sudo adduser " + user + " dialout\n",
        "log out and log in again: the group counts only from a new login"},
       {"Устройством /dev/ttyUSB0 могут пользоваться члены группы \"dialout\"", "  sudo adduser " + user + " dialout\n",
        "выйдите из системы и войдите снова"}},
      {{W::NewLogin, "/dev/ttyUSB0", "root", "uucp", 0660},
       {user + " is a member of the group \"uucp\"", "not in this login: log out and log in again"},
       {user + " уже в группе \"uucp\"", "не в этом сеансе"}},
      {{W::NoGroup, "/dev/ttyUSB1", "root", "root", 0600},
       {"/dev/ttyUSB1 (owner root, group root, mode 0600) may be used by no group: joining one cannot help",
        "Ask the administrator", "udev rule",
        "  SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB1\", GROUP=\"dialout\", MODE=\"0660\"\n"},
       {"Устройство /dev/ttyUSB1 (владелец root, группа root, права 0600) не доступно ни одной группе",
        "вступление в группу не поможет", "администратора", "правилом udev",
        "  SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB1\", GROUP=\"dialout\", MODE=\"0660\"\n"}},
      // udev's name for a device in a folder of /dev is its path there.
      {{W::NoGroup, "/dev/pts/3", "root", "root", 0600},
       {"  SUBSYSTEM==\"tty\", KERNEL==\"pts/3\", GROUP=\"dialout\", MODE=\"0660\"\n"},
       {"  SUBSYSTEM==\"tty\", KERNEL==\"pts/3\", GROUP=\"dialout\", MODE=\"0660\"\n"}},
      {{W::NotByMode, "/dev/ttyS0", "root", "dialout", 0666},
       {"/dev/ttyS0 (owner root, group dialout, mode 0666) should let " + user + " in, yet the system refused",
        "Ask the administrator"},
       {"но система отказала", "Обратитесь к администратору"}},
  };
  // Each part must appear in its language's text, and the two texts must differ.
  for (const Case& c : cases) {
    const std::string english = QvmPortAccessText(c.Access, TqvmLanguage::English);
    const std::string russian = QvmPortAccessText(c.Access, TqvmLanguage::Russian);
    for (const std::string& part : c.English) EXPECT_NE(english.find(part), std::string::npos) << part << "\n" << english;
    for (const std::string& part : c.Russian) EXPECT_NE(russian.find(part), std::string::npos) << part << "\n" << russian;
    EXPECT_NE(english, russian);
  }
  // None of them tells a user to join a group that cannot help.
  EXPECT_EQ(QvmPortAccessText(cases[2].Access).find("adduser"), std::string::npos);
}

// The reason stays as given; only the surrounding words and the hint follow the language.
TEST(PortOpenFailureTest, TheFailureInTheWindowsWords) {
  EXPECT_EQ(QvmPortOpenFailureText("COM2", "/dev/ttyS1", "in use by another program", TqvmLanguage::Russian),
            "Не удалось открыть COM2 (/dev/ttyS1): in use by another program");
  EXPECT_EQ(QvmPortOpenFailureText("", "", "COM0: there is no port 0", TqvmLanguage::Russian),
            "Не удалось открыть порт: COM0: there is no port 0");
  const std::string denied =
      QvmPortOpenFailureText("COM1", "/no/such/ttyS0", "/no/such/ttyS0: " + kDenied, TqvmLanguage::Russian);
  EXPECT_EQ(denied, "Не удалось открыть COM1: /no/such/ttyS0: " + kDenied + "\n" +
                        QvmPortPermissionHint("/no/such/ttyS0", kDenied, TqvmLanguage::Russian));
  EXPECT_NE(denied.find("группы \"dialout\""), std::string::npos) << denied;
}

// mkstemp creates a file the user owns, chmod makes it 0600, and a symbolic link points to it.
TEST(PortOpenFailureTest, TheDeviceAsked) {
  char name[] = "/tmp/qvm-device-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(name, 0600), 0);
  const std::string link = std::string(name) + "-link";
  ASSERT_EQ(::symlink(name, link.c_str()), 0);
  // Through a link (as a port map entry is): the device itself is named, with
  // its owner, group and mode; the user owns it, so its mode is no obstacle.
  const TqvmPortAccess a = QvmPortAccess(link);
  EXPECT_EQ(a.Device, name);
  EXPECT_EQ(a.Owner, QvmUserName());
  EXPECT_EQ(a.Mode, 0600u);
  EXPECT_EQ(a.Way, TqvmPortAccess::TWay::NotByMode);
  struct stat st {};
  ASSERT_EQ(::stat(name, &st), 0);
  const group* owner = ::getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(a.Group, owner->gr_name);
  // Given a denial through the link, the hint is exactly the access text for the device it points
  // to.
  EXPECT_EQ(QvmPortPermissionHint(link, kDenied), QvmPortAccessText(a));
  ::unlink(link.c_str());
  ::unlink(name);
}

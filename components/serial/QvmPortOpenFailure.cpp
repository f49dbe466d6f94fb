/*
 * Builds the text shown when a serial port cannot be opened: the port, its device and the system's
 * reason, followed by advice when the reason is a permission denial. On systems other than
 * Windows, QvmPortAccess resolves the device and reads its owner, group and mode. QvmPortAccessWay
 * sorts these, with the user's group membership now and at the next login, into one of four ways.
 * QvmPortAccessText turns that way into English or Russian advice. On Windows no advice is added.
 */
#include "QvmPortOpenFailure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QvmUserName.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The group serial devices have on Debian, named when the device cannot be asked.
constexpr const char* kSerialGroup = "dialout";

#if !defined(_WIN32)
// getgrgid_r fails with a 4096-byte buffer too small for the entry, or for an unknown gid. Either
// way the numeric gid is returned as text, so the message still names the group.
std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr && found->gr_name != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// Falls back to the numeric uid exactly as GroupName does.
std::string OwnerName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

// Whether this login counts the user in group gid.
bool InThisLogin(gid_t gid) {
  // The effective group is checked first because getgroups need not list it. The first getgroups
  // call only asks for the count. The second call's result bounds the loop, in case the list
  // shrank meanwhile.
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// Whether the user database lists the user in group gid (counted from the next login).
bool InGroupDatabase(gid_t gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  // The user's primary group from the user database counts as well.
  if (pw.pw_gid == gid) return true;
  // getgrouplist returns -1 when 64 slots are too few and sets n to the count it needs. The vector
  // is then resized and the call is made once more.
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}
#endif

// Keeps the permission and special bits as four octal digits; for example, st_mode 020660 gives
// "0660".
std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

}  // namespace

// Worked example: with mode 0660, a user who is not the owner, the group dialout, not in it now
// but listed in the database, byGroup is true and InGroupNow is false, so the result is NewLogin.
// With mode 0600 on a root-owned device the result is NoGroup. A root group counts as no usable
// group, so joining it is never suggested.
TqvmPortAccess::TWay QvmPortAccessWay(unsigned Mode, bool UserOwns, bool RootGroup, bool InGroupNow,
                                      bool InGroupLater) {
  using W = TqvmPortAccess::TWay;
  constexpr unsigned kReadWrite = 06;
  const bool byOwner = UserOwns && ((Mode >> 6) & kReadWrite) == kReadWrite;
  const bool byGroup = !RootGroup && ((Mode >> 3) & kReadWrite) == kReadWrite;
  const bool byOthers = (Mode & kReadWrite) == kReadWrite;
  // NotByMode means the mode bits already admit the user, so the refusal must come from elsewhere.
  if (byOwner || byOthers || (byGroup && InGroupNow)) return W::NotByMode;
  if (!byGroup) return W::NoGroup;
  return InGroupLater ? W::NewLogin : W::JoinGroup;
}

TqvmPortAccess QvmPortAccess(const std::string& Device) {
  TqvmPortAccess a;
  a.Device = Device;
  a.Group = kSerialGroup;
#if !defined(_WIN32)
  std::error_code ec;
  // canonical follows links such as a port-map entry, so the stat and the message concern the real
  // device. When it or stat fails, the result keeps the given path, the group dialout and the
  // remaining fields as TqvmPortAccess initialises them.
  const std::filesystem::path device = std::filesystem::canonical(Device, ec);
  struct stat st {};
  if (ec || ::stat(device.c_str(), &st) != 0) return a;
  a.Device = device.string();
  a.Owner = OwnerName(st.st_uid);
  a.Group = GroupName(st.st_gid);
  a.Mode = st.st_mode & 07777u;
  a.Way = QvmPortAccessWay(a.Mode, st.st_uid == ::geteuid(), st.st_gid == 0, InThisLogin(st.st_gid),
                           InGroupDatabase(st.st_gid));
#endif
  return a;
}

std::string QvmPortAccessText(const TqvmPortAccess& a, TqvmLanguage l) {
  using W = TqvmPortAccess::TWay;
  const std::string user = QvmUserName();
  const std::string& dev = a.Device;
  const std::string group = "\"" + a.Group + "\"";
  // Stays empty when the owner is unknown, which leaves the NoGroup and NotByMode texts with empty
  // parentheses.
  const std::string owner = a.Owner.empty() ? std::string()
                                            : QvmSay(l, "owner " + a.Owner + ", group " + a.Group + ", mode ",
                                                     "владелец " + a.Owner + ", группа " + a.Group + ", права ") +
                                                  ModeText(a.Mode);
  switch (a.Way) {
    case W::JoinGroup:
      return QvmSay(l, dev + " may be used by the members of the group " + group + ". To join it:\n",
                    "Устройством " + dev + " могут пользоваться члены группы " + group + ". Чтобы вступить в неё:\n") +
             "  sudo adduser " + user + " " + a.Group + "\n" +
             QvmSay(l, "then log out and log in again: the group counts only from a new login.",
                    "затем выйдите из системы и войдите снова: группа действует только с нового входа.");
    case W::NewLogin:
      return QvmSay(l,
                    user + " is a member of the group " + group + ", which may use " + dev +
                        ", but not in this login: log out and log in again (the group counts only from a new login).",
                    user + " уже в группе " + group + ", которой разрешено пользоваться " + dev +
                        ", но не в этом сеансе: выйдите из системы и войдите снова (группа действует только с нового "
                        "входа).");
    case W::NoGroup: {
      // udev names a device by its path under /dev ("ttyUSB0", "pts/1").
      const std::filesystem::path under = std::filesystem::path(dev).lexically_relative("/dev");
      const std::string kernelName = under.empty() || *under.begin() == ".."
                                         ? std::filesystem::path(dev).filename().string()
                                         : under.generic_string();
      return QvmSay(l,
                    dev + " (" + owner + ") may be used by no group: joining one cannot help. Ask the "
                        "administrator for access, or give the device a group with a udev rule, e.g. a file "
                        "/etc/udev/rules.d/60-serial.rules with the line\n",
                    "Устройство " + dev + " (" + owner + ") не доступно ни одной группе: вступление в группу не "
                        "поможет. Попросите доступ у администратора или дайте устройству группу правилом udev, "
                        "например файлом /etc/udev/rules.d/60-serial.rules со строкой\n") +
             "  SUBSYSTEM==\"tty\", KERNEL==\"" + kernelName + "\", GROUP=\"" + kSerialGroup + "\", MODE=\"0660\"\n" +
             QvmSay(l, "then plug the device in again (or run sudo udevadm trigger) and join the group " +
                           std::string(kSerialGroup) + ".",
                    "затем подключите устройство заново (или выполните sudo udevadm trigger) и вступите в группу " +
                        std::string(kSerialGroup) + ".");
    }
    case W::NotByMode:
      return QvmSay(l,
                    dev + " (" + owner + ") should let " + user + " in, yet the system refused: an access control "
                        "list or a security policy may keep it closed. Ask the administrator.",
                    "Права устройства " + dev + " (" + owner + ") допускают " + user + ", но система отказала: "
                        "доступ может закрывать список ACL или политика безопасности. Обратитесь к администратору.");
  }
  // Reached only for a Way value that no case above handles.
  return std::string();
}

std::string QvmPortPermissionHint(const std::string& Device, const std::string& Reason, TqvmLanguage Language) {
#if defined(_WIN32)
  (void)Device;
  (void)Reason;
  (void)Language;
  return std::string();
#else
  // A permission denial is recognised by the strerror text for EACCES appearing in Reason. A
  // reason formatted any other way gets no hint.
  if (Reason.find(std::strerror(EACCES)) == std::string::npos) return std::string();
  return QvmPortAccessText(QvmPortAccess(Device), Language);
#endif
}

std::string QvmPortOpenFailureText(const std::string& Port, const std::string& Device, const std::string& Reason,
                                   TqvmLanguage Language) {
  std::string text = QvmSay(Language, "cannot open ", "Не удалось открыть ");
  // A reason that starts with the device already names it. For example, "COM3" with "/dev/ttyUSB0:
  // Permission denied" gives "cannot open COM3: /dev/ttyUSB0: Permission denied". Otherwise the
  // text is "cannot open COM3 (/dev/ttyUSB0): reason".
  if (!Device.empty() && Reason.rfind(Device, 0) == 0) {
    if (!Port.empty() && Device != Port) text += Port + ": ";
    text += Reason;
  } else {
    text += Port.empty() ? QvmSay(Language, "the port", "порт") : Port;
    if (!Device.empty() && Device != Port) text += " (" + Device + ")";
    text += ": " + Reason;
  }
  if (const std::string hint = QvmPortPermissionHint(Device, Reason, Language); !hint.empty()) text += "\n" + hint;
  return text;
}

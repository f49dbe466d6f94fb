#include "QvmPortOpenFailure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)
// The group that may use the device: its owner group when that is not root
// (the link in the port map and /dev/serial/by-id are followed), else dialout.
std::string DeviceGroup(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) == 0 && st.st_gid != 0) {
    struct group gr {};
    struct group* found = nullptr;
    char buf[4096];
    if (::getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr && found->gr_name != nullptr)
      return found->gr_name;
  }
  return "dialout";
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  const char* user = std::getenv("USER");
  return user != nullptr && user[0] != '\0' ? user : "$USER";
}
#endif

}  // namespace

std::string QvmPortPermissionHint(const std::string& Device, const std::string& Reason) {
#if defined(_WIN32)
  (void)Device;
  (void)Reason;
  return std::string();
#else
  if (Reason.find(std::strerror(EACCES)) == std::string::npos) return std::string();
  const std::string group = DeviceGroup(Device);
  return "Serial devices may be used by the members of the group \"" + group +
         "\". To join it:\n"
         "  sudo adduser " + UserName() + " " + group + "\n"
         "then log out and log in again: the group counts only from a new login.";
#endif
}

std::string QvmPortOpenFailureText(const std::string& Port, const std::string& Device, const std::string& Reason) {
  std::string text = "cannot open ";
  if (!Device.empty() && Reason.rfind(Device, 0) == 0) {
    if (!Port.empty() && Device != Port) text += Port + ": ";
    text += Reason;
  } else {
    text += Port.empty() ? std::string("the port") : Port;
    if (!Device.empty() && Device != Port) text += " (" + Device + ")";
    text += ": " + Reason;
  }
  if (const std::string hint = QvmPortPermissionHint(Device, Reason); !hint.empty()) text += "\n" + hint;
  return text;
}

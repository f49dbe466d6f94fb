/*
 * Reads the effective user's entry with the reentrant getpwuid_r into a local 4096-byte buffer,
 * falling back to $USER and then to the numeric id. On Windows it uses %USERNAME%, or else the
 * literal text "%USERNAME%".
 */
#include "QvmUserName.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

std::string QvmUserName() {
#if defined(_WIN32)
  const char* user = std::getenv("USERNAME");
  return user != nullptr && user[0] != '\0' ? user : "%USERNAME%";
#else
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  const char* user = std::getenv("USER");
  return user != nullptr && user[0] != '\0' ? user : std::to_string(::geteuid());
#endif
}

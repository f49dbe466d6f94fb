#include "RuntimeFolder.h"

#include "QvmUserName.h"

#if !defined(_WIN32)
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)
// A folder of this user's that no one else may enter.
bool OwnPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}
#endif

}  // namespace

void PrepareRuntimeFolder() {
#if !defined(_WIN32)
  if (const char* set = ::getenv("XDG_RUNTIME_DIR"); set != nullptr && OwnPrivateFolder(set)) return;
  const char* tmp = ::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/runtime-" + QvmUserName();
  // Made private; one that exists must be this user's (its mode is put right, as Qt would).
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
#endif
}

// The runtime folder the window gives Qt: the user's own, private one, or the
// fallback under the temporary folder, never one of someone else's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RuntimeFolder.h"
#include "TempDir.h"

namespace {

// XDG_RUNTIME_DIR and TMPDIR as a test sets them, the old values back afterwards.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  // Both variables are saved before any test changes them, with nullopt for one that was unset.
  // TMPDIR then points at the test's own folder, so the fallback folder is made there.
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = ::getenv(name);
      FSaved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ASSERT_TRUE(FTemp.Ok());
    ::setenv("TMPDIR", FTemp.Path().c_str(), 1);
  }
  void TearDown() override {
    // An originally unset variable is removed, not set to an empty string. An empty value is a
    // separate case that the function treats as "no folder".
    for (const auto& [name, value] : FSaved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  static std::string Runtime() {
    const char* value = ::getenv("XDG_RUNTIME_DIR");
    return value != nullptr ? value : "";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // Only the permission bits are compared. A failed stat gives 0, so a missing folder never
    // passes as 0700.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The fallback folder's name without the user's name.
  std::string FallbackPrefix() const { return FTemp.Path() + "/runtime-"; }

  TTempDir FTemp{"qvm-runtime"};
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace

TEST_F(RuntimeFolderTest, NoneSetGetsAPrivateFolderOfTheUsersOwn) {
  ::unsetenv("XDG_RUNTIME_DIR");
  PrepareRuntimeFolder();
  const std::string folder = Runtime();
  // The prefix check means the fallback was made under TMPDIR with the "runtime-" name, whatever
  // user name follows.
  EXPECT_EQ(folder.rfind(FallbackPrefix(), 0), 0u) << folder;
  EXPECT_EQ(Mode(folder), 0700u) << folder;
  // A second start finds it and keeps it.
  ::unsetenv("XDG_RUNTIME_DIR");
  PrepareRuntimeFolder();
  EXPECT_EQ(Runtime(), folder);
}

TEST_F(RuntimeFolderTest, APrivateFolderOfTheUsersIsKept) {
  const std::string own = FTemp.File("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
  PrepareRuntimeFolder();
  EXPECT_EQ(Runtime(), own);
}

TEST_F(RuntimeFolderTest, AFolderOthersMayEnterOrNoFolderIsReplaced) {
  const std::string open = FTemp.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  // The three given values are a folder with mode 0755, a path that does not exist, and an empty
  // string. Each must send XDG_RUNTIME_DIR to the fallback.
  for (const std::string& given : {open, FTemp.File("missing"), std::string()}) {
    ::setenv("XDG_RUNTIME_DIR", given.c_str(), 1);
    PrepareRuntimeFolder();
    EXPECT_EQ(Runtime().rfind(FallbackPrefix(), 0), 0u) << given << " -> " << Runtime();
  }
  // Replacing the variable must not change the mode of the folder it named.
  EXPECT_EQ(Mode(open), 0755u) << "the caller's folder is left as it was";
}

TEST_F(RuntimeFolderTest, TheUsersFallbackWithAnotherModeIsMadePrivate) {
  ::unsetenv("XDG_RUNTIME_DIR");
  PrepareRuntimeFolder();
  const std::string folder = Runtime();
  // The fallback is loosened to 0755, so the next run must tighten it back to 0700 and keep the
  // same path.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
  PrepareRuntimeFolder();
  EXPECT_EQ(Runtime(), folder);
  EXPECT_EQ(Mode(folder), 0700u);
}

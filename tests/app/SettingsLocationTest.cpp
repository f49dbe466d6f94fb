// Where the window keeps its settings: beside a portable copy, in the user's
// configuration folder for an installed program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "SettingsLocation.h"

// Each test gets a fresh temporary folder with a bin subfolder for the executable. XDG_CONFIG_HOME
// points at cfg inside it, so the user file is cfg/modbus-test/modbus-test.ini.
class SettingsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    ASSERT_TRUE(QDir(Dir.path()).mkpath(QStringLiteral("bin")));
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(Dir.filePath(QStringLiteral("cfg"))).constData(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  QString Bin() const { return Dir.filePath(QStringLiteral("bin")); }
  QString Exe() const { return Dir.filePath(QStringLiteral("bin/modbus-test")); }
  QString Beside() const { return Dir.filePath(QStringLiteral("bin/modbus-test.ini")); }
  QString User() const { return Dir.filePath(QStringLiteral("cfg/modbus-test/modbus-test.ini")); }
  // An empty file is made. The test cases expect its mere presence to select the path beside the
  // executable.
  void PutBeside() const {
    QFile f(Beside());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  QTemporaryDir Dir;
};

TEST_F(SettingsLocationTest, BesideThePortableCopyElseInTheUserFolder) {
  // A path beside the executable is expected when the file already exists there, or when the
  // folder is writable and is not the install folder. Otherwise the user folder is expected.
  struct Case {
    const char* What;
    bool FileBeside;
    bool FolderWritable;
    bool InstalledHere;  // the folder is the one the build installs into
    bool ExpectBeside;
  } cases[] = {
      {"portable copy in a writable folder", false, true, false, true},
      {"portable copy with its file, folder read-only", true, false, false, true},
      {"installed, read-only folder, no file", false, false, false, false},
      {"install folder even when writable (an administrator's run)", false, true, true, false},
      {"install folder with a file put there on purpose", true, true, true, true},
      {"install folder read-only with a file", true, false, true, true},
  };
  // The file is removed at the start of each case, so one case's file does not carry into the
  // next.
  for (const Case& c : cases) {
    QFile::remove(Beside());
    if (c.FileBeside) PutBeside();
    // When InstalledHere is false, the install folder given differs from the executable's folder.
    const QString installed = c.InstalledHere ? Bin() : QStringLiteral("/usr/bin");
    // The predicate replaces the real writability check. It must be asked about the executable's
    // folder, compared canonically so links in the temporary path do not matter.
    const QString path = SettingsFilePath(Exe(), installed, [&](const QString& folder) {
      EXPECT_EQ(QDir(folder).canonicalPath(), QDir(Bin()).canonicalPath());
      return c.FolderWritable;
    });
    EXPECT_EQ(path, c.ExpectBeside ? Beside() : User()) << c.What;
  }
  // Nothing is made by the choice itself.
  EXPECT_FALSE(QDir(Dir.filePath(QStringLiteral("cfg"))).exists());
}

TEST_F(SettingsLocationTest, TheExtensionOfTheExecutableIsReplaced) {
  // The ".exe" extension is swapped for ".ini". The install folder is empty and the predicate
  // always answers writable.
  const QString path = SettingsFilePath(Dir.filePath(QStringLiteral("bin/modbus-test.exe")), QString(),
                                        [](const QString&) { return true; });
  EXPECT_EQ(path, Beside());
}

TEST_F(SettingsLocationTest, TheSystemsAnswerForAFolderTheUserCannotWrite) {
  // Without a predicate the folder's real permissions decide.
  EXPECT_EQ(SettingsFilePath(Exe()), Beside());
  // The superuser can write past mode 0555, so the read-only case cannot be shown.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  ASSERT_EQ(::chmod(QFile::encodeName(Bin()).constData(), 0555), 0);
  // EXPECT rather than ASSERT keeps the test running to the next line, so the folder's mode is
  // restored even on failure.
  EXPECT_EQ(SettingsFilePath(Exe()), User());
  ASSERT_EQ(::chmod(QFile::encodeName(Bin()).constData(), 0755), 0);
}

TEST_F(SettingsLocationTest, UserFileFollowsXdgConfigHome) {
  EXPECT_EQ(UserSettingsFilePath(), User());
  ::setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  ::setenv("HOME", QFile::encodeName(Dir.path()).constData(), 1);
  EXPECT_EQ(UserSettingsFilePath(), Dir.filePath(QStringLiteral(".config/modbus-test/modbus-test.ini")));
}

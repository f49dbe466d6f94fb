// The settings file: reading integers and Booleans with defaults, writing one
// key at once while every other line stays as it was, and clear failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "IniFile.h"
#include "TempDir.h"

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Tmp.Ok()); }

  void Put(const std::string& text) { std::ofstream(Path, std::ios::binary) << text; }
  std::string Get() const {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TTempDir Tmp{"qvm-ini"};
  const std::string Dir = Tmp.Path();
  const std::string Path = Tmp.File("modbus-test.ini");
};

TEST_F(IniFileTest, IntegerValuesAndDefaults) {
  struct Case {
    const char* Value;  // text after "Port=", or nullptr: no such key
    int Expected;
  } cases[] = {
      {nullptr, 1},  {"7", 7},          {" 12 ", 12},       {"-3", -3},  {"+4", 4},
      {"$1F", 31},   {"0x10", 16},      {"abc", 1},         {"", 1},     {"7x", 1},
      {"1.5", 1},    {"99999999999", 1}, {"\"9\"", 9},      {"--1", 1},  {"$FFFFFFFF", -1},
      // one sign, in front of the whole number: anything else is no number
      {"+-0", 1},    {"--0", 1},        {"$-0", 1},         {"0x-0", 1}, {"-+3", 1},
      {"-$1F", -31}, {"-0x10", -16},    {"010", 10},        {"0x", 1},   {"$", 1},
      {"-2147483648", -2147483648},     {"2147483648", 1},  {"4294967295", 1},
      {"-$FFFFFFFF", 1},                {"$100000000", 1},  {"0xFFFFFFFF", -1},
  };
  for (const Case& c : cases) {
    Put(c.Value ? std::string("[Signature]\nPort=") + c.Value + "\n" : std::string("[Signature]\nBaud=2\n"));
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), c.Expected) << (c.Value ? c.Value : "(missing)");
  }
}

TEST_F(IniFileTest, SectionsKeysCaseAndComments) {
  Put("; settings\r\n[Other]\r\nPort=5\r\n\r\n[ signature ]\r\n;Port=9\r\n  PORT = 3\r\nExtInfo=1\r\n");
  TIniFile ini(Path);
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), 3);
  EXPECT_EQ(ini.ReadInteger("Other", "Port", 1), 5);
  EXPECT_EQ(ini.ReadInteger("Missing", "Port", 42), 42);
  EXPECT_TRUE(ini.ReadBool("Signature", "ExtInfo", false));
  EXPECT_FALSE(ini.ReadBool("Signature", "NoSuchKey", false));
  EXPECT_TRUE(ini.ReadBool("Signature", "NoSuchKey", true));
}

// Quotes that match stand for the text inside them; any other value keeps
// every character, an unmatched quote included.
TEST_F(IniFileTest, QuotedValues) {
  const struct {
    const char* Value;
    const char* Read;
  } cases[] = {
      {"\"95\"", "95"}, {"'95'", "95"},   {"\"\"", ""},     {"'9\"", "'9\""}, {"\"9'", "\"9'"},
      {"\"95", "\"95"}, {"95\"", "95\""}, {"'", "'"},       {"\"", "\""},   {"a\"b\"", "a\"b\""},
  };
  for (const auto& c : cases) {
    Put(std::string("[Signature]\nPort=") + c.Value + "\n");
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadString("Signature", "Port").value_or("(none)"), c.Read) << c.Value;
  }
  // A number in matching quotes is the number; with one quote it is none.
  Put("[Signature]\nPort=\"95\nBaud='2'\n");
  TIniFile ini(Path);
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), 1);
  EXPECT_EQ(ini.ReadInteger("Signature", "Baud", 0), 2);
}

// A line's key ends at its first '=': the rest, further '=' included, is the
// value, and the first line of a key counts.
TEST_F(IniFileTest, KeyEndsAtTheFirstEqualsSign) {
  Put("[Signature]\nPort=1=2\nPort=5\nNetAddr = a=b = c\n");
  TIniFile ini(Path);
  EXPECT_EQ(ini.ReadString("Signature", "Port").value_or("(none)"), "1=2");
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 42), 42);  // "1=2" is no number
  EXPECT_EQ(ini.ReadString("Signature", "NetAddr").value_or("(none)"), "a=b = c");
  EXPECT_FALSE(ini.ReadString("Signature", "Port=1"));
  // A write replaces that first line.
  ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 7)) << ini.LastError();
  EXPECT_EQ(Get(), "[Signature]\nPort=7\nPort=5\nNetAddr = a=b = c\n");
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 42), 7);
}

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsCreatedByTheFirstWrite) {
  TIniFile ini(Path);
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), 1);
  EXPECT_FALSE(fs::exists(Path));
  ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 7)) << ini.LastError();
  EXPECT_EQ(Get(), "[Signature]\nPort=7\n");
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), 7);
}

TEST_F(IniFileTest, WriteChangesOneKeyAndKeepsTheRest) {
  struct Case {
    const char* Before;
    const char* After;
  } cases[] = {
      // the key is replaced where it stands
      {"[Signature]\nBaud=1\nPort=3\nNetAddr=5\n", "[Signature]\nBaud=1\nPort=7\nNetAddr=5\n"},
      // added after the section's last entry, before the blank line and the next section
      {"[Signature]\nBaud=1\n\n[Other]\nPort=2\n", "[Signature]\nBaud=1\nPort=7\n\n[Other]\nPort=2\n"},
      // a new section at the end
      {"; mine\n[Other]\nX=1\n", "; mine\n[Other]\nX=1\n\n[Signature]\nPort=7\n"},
      // Windows line ends stay, a missing last line end stays missing
      {"[Signature]\r\nPort=1\r\nBaud=2", "[Signature]\r\nPort=7\r\nBaud=2"},
      // a commented-out key is not the key
      {"[Signature]\n;Port=1\n", "[Signature]\n;Port=1\nPort=7\n"},
  };
  for (const Case& c : cases) {
    Put(c.Before);
    TIniFile ini(Path);
    ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 7)) << ini.LastError();
    EXPECT_EQ(Get(), c.After) << c.Before;
  }
}

// The window gives the name in UTF-8: a folder with a Russian name (a user's
// folder on a Russian Windows) works as any other.
TEST_F(IniFileTest, NameIsUtf8) {
  const std::string folder = "Настройки";
  const fs::path folderPath = fs::path(Dir) / fs::path(std::u8string(folder.begin(), folder.end()));
  ASSERT_TRUE(fs::create_directory(folderPath));
  TIniFile ini(Dir + "/" + folder + "/modbus-test.ini");
  ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 7)) << ini.LastError();
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 0), 7);
  EXPECT_TRUE(fs::exists(folderPath / "modbus-test.ini"));
}

#ifndef _WIN32
TEST_F(IniFileTest, WriteFollowsALinkAndKeepsThePermissions) {
  const std::string real = Dir + "/real.ini";
  std::ofstream(real) << "[Signature]\nPort=1\n";
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, Path);
  TIniFile ini(Path);
  ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 2)) << ini.LastError();
  EXPECT_TRUE(fs::is_symlink(Path));
  EXPECT_EQ(ini.ReadInteger("Signature", "Port", 0), 2);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

TEST_F(IniFileTest, WriteFailuresNameTheReasonAndLeaveNoTrace) {
  {
    TIniFile ini(Dir + "/no/such/folder/modbus-test.ini");
    EXPECT_FALSE(ini.WriteInteger("Signature", "Port", 2));
#ifdef _WIN32
    EXPECT_FALSE(ini.LastError().empty());  // the system's text, in its language
#else
    EXPECT_EQ(ini.LastError(), "No such file or directory");
#endif
  }
  {
    fs::create_directory(Path);  // a folder where the file should be
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadInteger("Signature", "Port", 1), 1);
    EXPECT_FALSE(ini.WriteInteger("Signature", "Port", 2));
    EXPECT_EQ(ini.LastError(), "Is a directory");
    fs::remove(Path);
  }
#ifndef _WIN32
  if (::geteuid() != 0) {  // permissions do not stop the superuser
    ::chmod(Dir.c_str(), 0500);
    TIniFile ini(Path);
    EXPECT_FALSE(ini.WriteInteger("Signature", "Port", 2));
    EXPECT_EQ(ini.LastError(), "Permission denied");
    ::chmod(Dir.c_str(), 0700);
  }
#endif
  // A good write afterwards clears the reason; no temporary files were left.
  TIniFile ini(Path);
  ASSERT_TRUE(ini.WriteInteger("Signature", "Port", 2));
  EXPECT_TRUE(ini.LastError().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
}

// modbus-test-cli ports: the devices and the port map listed, entries made
// and removed, and a mapped port used by the next command; run as the built
// program against a port map of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CliParse.h"
#include "CliUsageCheck.h"
#include "PtyPair.h"
#include "SimLine.h"
#include "TempPortMap.h"

namespace {

namespace fs = std::filesystem;

// Comes from the build as the QVM_CLI_PATH macro; every Cli call and the help test start this
// program as a separate process.
const char* const kCli = QVM_CLI_PATH;

// Each test gets its own TTempPortMap, and Entry and Target look only inside it, so maps made by
// one test are not seen by the next.
class PortsCommand : public ::testing::Test {
 protected:
  // Puts the program path in front of the arguments and runs the child with LC_ALL set to C.UTF-8
  // whatever the caller's locale, because the printed texts are compared exactly.
  TRunResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return RunProgram(args, {{"LC_ALL", "C.UTF-8"}});
  }
  // The path of a port's entry in the map folder, for example Entry(3) is Ports.Ports() followed
  // by "/COM3".
  std::string Entry(int com) const { return Ports.Ports() + "/COM" + std::to_string(com); }
  // Uses the error_code overload of read_symlink, so a missing entry or one that is not a link
  // gives an empty string rather than an exception.
  std::string Target(int com) const {
    std::error_code ec;
    return fs::read_symlink(Entry(com), ec).string();
  }

  TTempPortMap Ports;
};

// rfind(text, 0) == 0 is used as a starts-with test: the device list must open the output, and an
// empty map is shown as "no entries".
TEST_F(PortsCommand, ListsTheDevicesAndTheMap) {
  TRunResult r = Cli({"ports"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("Serial devices:\n", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\nPort map (" + Ports.Ports() + "):\n  no entries\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Without an entry COMn is /dev/ttyS<n-1>"), std::string::npos) << r.Out;

  // COM3 points at a live pseudo-terminal and COM12 at a path that does not exist, so one listing
  // shows both a present entry and an absent one.
  TPtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(Ports.Map(3, pty.SlavePath));
  ASSERT_TRUE(Ports.Map(12, "/dev/ttyUSB77"));
  r = Cli({"ports"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The port names are padded to seven characters: "COM3" takes three spaces and "COM12" takes
  // two, so the device paths line up in one column.
  EXPECT_NE(r.Out.find("\n  COM3   " + pty.SlavePath + "\n  COM12  /dev/ttyUSB77 (not present)\n"),
            std::string::npos)
      << r.Out;

  // In the JSON form an absent target gives an empty "device" and "present" false, while "target"
  // still holds the link's text, and both entries report the line as "8N1".
  r = Cli({"--json", "ports"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("{\"devices\":[", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\"map_folder\":\"" + Ports.Ports() + "\""), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("{\"port\":\"COM3\",\"entry\":\"" + Entry(3) + "\",\"target\":\"" + pty.SlavePath +
                       "\",\"device\":\"" + pty.SlavePath + "\",\"present\":true,\"line\":\"8N1\"}"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("{\"port\":\"COM12\",\"entry\":\"" + Entry(12) +
                       "\",\"target\":\"/dev/ttyUSB77\",\"device\":\"\",\"present\":false,\"line\":\"8N1\"}"),
            std::string::npos)
      << r.Out;
}

TEST_F(PortsCommand, MapAndUnmap) {
  TPtyPair first, second;
  ASSERT_TRUE(first.Ok() && second.Ok());
  // A user who never ran the tools: the map's folder is made.
  fs::remove_all(Ports.Dir() + "/modbus-test");

  TRunResult r = Cli({"ports", "map", "com3", first.SlavePath});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "COM3 -> " + first.SlavePath + "\n");
  EXPECT_EQ(Target(3), first.SlavePath);

  // Another device for the same port: the entry is replaced and the old one named.
  r = Cli({"ports", "map", "COM3", second.SlavePath});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // When a port is mapped a second time, the new target replaces the old one and a second line
  // names the old target.
  EXPECT_EQ(r.Out, "COM3 -> " + second.SlavePath + "\nIt was " + first.SlavePath + ".\n");
  EXPECT_EQ(Target(3), second.SlavePath);

  // A bare name is a device in /dev.
  r = Cli({"--json", "ports", "map", "COM5", "tty"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // "previous" is empty when the port had no entry before, and the bare name "tty" becomes
  // /dev/tty both in the link and in the report.
  EXPECT_EQ(r.Out, "{\"port\":\"COM5\",\"entry\":\"" + Entry(5) +
                       "\",\"target\":\"/dev/tty\",\"device\":\"/dev/tty\",\"previous\":\"\",\"line\":\"8N1\"}\n");
  EXPECT_EQ(Target(5), "/dev/tty");

  // After unmap, COMn falls back to /dev/ttyS<n-1>: COM3 is /dev/ttyS2 here, and COM5 is
  // /dev/ttyS4 below.
  r = Cli({"ports", "unmap", "COM3"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "COM3: entry removed (it pointed to " + second.SlavePath + "); COM3 is /dev/ttyS2 again\n");
  // symlink_status looks at the entry itself and not at its target, so this proves the link is
  // gone even when its target still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Entry(3))));
  // Removing an entry that is not there still exits with 0 and only says which default device
  // applies.
  r = Cli({"ports", "unmap", "COM3"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "COM3 had no entry; it is /dev/ttyS2\n");
  r = Cli({"--json", "ports", "unmap", "COM5"});
  EXPECT_EQ(r.Out, "{\"port\":\"COM5\",\"removed\":true,\"previous\":\"/dev/tty\",\"device\":\"/dev/ttyS4\"}\n");
}

TEST_F(PortsCommand, MapRefusesWhatIsNoDeviceAndSaysWhy) {
  const std::string plain = Ports.File("plain");
  // A regular file is needed for the "is not a device" case.
  std::ofstream(plain) << "x";
  TPtyPair pty;
  ASSERT_TRUE(pty.Ok());
  // A folder where the COM7 entry should be makes both map and unmap fail on the entry itself,
  // which gives exit 73 instead of the 66 given for a refused device.
  fs::create_directories(Entry(7));  // a folder in the entry's place
  // Exit is the expected status and ErrHas is a substring that stderr must contain. The two
  // /dev/null rows check two parts of the same message.
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string ErrHas;
  } cases[] = {
      {{"ports", "map", "COM4", "/nonexistent/ttyUSB0"}, 66, "/nonexistent/ttyUSB0: No such file or directory"},
      {{"ports", "map", "COM4", "ttyNOSUCH9"}, 66, "/dev/ttyNOSUCH9: No such file or directory"},
      {{"ports", "map", "COM4", plain}, 66, plain + " is not a device"},
      // A device, but no terminal: nothing could talk to an instrument there.
      {{"ports", "map", "COM4", "/dev/null"}, 66, "/dev/null is a device"},
      {{"ports", "map", "COM4", "/dev/null"}, 66, "not a terminal device"},
      {{"ports", "map", "COM4", "/dev/zero"}, 66, "not a terminal device"},
      {{"ports", "map", "COM4", "/dev"}, 66, "/dev is a folder, not a terminal device"},
      {{"ports", "map", "COM7", pty.SlavePath}, 73, Entry(7) + ": Is a directory"},
      {{"ports", "unmap", "COM7"}, 73, Entry(7) + ": Is a directory"},
  };
  // Every refusal leaves stdout empty and puts the prefix "modbus-test-cli: ports <action>: " on
  // stderr before the reason.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.back());
    const TRunResult r = Cli(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("modbus-test-cli: ports " + c.Args[1] + ": "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.ErrHas), std::string::npos) << r.Err;
  }
  // This check comes before the URL loop, because the URL maps below do create a COM4 entry. The
  // COM7 folder must also survive both failed attempts.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Entry(4))));
  EXPECT_TRUE(fs::is_directory(Entry(7)));
  // Network lines are no devices, and are taken.
  for (const std::string url : {"tcp://127.0.0.1:4001", "rfc2217://127.0.0.1:4002", "modbus-tcp://127.0.0.1:502"}) {
    // Network URLs skip the device checks and are mapped with exit 0.
    const TRunResult r = Cli({"ports", "map", "COM4", url});
    EXPECT_EQ(r.Exit, 0) << url << ": " << r.Err;
  }
}

// This runs two processes one after the other: the first maps COM6 to the simulator's terminal,
// and the second resolves --port COM6 through that entry and gets the TDAL2 identification back.
TEST_F(PortsCommand, AMappedPortServesTheNextCommand) {
  TSimLine sim;
  ASSERT_TRUE(sim.AddDevice(1, "tdal2"));
  sim.Freeze(true);
  ASSERT_TRUE(sim.Start()) << sim.LastError();
  TRunResult r = Cli({"ports", "map", "COM6", sim.SlavePath()});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  r = Cli({"--port", "COM6", "--packet-timeout", "300", "id"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // The output must start with "OK" and then the ID line; what follows the type name is not
  // checked.
  EXPECT_EQ(r.Out.rfind("OK\nID = TDAL2 ", 0), 0u) << r.Out;
  sim.Stop();
}

TEST(PortsArgs, HelpNamesThePortCommandsAndTheirStatuses) {
  // The help must list the three port commands and a status table in which 66 belongs to map and
  // 73 to both map and unmap.
  const TRunResult r = RunProgram({kCli, "--help"});
  EXPECT_EQ(r.Exit, 0);
  for (const char* text : {"\n  ports  ", "\n  ports map COMn DEVICE|URL  ", "\n  ports unmap COMn  ", "by-id",
                           "\n  66  ports map", "\n  73  ports map, ports unmap"})
    EXPECT_NE(r.Out.find(text), std::string::npos) << text;
}

// ParseCliArgs is called directly, with no process and no port map, so these cases show what the
// parser alone accepts and refuses.
TEST(PortsArgs, ParsedBeforeAnythingIsTouched) {
  TCliArgs a = ParseCliArgs({"ports"}, ".");
  EXPECT_EQ(a.Command, TCliCommand::Ports);
  EXPECT_EQ(a.Ports.Action, TPortsAction::List);
  a = ParseCliArgs({"ports", "map", "com3", "/dev/ttyUSB0"}, ".");
  EXPECT_EQ(a.Ports.Action, TPortsAction::Map);
  // The port number is read without regard to case, so "com3" gives 3.
  EXPECT_EQ(a.Ports.ComPort, 3);
  EXPECT_EQ(a.Ports.Device, "/dev/ttyUSB0");
  EXPECT_EQ(a.CommandText, "ports map");
  a = ParseCliArgs({"--json", "ports", "unmap", "COM255"}, ".");
  EXPECT_EQ(a.Ports.Action, TPortsAction::Unmap);
  // 255 is the highest port number accepted; COM0 and COM256 are refused below with the range
  // 1..255.
  EXPECT_EQ(a.Ports.ComPort, 255);
  EXPECT_TRUE(a.Json);

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"ports", "map", "COM3"}, "missing arguments; usage: ports map COMn DEVICE"},
      {{"ports", "map", "COM3", "a", "b"}, "too many arguments"},
      {{"ports", "map", "ttyUSB0", "COM3"}, "'ttyUSB0' is not COMn"},
      {{"ports", "map", "COM3", ""}, "empty device name"},
      {{"ports", "unmap", "COM0"}, "ports unmap COMn: 0 is out of range (1..255)"},
      {{"ports", "unmap", "COM256"}, "out of range (1..255)"},
      {{"ports", "unmap"}, "missing arguments; usage: ports unmap COMn"},
      {{"ports", "list"}, "ports: unknown action 'list'"},
  };
  // Each pair is an argument list and a piece of the reason that ExpectUsageError must find.
  for (const auto& [args, why] : bad) ExpectUsageError(args, why);
}

}  // namespace

/*
 * Builds the --help text as one string: the command list as hand-aligned raw strings, with ranges,
 * defaults and counts pasted in from the constants and default-constructed settings they describe,
 * so the text follows the code when those change. CliHelp appends, in order, the commands, the
 * writing commands from CliWritingCommands, the options from CliOptionsHelp, the notes on numbers
 * and the exit statuses from kCliExitTable. Generated pieces go through CliHelpWrap so that their
 * further lines line up with the hand-written text, at column 30 for commands and column 6 for
 * exit statuses.
 */
#include "CliHelp.h"

#include "CliArgs.h"
#include "CliCommands.h"
#include "CliExitCodes.h"
#include "CliOptions.h"
#include "CliWords.h"
#include "IntegratorTable.h"
#include "QvmText.h"
#include "qvmModbusFrame.h"
#include "qvmZetProtocol.h"

namespace {

// The range of the correction field at position i, as the help writes it: -0.1..0.1.
std::string CorrectionRange(std::size_t i) {
  // Both limits are narrowed to float and printed by QvmText::SingleText, then joined by "..".
  return QvmText::SingleText(static_cast<float>(CorrectionMin(i))) + ".." +
         QvmText::SingleText(static_cast<float>(CorrectionMax(i)));
}

// Comma-joined speeds, e.g. {9600, 19200} gives "9600, 19200"; an empty list gives an empty
// string, since the separator is added only after the first item.
std::string BaudList(const std::vector<std::uint32_t>& bauds) {
  std::string s;
  for (const std::uint32_t b : bauds) s += (s.empty() ? "" : ", ") + std::to_string(b);
  return s;
}

// "  64  bad usage", the meaning's further lines under its start.
std::string ExitTable() {
  // Exit statuses are listed in the order of kCliExitTable, so the help always matches the
  // constants the program exits with.
  std::string text = "Exit status:\n";
  for (const TCliExitRow& row : kCliExitTable) {
    // The code is padded to six columns: "  64" becomes "  64  ". The codes in the table have at
    // most three digits, so resize only pads and never cuts.
    std::string code = "  " + std::to_string(row.Code);
    code.resize(6, ' ');
    // Further lines of a meaning start with six spaces, under its first word, and lines wrap at 72
    // columns.
    text += CliHelpWrap(row.Meaning, code, std::string(6, ' '), 72);
  }
  return text;
}

// The commands that write, from their table, and the rule they follow.
std::string WritingCommands() {
  // One line per form of CliWritingCommands, in that table's order.
  std::string text = "\nCommands that write (they change what the instrument stores):\n";
  for (const TCliWritingCommand& w : CliWritingCommands()) text += std::string("  ") + w.Form + "\n";
  // kExitRefused is pasted in twice because the ErrCode printed on the lines and the process's
  // exit status are the same number. The paragraph is wrapped at 78 columns with no indent.
  text += CliHelpWrap(
      "are sent only with --write (dal and zor: also with a --signature that allows writing); without it nothing "
      "is sent, the lines say \"Failed\", \"ErrCode=" + std::to_string(kExitRefused) +
          "\" and that --write was not given, and the exit status is " + std::to_string(kExitRefused) +
          ". The dosing commands act without it, as the window's dosing buttons do.",
      "", "", 78);
  return text;
}

// The layout is kept by hand: descriptions start at column 30, as in the command list of CliHelp.
// The Windows text names the device form and the map under APPDATA; the other names /dev devices
// and by-id names.
std::string PortCommands() {
#ifdef _WIN32
  return R"(  ports                       the port map: the line each COMn stands for
  ports map COMn PORT|URL     make COMn stand for another port (COM12,
                              \\.\COM12) or a network line (tcp://HOST:PORT,
                              rfc2217://HOST:PORT, modbus-tcp://HOST[:PORT]),
                              kept in %APPDATA%\modbus-test\ports
  ports unmap COMn            remove the entry: COMn is the port COMn again)";
#else
  return R"(  ports                       the serial devices present, with what the system
                              knows of them, and the port map: the device each
                              COMn stands for
  ports map COMn DEVICE|URL   make COMn stand for DEVICE (/dev/ttyUSB0, ttyUSB0,
                              a /dev/serial/by-id name); its by-id name is used
                              when it has one, so that the entry survives
                              re-plugging
  ports unmap COMn            remove the entry: COMn is /dev/ttyS<n-1> again)";
#endif
}

}  // namespace

std::string CliHelp() {
  // Default-constructed so that the timeouts, attempts and scan range printed are the initial
  // values of the structures the parser fills.
  const TCliArgs defaults;
  const TScanSettings scan;
  // The raw string is broken open wherever a value comes from code. The text after each break must
  // carry on the column layout of the line it sits in. The scan entry is the exception:
  // CliHelpWrap lays it out with a 30-column head and a 30-space indent, because its speed list
  // has no fixed length.
  std::string text = R"(Usage: modbus-test-cli [OPTION...] COMMAND [ARG...]

Talks Modbus RTU (or, with the meter commands, the meter protocol) to one
instrument on a serial line and prints what the "Modbus test" window's data
log shows for the same command, then the request that was sent, as hex, on a
line of its own.

Commands:
  id                          identification text (function 17)
  read START COUNT            COUNT registers from START (function 3), as a hex
                              dump; --long and --float add the first two
                              registers as an unsigned 32-bit number and as a
                              single-precision number
  integrator ROW              one integrator (function 3, once or twice); ROW is
                              )" + CliRange(0, kIntegratorCount - 1) + R"( or the name (Q1..Q6, M1..M6, V1..V6, Twork1,
                              Twork2, Tmin1, Tmin2, Tmax1, Tmax2, Terr1, Terr2,
                              Gv1, Gv2, Gm1, Gm2, T1, T2, P1, P2)
  archive BLOCK               one )" + std::to_string(QvmModbus::kArchiveBlockSize) + R"(-byte archive block (function 65)
  poll START COUNT            the register read repeated every --interval ms
                              (--count times, or until Ctrl-C): a line per read
                              with its time and response time, --csv FILE of
                              every read, the statistics at the end
)" + CliHelpWrap("look for instruments at the addresses (default " + std::to_string(scan.First) + "-" +
                         std::to_string(scan.Last) + ") and speeds (--speeds, default " + BaudList(scan.Bauds) +
                         "): identification of both protocols (--protocol), a register read when function 17 goes "
                         "unanswered; each instrument found on a line",
                     "  scan [FIRST[-LAST]]         ", std::string(30, ' ')) + R"(  write-register REG VALUE    write one register (function 6)
  write-registers START HEXBYTE...
                              write whole registers (function 16), two bytes a
                              register, high byte first, e.g. "00 0A 01 02"
  dose get                    dosing controller: read the dose (litres)
  dose set LITRES             write the dose, 0..)" + CliMaxDoseText() + R"( litres, one decimal
  dose start|pause|stop       start, pause or stop dosing
  dose reset                  reset the controller
  dose state                  read the controller's state

Meter commands (the meter protocol; defaults )" + std::to_string(defaults.PacketTimeout) + " ms, " + std::to_string(defaults.ByteTimeout) + " ms, " + std::to_string(kMeterRepeatCount) + R"( attempts):
  meter id                    identification text (command 0x00 0x00)
  meter softver               software version text (0x00 0x01)
  meter read AREA ADDR COUNT  COUNT bytes ()" + CliRange(1, TqvmZetProtocol::kMaxReadCount) + R"() from ADDR of an area, as a
                              hex dump: cfg (two-byte-address memory, ADDR
                              0..65535), clock (the real-time clock's memory,
                              0..255), ram (0..65535), flash (data flash,
                              32-bit ADDR)
  meter write AREA ADDR HEXBYTE...
                              write bytes to cfg ()" + CliRange(1, TqvmZetProtocol::kMaxWriteCount) + R"( bytes) or clock
                              ()" + CliRange(1, TqvmZetProtocol::kMaxClockWriteCount) + R"(); the clock answers with what it holds
  meter unlock                allow writes of cfg; prints the meter's answer
  meter set-clock             write the computer's local time to the clock
  meter cmd CODE              a bare 16-bit command; prints the meter's one-byte
                              answer (255 also when the reply holds another
                              number of bytes)
  meter detect                device type from the identification text
                              (ZOR-340 1, DAL-350 3, DAL-370 5, else 0)
  meter sfr                   the four 32-bit SFR words (0x0C 0x00)

Calibration commands, "dal" for the DAL instruments (Modbus) and "zor" for the
meters (meter protocol; )" + std::to_string(kMeterRepeatCount) + R"( attempts unless --repeat). CH is 1 or 2, IDX 0..9;
K and Obr share indexes 0 and 1:
  dal|zor number              device number (dal: also whether the channels are
                              swapped)
  dal version                 software version
  dal g|gmax|sfr CH           live values of a channel (sfr as the channel
                              order and --alt-map have it)
  zor g|sfr CH                live values of a channel
  dal|zor k|obr CH IDX        read one coefficient
  dal|zor k|obr CH IDX VALUE  write one coefficient (dal index 0: a whole number
                              -32768..32767)
  dal|zor reset               factory values, then read back and compared (zor:
                              36 table cycles, about 470 exchanges)
  zor fast-reset|reset-dev    the meter's own reset commands (0x77 0x77, 0x77
                              0x78); print its answer byte
  dal|zor table CH|all        the K and Obr tables (zor: from one read of the
                              calibration table, its checksum checked)
  dal|zor backup FILE         device number, date and every coefficient of both
                              channels into a JSON file
  dal|zor restore FILE        write a backup back, read it back and compare;
                              refused for another device number without --force

Port commands (no port is opened):
)" + PortCommands() + R"(

Identification, correction and stamp commands (the window's; meter protocol):
  identify                    the window's identification: status text, path,
                              family or variant, device number and the four
                              fields (meter protocol; --modbus: Modbus;
                              --ext-info: the extended ZOR-340 path)
  correction read             the four correction coefficients of a DAL meter
                              (shown clamped into the fields' ranges)
  correction write FK01 FK02 FKU1 FKU2
                              write the calibration stamp and the coefficients
                              (values clamped: fk0 )" + CorrectionRange(0) + R"(,
                              fku )" + CorrectionRange(2) + R"(); exit 11: instrument not supported
  stamp                       the calibration stamp: writer number and date
)";
  // The writing commands must come before the options, because the --write help refers to them as
  // "listed above".
  text += WritingCommands();
  // The option descriptions come from the option table, so an option added there appears here
  // without editing this text.
  text += "\n" + CliOptionsHelp();
  // The COUNT range of read follows QvmModbus::kMaxReadCount.
  text += R"(
Numbers are decimal or hex with 0x. read takes COUNT )" + CliRange(1, QvmModbus::kMaxReadCount) + R"( (a request for
no registers is not a valid Modbus request). Numbers print with the decimal
separator of the user's locale.

)";
  text += ExitTable();
  // Poll's rule is added after the table because it is not a status of its own.
  text += "poll exits with 0 when every read succeeded, else with the code of the last\nfailed read.\n";
  return text;
}

/*
 * Holds the option table that FindCliOption searches and CliOptionsHelp prints. Each row gives the
 * long name, an optional short letter, the value's name, a function producing its help text and a
 * function that checks a value and stores it into TCliArgs, throwing TUsageError on a bad one. The
 * parsers for ports, speeds, timeouts, seconds and comma lists sit beside the table.
 * CliOptionsHelp prints the rows in table order, joins a row marked SharesLine onto the row before
 * it and then lists the short letters. CliHelpWrap does the greedy word wrapping for all of the
 * help.
 */
#include "CliOptions.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "CliWords.h"
#include "qvmCustomProtocol.h"
#include "NetworkLine.h"

namespace {

// Default-constructed arguments. The help texts read their defaults from this object, so each
// printed default is the field's initial value.
const TCliArgs kDefaults;

// The only speeds that --baud and --speeds accept, in the order the --baud help and the error
// messages list them.
constexpr std::uint32_t kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// The orders WordOrderNames lists in the --order error message, in this order.
constexpr TWordOrder kWordOrders[] = {TWordOrder::ABCD, TWordOrder::CDAB, TWordOrder::BADC, TWordOrder::DCBA};

// Where the help's option descriptions start.
constexpr std::size_t kHelpColumn = 24;

// "a, b, c": numbers as a list.
std::string NumberList(const std::vector<std::uint32_t>& numbers, const char* last = ", ") {
  // NumberList({1200, 2400, 4800}, " or ") gives "1200, 2400 or 4800". Only the separator before
  // the last item uses last.
  std::string s;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) s += i + 1 == numbers.size() ? last : ", ";
    s += std::to_string(numbers[i]);
  }
  return s;
}

// Default(9600) gives "(default 9600)".
std::string Default(std::uint64_t value) { return "(default " + std::to_string(value) + ")"; }

// A timeout in 10 ms steps: the line is polled every 10 ms.
std::uint32_t ParseTimeout(const std::string& text, std::uint32_t max, const std::string& what) {
  // ParseCliNumber rejects a non-number or a value out of range first. The step test then rejects
  // a value lying between two steps.
  const std::uint32_t v = ParseCliNumber(text, kQvmMinTimeout, max, what);
  if (v % kQvmPollStepMs != 0) {
    const std::string step = std::to_string(kQvmPollStepMs) + " ms";
    throw TUsageError(what + ": " + text + " is not a multiple of " + step + " (the line is polled in " + step +
                      " steps)");
  }
  return v;
}

// Sets Port and either DevicePath (with ComNumber 0) or ComNumber. A ComNumber of 0 marks a port
// that is not a COMn name.
void ParsePort(TCliArgs& a, const std::string& text) {
  if (text.empty()) throw TUsageError("--port: empty port name");
  a.Port = text;
#ifdef _WIN32
  // On Windows both separators count, so "\\.\COM12" is taken as a device path and not as COM12.
  const bool isPath = text.find_first_of("/\\") != std::string::npos;  // \\.\COM12
#else
  const bool isPath = text.find('/') != std::string::npos;
#endif
  if (IsNetworkLine(text)) {
    std::string error;
    if (!ParseNetworkLine(text, &error)) throw TUsageError("--port: " + error);
    a.DevicePath = text;
    a.ComNumber = 0;
    return;
  }
  if (isPath) {
    a.DevicePath = text;
    a.ComNumber = 0;
    return;
  }
  // Port is rebuilt from the parsed number, so it always holds the "COM" + n form.
  if (const auto com = ParseCliComName(text, "--port COMn")) {
    a.ComNumber = *com;
    a.Port = "COM" + std::to_string(a.ComNumber);
    return;
  }
  throw TUsageError("--port: '" + text +
                    "' is neither COMn (n 1..255), a device path nor a network line (tcp://HOST:PORT, "
                    "rfc2217://HOST:PORT, modbus-tcp://HOST[:PORT])");
}

std::uint32_t ParseBaud(const std::string& text, const std::string& what) {
  // Range-checked first, then matched against kBaudRates. For example, 300 passes the range test
  // but fails with the list of all eight speeds.
  const std::uint32_t baud = ParseCliNumber(text, 1, 4000000, what);
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) == std::end(kBaudRates))
    throw TUsageError(what + ": " + text + " is not one of " +
                      NumberList(std::vector<std::uint32_t>(std::begin(kBaudRates), std::end(kBaudRates))));
  return baud;
}

// Comma-separated items, none of them empty.
std::vector<std::string> SplitList(const std::string& text, const std::string& what) {
  // "9600,19200" gives two items. An empty text, a leading or trailing comma, or ",," each leave
  // an empty item and throw. The loop pushes the piece before each comma, and the rest after the
  // last comma.
  std::vector<std::string> items;
  std::size_t p = 0;
  while (true) {
    const std::size_t e = text.find(',', p);
    items.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (items.back().empty()) throw TUsageError(what + ": empty item in '" + text + "'");
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return items;
}

std::vector<std::uint32_t> ParseBauds(const std::string& text) {
  std::vector<std::uint32_t> bauds;
  for (const std::string& item : SplitList(text, "--speeds")) {
    const std::uint32_t b = ParseBaud(item, "--speeds");
    // Duplicates are dropped and first occurrences keep their order: "9600,19200,9600" gives 9600,
    // 19200. ParseFormats does the same with types.
    if (std::find(bauds.begin(), bauds.end(), b) == bauds.end()) bauds.push_back(b);
  }
  return bauds;
}

std::vector<TValueType> ParseFormats(const std::string& text) {
  std::vector<TValueType> formats;
  for (const std::string& item : SplitList(text, "--format")) {
    const auto type = ValueTypeFromName(item);
    // ValueTypeFromName gives nothing for an unknown name, and the error then lists every known
    // type.
    if (!type) throw TUsageError("--format: '" + item + "' is not one of " + ValueTypeNames());
    if (std::find(formats.begin(), formats.end(), *type) == formats.end()) formats.push_back(*type);
  }
  return formats;
}

std::string WordOrderNames() {
  std::string s;
  // Comma-joined names of the four orders, used only in the --order error.
  for (const TWordOrder o : kWordOrders) s += (s.empty() ? "" : ", ") + std::string(WordOrderName(o));
  return s;
}

// mbpoll's time-out: seconds with up to two decimals, 0.01 .. 9.99, as whole 10 ms steps.
constexpr const char* kSecondsRange = "0.01..9.99";
// Converts, e.g., "1.5" to 1500 ms and "0.01" to 10 ms. The result is always a whole number of 10
// ms steps, so no step test is needed here.
std::uint32_t ParseSeconds(const std::string& text, const std::string& what) {
  const std::string bad = what + ": '" + text + "' is not a time in seconds (0.01 .. 9.99, two decimals at most)";
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  // Exactly one digit before the point keeps the value at most 9.99. "1" is accepted and gives
  // 1000, while "1." and ".5" are rejected.
  if (whole.empty() || whole.size() > 1 || !digits(whole) || !digits(frac) || frac.size() > 2 ||
      (dot != std::string::npos && frac.empty()))
    throw TUsageError(bad);
  // Pads the fraction to two digits: "5" becomes "50", so 1.5 counts 500 ms for its fraction and
  // not 50.
  frac.resize(2, '0');
  const std::uint32_t ms = static_cast<std::uint32_t>((whole[0] - '0') * 1000 + (frac[0] - '0') * 100 + (frac[1] - '0') * 10);
  // The same lower bound as --packet-timeout applies, so a value of 0 seconds can still fail here.
  if (ms < kQvmMinTimeout) throw TUsageError(bad);
  return ms;
}

constexpr const char* kProtocols = "modbus, meter, both";

// The table. Its order is the help's.
const TCliOption kOptions[] = {
    {"--port", 0, "COMn|DEVICE",
     [] {
       const std::string network =
           "a network line: tcp://HOST:PORT (a device server's raw tunnel), rfc2217://HOST:PORT, "
           "modbus-tcp://HOST[:PORT] (port 502 by default; not for the meter protocol)";
#ifdef _WIN32
       // The Windows help describes COMn, the map under APPDATA and the "\\.\" device form. The
       // other help describes the config-directory map and direct paths. Both end with the network
       // forms.
       return "serial port (default " + kDefaults.Port + "), COM1 .. COM255; COMn goes through the port map "
              "(%APPDATA%\\modbus-test\\ports\\COMn, else the port COMn; see ports); a device name such as "
              "\\\\.\\COM12 opens that device; " + network;
#else
       return "serial port (default " + kDefaults.Port + "); COMn goes through the port map "
              "(~/.config/modbus-test/ports/COMn, else /dev/ttyS<n-1>; see ports); a path opens that device "
              "directly; " + network;
#endif
     },
     [](TCliArgs& a, const std::string& v) { ParsePort(a, v); }, nullptr, true, false},
    {"--baud", 'b', "RATE",
     [] {
       // Lists the speeds with " or " before the last one and marks the one equal to
       // kDefaults.Baud as the default.
       std::string s;
       for (std::size_t i = 0; i < std::size(kBaudRates); ++i) {
         if (i != 0) s += i + 1 == std::size(kBaudRates) ? " or " : ", ";
         s += std::to_string(kBaudRates[i]) + (kBaudRates[i] == kDefaults.Baud ? " (default)" : "");
       }
       return s;
     },
     [](TCliArgs& a, const std::string& v) { a.Baud = ParseBaud(v, "--baud"); }, nullptr, false, false},
    {"--parity", 'P', "P",
     [] { return std::string("none, even or odd (n, e, o); default as the port map entry has it, else none"); },
     [](TCliArgs& a, const std::string& v) {
       // ParseComParity gives nothing for an unknown word. a.Parity is set first and tested after,
       // so a bad word throws.
       a.Parity = ParseComParity(v);
       if (!a.Parity) throw TUsageError("--parity: '" + v + "' is not one of none, even, odd");
     },
     nullptr, false, false},
    {"--stop-bits", 's', "N",
     [] { return std::string("1 or 2; default as the port map entry has it, else 1 (8 data bits always)"); },
     [](TCliArgs& a, const std::string& v) {
       // The range 1..2 is checked before the narrowing to uint8.
       a.StopBits = static_cast<std::uint8_t>(ParseCliNumber(v, 1, 2, "--stop-bits"));
     },
     nullptr, false, false},
    {"--addr", 'a', "N",
     [] { return "instrument address " + CliRange(0, kQvmMaxNetAddr) + " " + Default(kDefaults.Addr); },
     [](TCliArgs& a, const std::string& v) {
       a.Addr = static_cast<std::uint8_t>(ParseCliNumber(v, 0, kQvmMaxNetAddr, "--addr"));
     },
     nullptr, false, false},
    {"--packet-timeout", 0, "MS",
     [] {
       return "wait for the first reply byte, " + CliRange(kQvmMinTimeout, kQvmMaxPacketTimeout) +
              " ms in steps of " + std::to_string(kQvmPollStepMs) + " " + Default(kDefaults.PacketTimeout);
     },
     [](TCliArgs& a, const std::string& v) {
       // -o writes the same field from a value in seconds.
       a.PacketTimeout = ParseTimeout(v, kQvmMaxPacketTimeout, "--packet-timeout");
     },
     nullptr, false, false},
    {"--byte-timeout", 0, "MS",
     [] {
       return "wait for each further byte, " + CliRange(kQvmMinTimeout, kQvmMaxByteTimeout) + " ms in steps of " +
              std::to_string(kQvmPollStepMs) + " " + Default(kDefaults.ByteTimeout);
     },
     [](TCliArgs& a, const std::string& v) { a.ByteTimeout = ParseTimeout(v, kQvmMaxByteTimeout, "--byte-timeout"); },
     nullptr, false, false},
    {"-o", 'o', "SECONDS",
     [] { return "the packet timeout in seconds, " + std::string(kSecondsRange); },
     // mbpoll's time-out, in seconds: the wait for the first reply byte.
     [](TCliArgs& a, const std::string& v) { a.PacketTimeout = ParseSeconds(v, "-o"); }, "--packet-timeout", false,
     false},
    {"--repeat", 0, "N",
     [] {
       // Shows both defaults: the Modbus one from kDefaults.Repeat and the meter one from
       // kMeterRepeatCount.
       return "attempts per request, " + CliRange(kQvmMinRepeatCount, kQvmMaxRepeatCount) + " (default " +
              std::to_string(kDefaults.Repeat) + "; meter: " + std::to_string(kMeterRepeatCount) + ")";
     },
     [](TCliArgs& a, const std::string& v) {
       a.Repeat = static_cast<std::uint8_t>(ParseCliNumber(v, kQvmMinRepeatCount, kQvmMaxRepeatCount, "--repeat"));
     },
     nullptr, false, false},
    {"--write", 0, nullptr,
     [] {
       return std::string("send the commands that write (listed above); without it they are held back");
     },
     [](TCliArgs& a, const std::string&) { a.Write = true; }, nullptr, false, false},
    {"--signature", 0, "TEXT",
     [] {
       return std::string("calibration signature of the dal and zor commands: 8 characters are kept; characters "
                          "5 to 8 \"0000\" forbid writing, others allow it (--write allows it anyway); zor writes "
                          "its record once with the first calibration write");
     },
     [](TCliArgs& a, const std::string& v) { a.Signature = v; }, nullptr, false, false},
    {"--alt-map", 0, nullptr,
     [] { return std::string("dal: the alternative SFR registers (97/107); reset also resets channel 2"); },
     [](TCliArgs& a, const std::string&) { a.AltRegMapping = true; }, nullptr, false, false},
    {"--force", 0, nullptr, [] { return std::string("restore a backup of another device number"); },
     [](TCliArgs& a, const std::string&) { a.Force = true; }, nullptr, false, false},
    {"--modbus", 0, nullptr, [] { return std::string("identify: over Modbus instead of the meter protocol"); },
     [](TCliArgs& a, const std::string&) { a.Modbus = true; }, nullptr, false, false},
    {"--ext-info", 0, nullptr, [] { return std::string("identify: the extended ZOR-340 path"); },
     [](TCliArgs& a, const std::string&) { a.ExtInfo = true; }, nullptr, false, false},
    {"--long", 0, nullptr, [] { return std::string("extra decodings for read"); },
     [](TCliArgs& a, const std::string&) { a.ShowLong = true; }, nullptr, false, false},
    {"--float", 0, nullptr, [] { return std::string("extra decodings for read"); },
     [](TCliArgs& a, const std::string&) { a.ShowFloat = true; }, nullptr, false, true},
    {"--format", 0, "LIST",
     [] {
       return "read, poll: the dump also as values of the types in LIST, each across the whole dump; comma "
              "separated: " + ValueTypeNames();
     },
     [](TCliArgs& a, const std::string& v) { a.Formats = ParseFormats(v); }, nullptr, false, false},
    {"--order", 0, "ORDER",
     [] {
       return std::string("read, poll: where the bytes of 32- and 64-bit values lie: ABCD (default, high register "
                          "and byte first), CDAB (registers swapped), BADC (bytes swapped), DCBA (little-endian); "
                          "16-bit values are high byte first");
     },
     [](TCliArgs& a, const std::string& v) {
       // WordOrderFromName gives nothing for an unknown name, and the error then lists the valid
       // orders.
       const auto order = WordOrderFromName(v);
       if (!order) throw TUsageError("--order: '" + v + "' is not one of " + WordOrderNames());
       a.Order = *order;
     },
     nullptr, false, false},
    {"--interval", 'l', "MS",
     [] {
       return "poll: from the start of one read to the next, " + CliRange(kPollMinIntervalMs, kPollMaxIntervalMs) +
              " " + Default(kDefaults.Poll.IntervalMs);
     },
     [](TCliArgs& a, const std::string& v) {
       a.Poll.IntervalMs = ParseCliNumber(v, kPollMinIntervalMs, kPollMaxIntervalMs, "--interval");
     },
     nullptr, false, false},
    {"--count", 0, "N", [] { return std::string("poll: this many reads (default: until Ctrl-C)"); },
     [](TCliArgs& a, const std::string& v) { a.Poll.Count = ParseCliNumber(v, 1, kPollMaxCount, "--count"); },
     nullptr, false, false},
    {"--reconnect-wait", 0, "S",
     [] {
       // The default is printed in whole seconds, from kPollReconnectWaitMs.
       return "poll: how long to wait for a port that vanished (a USB adapter pulled, a dropped connection) "
              "before giving up with exit 6, in seconds (default " + std::to_string(kPollReconnectWaitMs / 1000) + ")";
     },
     [](TCliArgs& a, const std::string& v) {
       // Seconds become milliseconds: 5 gives 5000. A value of 0 is accepted.
       a.Poll.ReconnectWaitMs = 1000 * ParseCliNumber(v, 0, kPollMaxReconnectWaitS, "--reconnect-wait");
     },
     nullptr, false, false},
    {"--csv", 0, "FILE",
     [] {
       return std::string("poll: every read into a CSV file (ISO time, a column per value, '.' as decimal "
                          "separator, response time, error; a failed read leaves its values empty)");
     },
     [](TCliArgs& a, const std::string& v) {
       // An empty name is refused here rather than failing later when the file is made.
       if (v.empty()) throw TUsageError("--csv: empty file name");
       a.Poll.CsvPath = v;
     },
     nullptr, false, false},
    {"--speeds", 0, "LIST", [] { return std::string("scan: the speeds, comma separated (--baud: that one)"); },
     [](TCliArgs& a, const std::string& v) { a.Scan.Bauds = ParseBauds(v); }, nullptr, false, false},
    {"--protocol", 0, "P",
     [] {
       return "scan: modbus, meter or both (default); the scan waits " + std::to_string(kScanPacketTimeout) +
              " ms for the first byte, " + std::to_string(kScanByteTimeout) +
              " ms for each further one, one attempt, unless given otherwise";
     },
     [](TCliArgs& a, const std::string& v) {
       // Only these three words are accepted. "modbus" sets only Scan.Modbus, "meter" sets only
       // Scan.Meter, and "both" sets both.
       if (v != "modbus" && v != "meter" && v != "both")
         throw TUsageError("--protocol: '" + v + "' is not one of " + kProtocols);
       a.Scan.Modbus = v != "meter";
       a.Scan.Meter = v != "modbus";
     },
     nullptr, false, false},
    {"--json", 0, nullptr, [] { return std::string("one JSON object instead of the text lines"); },
     [](TCliArgs& a, const std::string&) { a.Json = true; }, nullptr, false, false},
    {"--trace", 'v', nullptr,
     [] { return std::string("every request and reply to stderr, with the time, the attempt and its outcome"); },
     [](TCliArgs& a, const std::string&) { a.Trace = true; }, nullptr, false, false},
    {"--help", 'h', nullptr, [] { return std::string("this text"); },
     [](TCliArgs& a, const std::string&) { a.Help = true; }, nullptr, false, false},
    {"--version", 'V', nullptr, [] { return std::string("the program's version"); },
     [](TCliArgs& a, const std::string&) { a.Version = true; }, nullptr, false, false},
};

// True for a row whose long name is a short form such as "-o". Such rows stay out of the options
// list and show their help text in the short-options sentence instead.
bool ShortOnly(const TCliOption& o) { return o.Long[1] != '-'; }

}  // namespace

// Greedy wrapping: words are added to the line until the next one, with its space, would pass
// width. Further lines start with indent. firstIndent counts toward the first line's length.
std::string CliHelpWrap(const std::string& text, const std::string& firstIndent, const std::string& indent,
                        std::size_t width) {
  std::string out = firstIndent;
  std::size_t lineLength = firstIndent.size();
  bool lineEmpty = true;
  std::size_t p = 0;
  while (p < text.size()) {
    // A missing space becomes the end of the text. p then passes the end, and the loop stops after
    // the last word.
    const std::size_t e = std::min(text.find(' ', p), text.size());
    const std::string word = text.substr(p, e - p);
    p = e + 1;
    // Runs of spaces produce empty words, which are skipped, so they collapse to one space.
    if (word.empty()) continue;
    // A line is broken only after it holds a word, so a word longer than width still goes on a
    // line of its own, unbroken.
    if (!lineEmpty && lineLength + 1 + word.size() > width) {
      out += "\n" + indent;
      lineLength = indent.size();
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    lineEmpty = false;
  }
  // Always ends in a newline. An empty text gives firstIndent followed by a newline.
  return out + "\n";
}

std::span<const TCliOption> CliOptions() { return kOptions; }

const TCliOption* FindCliOption(const std::string& name) {
  for (const TCliOption& o : kOptions) {
    // Matches the long name exactly, or a two-character "-x" whose letter is the row's short
    // letter. The first row in table order wins, and "-o" matches through its long name.
    if (name == o.Long || (o.Short != 0 && name.size() == 2 && name[0] == '-' && name[1] == o.Short)) return &o;
  }
  return nullptr;
}

// The descriptions start at kHelpColumn.
std::string CliOptionsHelp() {
  std::string text = "Options:\n";
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const TCliOption& o = kOptions[i];
    // Short-only rows are left out here. Rows marked SharesLine are printed on the head of the row
    // before them, so "--long" and "--float" share one description.
    if (ShortOnly(o) || o.SharesLine) continue;
    std::string head = std::string("  ") + o.Long;
    if (i + 1 < std::size(kOptions) && kOptions[i + 1].SharesLine) head += std::string(", ") + kOptions[i + 1].Long;
    if (o.Value) head += std::string(" ") + o.Value;
    // A short head is padded to column 24, e.g. "  --port COMn|DEVICE" (20 characters). A longer
    // head keeps at least one space before its description.
    head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
    text += CliHelpWrap(o.Help(), head, std::string(kHelpColumn, ' '));
  }
  // One sentence lists every row with a short letter, in table order, e.g. "-b RATE (--baud)". A
  // short-only row shows its help text in the parentheses instead of a long name.
  std::string shorts = "Short options, as mbpoll has them:";
  bool first = true;
  for (const TCliOption& o : kOptions) {
    if (o.Short == 0) continue;
    shorts += std::string(first ? " -" : ", -") + o.Short + (o.Value ? std::string(" ") + o.Value : "") + " (" +
              (ShortOnly(o) ? o.Help() : o.Long) + ")";
    first = false;
  }
  return text + "\n" + CliHelpWrap(shorts + ".", "", "");
}

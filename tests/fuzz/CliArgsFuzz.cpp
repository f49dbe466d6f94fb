// The command line of modbus-test-cli: the input is split into arguments at
// NUL bytes (its first byte picks the locale's decimal separator). Bad usage
// must end in TUsageError (any other exception, or a crash, is a finding);
// what is accepted must lie within every limit the tool promises.
#include <cstdint>
#include <string>
#include <vector>

#include "CliParse.h"
#include "FuzzSupport.h"

// Splits the input after its first byte into arguments at NUL bytes, picks a decimal separator
// from that first byte, and parses the arguments with ParseCliArgs. A TUsageError must carry a
// non-empty message. Any other accepted result, unless it asks for help or version, is checked
// against the limits on address, baud, timeouts, repeat and port, then against the limits of its
// command.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kSeparators[] = {".", ",", "\xC2\xA0", "\xD9\xAB", ""};
  // The first byte modulo 5 picks a separator: a first byte of 7 gives 7 % 5 = 2, the third entry.
  const std::string sep = kSeparators[data[0] % 5];
  // Starts with one empty argument, so the bytes before the first NUL form the first argument, and
  // a trailing NUL leaves an empty last argument.
  std::vector<std::string> args(1);
  // Stops once 65 arguments exist and ignores the rest of the input.
  for (std::size_t i = 1; i < size && args.size() <= 64; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  TCliArgs a;
  try {
    a = ParseCliArgs(args, sep);
  } catch (const TUsageError& e) {
    FUZZ_CHECK(e.what()[0] != 0, "a usage error without a message");
    return 0;
  }
  // Help and version results are not checked against the limits below.
  if (a.Help || a.Version) return 0;
  FUZZ_CHECK(a.Addr <= 127, "address %u", a.Addr);
  const std::uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  bool rateOk = false;
  for (auto r : rates) rateOk = rateOk || r == a.Baud;
  FUZZ_CHECK(rateOk, "baud %u", a.Baud);
  // The timeout must be a multiple of 10 within range: 15 fails, 9990 passes.
  FUZZ_CHECK(a.PacketTimeout >= 10 && a.PacketTimeout <= 9990 && a.PacketTimeout % 10 == 0, "packet timeout %u",
             a.PacketTimeout);
  FUZZ_CHECK(a.ByteTimeout >= 10 && a.ByteTimeout <= 2990 && a.ByteTimeout % 10 == 0, "byte timeout %u",
             a.ByteTimeout);
  FUZZ_CHECK(a.Repeat >= 1 && a.Repeat <= 24, "repeat %u", a.Repeat);
  // With no device path the COM number must be at least 1; with a path it must be 0.
  FUZZ_CHECK(a.DevicePath.empty() ? a.ComNumber >= 1 : a.ComNumber == 0, "port %s", a.Port.c_str());
  switch (a.Command) {
    case TCliCommand::Read:
      FUZZ_CHECK(a.Count >= 1 && a.Count <= 127, "read count %u", a.Count);
      break;
    case TCliCommand::Integrator:
      FUZZ_CHECK(a.Row >= 0 && a.Row <= 33, "row %d", a.Row);
      break;
    case TCliCommand::WriteRegisters:
      FUZZ_CHECK(!a.Data.empty() && a.Data.size() % 2 == 0 && a.Data.size() <= 246, "%zu data bytes",
                 a.Data.size());
      break;
    case TCliCommand::DoseSet:
      FUZZ_CHECK(a.Litres >= 0 && a.Litres <= 6553.5, "dose %f", a.Litres);
      break;
    case TCliCommand::Meter: {
      const TMeterCommand& m = a.Meter;
      if (m.Action == TMeterAction::Read) {
        FUZZ_CHECK(m.Count >= 1 && m.Count <= 248, "meter read count %u", m.Count);
        // Flash reads have no address bound here; clock addresses must not exceed 255, and other
        // areas 65535.
        if (m.Area != TMeterArea::Flash)
          FUZZ_CHECK(m.Address <= (m.Area == TMeterArea::Clock ? 255u : 65535u), "meter address %u", m.Address);
      }
      if (m.Action == TMeterAction::Write) {
        FUZZ_CHECK(m.Area == TMeterArea::Cfg || m.Area == TMeterArea::Clock, "meter write area");
        // Clock writes may carry 247 bytes, one more than configuration writes.
        const std::size_t most = m.Area == TMeterArea::Clock ? 247 : 246;
        FUZZ_CHECK(!m.Data.empty() && m.Data.size() <= most, "%zu meter data bytes", m.Data.size());
        FUZZ_CHECK(m.Address <= (m.Area == TMeterArea::Clock ? 255u : 65535u), "meter address %u", m.Address);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

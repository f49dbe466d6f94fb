/*
 * Turns the words of an identify, stamp or correction command into a TServiceCommand. It throws
 * TUsageError for a wrong word count, an unknown action or a value that is not a number, before
 * anything is sent. Any first word other than identify or stamp is taken as correction.
 */
#include "ServiceCliArgs.h"

#include "CliWords.h"
#include "QvmText.h"

TServiceCommand ParseServiceCommand(const std::vector<std::string>& cmd, const std::string& decimalSeparator) {
  TServiceCommand c;
  const std::string& name = cmd[0];
  if (name == "identify") {
    ExpectCliArgCount(cmd.size(), 1, name, "identify [--modbus] [--ext-info]");
    c.Action = TServiceAction::Identify;
  } else if (name == "stamp") {
    ExpectCliArgCount(cmd.size(), 1, name, "stamp");
    c.Action = TServiceAction::Stamp;
  } else {
    const std::string usage = "correction read|write FK01 FK02 FKU1 FKU2";
    if (cmd.size() < 2) throw TUsageError("correction: missing arguments; usage: " + usage);
    if (cmd[1] == "read") {
      ExpectCliArgCount(cmd.size(), 2, "correction read", "correction read");
      c.Action = TServiceAction::CorrectionRead;
    } else if (cmd[1] == "write") {
      ExpectCliArgCount(cmd.size(), 6, "correction write", "correction write FK01 FK02 FKU1 FKU2");
      c.Action = TServiceAction::CorrectionWrite;
      for (std::size_t i = 0; i < kCorrectionCount; ++i) {
        const auto v = QvmText::ParseSingle(cmd[2 + i], decimalSeparator);
        // *v != *v is true only for NaN, so NaN is refused. Any other parsed value is kept as
        // given, even one outside its range, and is clamped later.
        if (!v || *v != *v) {
          throw TUsageError(std::string(kCorrectionNames[i]) + ": '" + cmd[2 + i] + "' is not a number");
        }
        c.Values[i] = *v;
      }
    } else {
      throw TUsageError("correction: unknown action '" + cmd[1] + "'; usage: " + usage);
    }
  }
  return c;
}

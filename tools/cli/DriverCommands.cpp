// The driver commands: one driver operation each, or the read, write and
// compare of a whole calibration, as printable lines.
#include "DriverCommands.h"

#include <cmath>

#include "CliOutput.h"
#include "CommandAddress.h"
#include "QvmCalibrationFile.h"
#include "QvmText.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

using QvmCoefficients::TTable;

namespace {

// The value as the lines show it: the shortest text that reads back as the
// same single, with the user's decimal separator.
std::string Shown(float v, const TNumberFormat& fmt) {
  std::string text = QvmText::SingleText(v);
  // Only the first '.' is replaced, so with "," as the separator a text of 2.5 reads "2,5"; a text
  // without a dot is left unchanged.
  if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, fmt.DecimalSeparator);
  return text;
}

// JSON: the number, or null for a value that is no finite number.
std::string JsonValue(float v) { return std::isfinite(v) ? QvmText::SingleText(v) : "null"; }

// Builds one JSON array of all kIndexCount values, with a comma before every element but the
// first; a NaN or infinite entry becomes null through JsonValue.
std::string JsonList(const std::array<float, QvmCoefficients::kIndexCount>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonValue(values[i]);
  return out + "]";
}

// Only the DAL driver works on Modbus and has an exception code; any other driver gives 0, and the
// JSON output leaves the exception members out for 0.
template <class TDriver>
std::uint8_t ExceptionOf(const TDriver& d) {
  if constexpr (std::is_same_v<TDriver, TqvmDal1538>) {
    return d.LastException();
  } else {
    return 0;
  }
}

// Takes the driver's LastError, so it must run right after the driver call that failed and before
// any other call that could overwrite it.
template <class TDriver>
TCommandOutcome Failure(const TDriver& d) {
  return CommandFailed(d.LastError(), ExceptionOf(d));
}

// A failure of the command's own, its message also in the log.
TCommandOutcome Failure(std::uint32_t code, const std::string& message) {
  // PrintOutcome and the JSON output use a non-empty Message in place of the generic text for the
  // code, so this message is the one the user sees.
  TCommandOutcome o = CommandFailed(code);
  o.Lines.push_back(message);
  o.Message = message;
  return o;
}

// A calibration read or write carries its own code and message, so both are passed on unchanged.
TCommandOutcome Failure(const TCalibrationError& e) { return Failure(e.Code, e.Message); }

// --- tables ----------------------------------------------------------------------

void AddTables(TCommandOutcome& o, const TCalibration& c, const TNumberFormat& fmt) {
  // Channels without a table are skipped in both the lines and the JSON; first tracks the comma
  // because channel 2 may be the first entry, e.g. a read of channel 2 alone gives
  // [{"channel":2,...}].
  std::string json = "[";
  bool first = true;
  for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch) {
    const auto& t = c.Channels[ch - 1];
    if (!t) continue;
    o.Lines.push_back("Channel " + std::to_string(ch) + ":  index  K  Obr");
    for (std::uint8_t i = 0; i < QvmCoefficients::kIndexCount; ++i) {
      o.Lines.push_back("  " + std::to_string(i) + "  " + Shown(t->K[i], fmt) + "  " + Shown(t->Obr[i], fmt));
    }
    json += std::string(first ? "" : ",") + "{\"channel\":" + std::to_string(ch) + ",\"K\":" + JsonList(t->K) +
            ",\"Obr\":" + JsonList(t->Obr) + "}";
    first = false;
  }
  o.Json.emplace_back("channels", json + "]");
  // The checksum is reported only when both the stored and the computed value are present.
  if (c.StoredChecksum && c.ComputedChecksum) {
    o.Lines.push_back("Checksum: stored " + QvmText::Hex16(*c.StoredChecksum) + ", computed " + QvmText::Hex16(*c.ComputedChecksum) +
                          (c.ChecksumOk() ? ", valid" : ", NOT VALID"));
    o.Json.emplace_back("checksum", "{\"stored\":" + JsonString(QvmText::Hex16(*c.StoredChecksum)) +
                                        ",\"computed\":" + JsonString(QvmText::Hex16(*c.ComputedChecksum)) +
                                        ",\"ok\":" + (c.ChecksumOk() ? "true" : "false") + "}");
  }
}

// Adds one line and one JSON object per difference; expectedName labels the reference side
// ("factory" or "file"). With no differences no lines are added, but "differences":[] still
// appears in the JSON.
void AddDifferences(TCommandOutcome& o, const std::vector<TCalibrationDifference>& diffs, const char* expectedName,
                    const TNumberFormat& fmt) {
  std::string json = "[";
  for (std::size_t k = 0; k < diffs.size(); ++k) {
    const auto& d = diffs[k];
    const std::string name = CoefficientName(d.Channel, d.Table, d.Index);
    o.Lines.push_back(name + ": " + expectedName + " " + Shown(d.Expected, fmt) + ", instrument " +
                          Shown(d.Actual, fmt));
    json += std::string(k ? "," : "") + "{\"channel\":" + std::to_string(d.Channel) + ",\"table\":" +
            JsonString(d.Table == TTable::K ? "K" : "Obr") + ",\"index\":" + std::to_string(d.Index) +
            ",\"expected\":" + JsonValue(d.Expected) + ",\"actual\":" + JsonValue(d.Actual) + "}";
  }
  o.Json.emplace_back("differences", json + "]");
}

// --- the commands both families have ------------------------------------------------

template <class TDriver>
TCommandOutcome Number(TDriver& d) {
  // The driver reports failure through LastError rather than through the returned text, so the
  // error is checked after the call.
  const std::string number = d.GetDeviceNumber();
  if (d.LastError() != qvmErrOk) return Failure(d);
  TCommandOutcome o = CommandSucceeded();
  o.Lines.push_back("Device number = " + number);
  o.Json.emplace_back("device_number", JsonString(number));
  // The DAL also reports the channel order, which the device number read has just learned.
  if constexpr (std::is_same_v<TDriver, TqvmDal1538>) {
    o.Lines.push_back(std::string("Channels swapped = ") + (d.ChannelsSwapped() ? "yes" : "no"));
    o.Json.emplace_back("channels_swapped", d.ChannelsSwapped() ? "true" : "false");
  }
  return o;
}

// The value is read by the caller as an argument, and arguments are evaluated before this body
// runs, so LastError here is that read's result.
template <class TDriver>
TCommandOutcome Live(TDriver& d, const char* name, float value, std::uint8_t channel, const TNumberFormat& fmt) {
  if (d.LastError() != qvmErrOk) return Failure(d);
  TCommandOutcome o = CommandSucceeded();
  o.Lines.push_back(std::string(name) + std::to_string(channel) + " = " + Shown(value, fmt));
  o.Json.emplace_back("value", JsonValue(value));
  return o;
}

template <class TDriver>
TCommandOutcome Coefficient(TDriver& d, const TDriverCommand& cmd, const TNumberFormat& fmt) {
  const std::string name = CoefficientName(cmd.Channel, cmd.Table, cmd.Index);
  // Without a Value the coefficient is read and shown; with one it is written.
  if (!cmd.Value) {
    float v = 0.0f;
    if (cmd.Table == TTable::K) {
      d.ClbReadK(cmd.Channel, cmd.Index, v);
    } else {
      d.ClbReadObr(cmd.Channel, cmd.Index, v);
    }
    if (d.LastError() != qvmErrOk) return Failure(d);
    TCommandOutcome o = CommandSucceeded();
    o.Lines.push_back(name + " = " + Shown(v, fmt));
    o.Json.emplace_back("value", JsonValue(v));
    return o;
  }
  // The write calls report success as a bool; on false the driver's LastError supplies the code.
  const bool ok = cmd.Table == TTable::K ? d.ClbWriteK(cmd.Channel, cmd.Index, *cmd.Value)
                                         : d.ClbWriteObr(cmd.Channel, cmd.Index, *cmd.Value);
  if (!ok) return Failure(d);
  TCommandOutcome o = CommandSucceeded();
  // A write the driver held back for lack of EWrite still returns true; Suppressed marks it so
  // that PrintOutcome reports a refusal and not a success.
  o.Suppressed = !d.EWrite();
  if (!o.Suppressed) o.Lines.push_back(name + " := " + Shown(*cmd.Value, fmt));
  // The JSON value is the value that was asked for, not one read back from the instrument.
  o.Json.emplace_back("value", JsonValue(*cmd.Value));
  if constexpr (std::is_same_v<TDriver, TqvmZor360>) {
    // The first calibration write of a run with a signature writes its record.
    if (!d.Signature().empty() && !o.Suppressed) {
      o.Lines.push_back(std::string("Signature record ") + (d.SignatureWritten() ? "written" : "NOT written"));
      o.Json.emplace_back("signature_written", d.SignatureWritten() ? "true" : "false");
    }
  }
  return o;
}

// The factory calibration of the channels a reset writes.
TCalibration FactoryCalibration(TCalibrationFamily family, const std::array<float, 10>& values, bool channel2) {
  // Sets K and Obr of a channel to the same factory values. Channel 2 is filled only when channel2
  // is true; otherwise Channels[1] stays empty, and CheckReset reads back channel 1 alone. The DAL
  // passes its AltRegMapping here, the meter always true.
  TCalibration c;
  c.Family = family;
  TChannelCalibration t;
  t.K = values;
  t.Obr = values;
  c.Channels[0] = t;
  if (channel2) c.Channels[1] = t;
  return c;
}

// Reads back what a reset wrote and lists what differs from the factory values.
template <class TDriver>
TCommandOutcome CheckReset(TDriver& d, const TCalibration& factory, int failures, const TNumberFormat& fmt) {
  TCalibration got;
  TCalibrationError error;
  // Channel 0 reads both tables and 1 reads channel 1 only, so the comparison covers exactly the
  // channels the reset wrote.
  if (!ReadCalibrationTables(d, factory.Channels[1] ? 0 : 1, got, error)) return Failure(error);
  const auto diffs = CompareCalibrations(factory, got);
  // Only values read back that differ from the factory values make the command fail, with
  // kExitCalibrationDiffers.
  TCommandOutcome o = diffs.empty() ? CommandSucceeded()
                                   : Failure(kExitCalibrationDiffers,
                                             std::to_string(diffs.size()) +
                                                 " value(s) differ from the factory values after the reset");
  // Failed writes are reported and counted in the JSON but do not fail the command by themselves.
  if (failures > 0) o.Lines.push_back(std::to_string(failures) + " write(s) failed");
  AddDifferences(o, diffs, "factory", fmt);
  o.Json.emplace_back("failed_writes", std::to_string(failures));
  return o;
}

template <class TDriver>
TCommandOutcome Table(TDriver& d, std::uint8_t channel, const TNumberFormat& fmt) {
  TCalibration c;
  TCalibrationError error;
  // Channel 0 reads the tables of both channels, 1 or 2 the tables of that channel only.
  if (!ReadCalibrationTables(d, channel, c, error)) return Failure(error);
  TCommandOutcome o = CommandSucceeded();
  AddTables(o, c, fmt);
  return o;
}

// The device number is read first and saved with the tables, so that Restore can later compare it
// with the instrument's. Nothing is saved if either read fails, and a file that cannot be written
// fails with kExitBackupFile.
template <class TDriver>
TCommandOutcome Backup(TDriver& d, const TDriverCommand& cmd, TCalibrationFamily family, const TNumberFormat& fmt) {
  TCalibration c;
  c.Family = family;
  c.DeviceNumber = d.GetDeviceNumber();
  if (d.LastError() != qvmErrOk) return Failure(d);
  TCalibrationError error;
  if (!ReadCalibrationTables(d, 0, c, error)) return Failure(error);
  std::string fileError;
  if (!QvmCalibrationFile::Save(cmd.File, c, &fileError)) return Failure(kExitBackupFile, fileError);
  TCommandOutcome o = CommandSucceeded();
  o.Lines.push_back("Device number = " + c.DeviceNumber);
  AddTables(o, c, fmt);
  o.Lines.push_back("Saved to " + cmd.File);
  o.Json.emplace_back("device_number", JsonString(c.DeviceNumber));
  o.Json.emplace_back("file", JsonString(cmd.File));
  return o;
}

template <class TDriver>
TCommandOutcome Restore(TDriver& d, const TDriverRun& run) {
  // run.Restore must hold a value; Run loads and checks the file before the port is opened.
  const TCalibration& file = *run.Restore;
  const std::string number = d.GetDeviceNumber();
  if (d.LastError() != qvmErrOk) return Failure(d);
  // On a different device number without Force nothing is written. qvmErrBadCount also makes the
  // JSON report sent as false.
  if (number != file.DeviceNumber && !run.Force) {
    TCommandOutcome o = Failure(qvmErrBadCount, "the backup is of device " + file.DeviceNumber +
                                                    ", the instrument is device " + number +
                                                    "; nothing was written (--force restores it anyway)");
    o.Json.emplace_back("device_number", JsonString(number));
    return o;
  }
  TCalibrationError error;
  // A write that fails part way can leave the instrument with a mix of old and restored values,
  // and the added line says so.
  if (!WriteCalibrationTables(d, file, error)) {
    TCommandOutcome o = Failure(error);
    o.Lines.push_back("The instrument may hold part of the backup; run the restore again");
    return o;
  }
  TCalibration got;
  // Both channels are read back and compared with the file, so a write the instrument did not keep
  // shows up as a difference.
  if (!ReadCalibrationTables(d, 0, got, error)) return Failure(error);
  const auto diffs = CompareCalibrations(file, got);
  TCommandOutcome o =
      diffs.empty()
          ? CommandSucceeded()
          : Failure(kExitCalibrationDiffers, std::to_string(diffs.size()) + " value(s) read back differ from the backup");
  if (diffs.empty()) o.Lines.push_back("Restored from " + run.Command.File + " and read back: identical");
  AddDifferences(o, diffs, "file", run.Format);
  o.Json.emplace_back("device_number", JsonString(number));
  return o;
}

}  // namespace

TCommandOutcome RunDalCommand(TqvmDal1538& Dal, const TDriverRun& Run) {
  const TDriverCommand& cmd = Run.Command;
  const TNumberFormat& fmt = Run.Format;
  // An address the selection refuses (above 127) ends the command before anything is sent.
  if (!SelectCommandAddress(Dal, Run.NetAddr)) return CommandFailed(qvmErrBadCount);
  switch (cmd.Action) {
    case TDriverAction::Number: return Number(Dal);
    case TDriverAction::Version: {
      const std::string version = Dal.GetSoftVer();
      if (Dal.LastError() != qvmErrOk) return Failure(Dal);
      TCommandOutcome o = CommandSucceeded();
      o.Lines.push_back("Software version = " + version);
      o.Json.emplace_back("version", JsonString(version));
      return o;
    }
    case TDriverAction::G: return Live(Dal, "G", Dal.ClbReadG(cmd.Channel), cmd.Channel, fmt);
    case TDriverAction::Gmax: return Live(Dal, "Gmax", Dal.ClbReadGmax(cmd.Channel), cmd.Channel, fmt);
    case TDriverAction::Sfr: {
      // The register follows the channel order, which the device number read learns.
      Dal.GetDeviceNumber();
      if (Dal.LastError() != qvmErrOk) return Failure(Dal);
      const std::uint16_t reg = Dal.SfrRegister(cmd.Channel);
      TCommandOutcome o = Live(Dal, "SFR", Dal.ClbReadSFR(cmd.Channel), cmd.Channel, fmt);
      // The register is added only on success, after the lines Live has built.
      if (o.Ok) {
        o.Lines.push_back("Register = " + std::to_string(reg));
        o.Json.emplace_back("register", std::to_string(reg));
      }
      return o;
    }
    case TDriverAction::Coefficient: return Coefficient(Dal, cmd, fmt);
    case TDriverAction::Reset: {
      // ResetK writes the factory values and counts its failed writes, which CheckReset reports
      // beside the read-back comparison.
      Dal.ResetK();
      return CheckReset(Dal, FactoryCalibration(TCalibrationFamily::Dal, TqvmDal1538::kFactoryValues, Dal.AltRegMapping()),
                        Dal.ResetFailures(), fmt);
    }
    case TDriverAction::Table: return Table(Dal, cmd.Channel, fmt);
    case TDriverAction::Backup: return Backup(Dal, cmd, TCalibrationFamily::Dal, fmt);
    case TDriverAction::Restore: return Restore(Dal, Run);
    // The meter's own actions fall through to the failure after the switch.
    case TDriverAction::FastReset:
    case TDriverAction::ResetDev: break;  // the meter's only
  }
  return Failure(qvmErrBadCount, "not a command of this family");
}

TCommandOutcome RunZorCommand(TqvmZor360& Zor, const TDriverRun& Run) {
  const TDriverCommand& cmd = Run.Command;
  const TNumberFormat& fmt = Run.Format;
  if (!SelectCommandAddress(Zor, Run.NetAddr)) return CommandFailed(qvmErrBadCount);
  // The meter takes writes of its memory only after it was unlocked.
  const bool writesTable = cmd.Action == TDriverAction::Reset || cmd.Action == TDriverAction::Restore ||
                           (cmd.Action == TDriverAction::Coefficient && cmd.Value);
  if (writesTable) {
    // The unlock runs before the switch, so a failed unlock ends the command before any write is
    // attempted.
    Zor.UnlockWrite();
    if (Zor.LastError() != qvmErrOk) return Failure(Zor);
  }
  switch (cmd.Action) {
    case TDriverAction::Number: return Number(Zor);
    case TDriverAction::G: return Live(Zor, "G", Zor.ClbReadG(cmd.Channel), cmd.Channel, fmt);
    case TDriverAction::Sfr: return Live(Zor, "SFR", Zor.ClbReadSFR(cmd.Channel), cmd.Channel, fmt);
    case TDriverAction::Coefficient: return Coefficient(Zor, cmd, fmt);
    case TDriverAction::Reset: {
      Zor.ResetK();
      return CheckReset(Zor, FactoryCalibration(TCalibrationFamily::Zor, TqvmZor360::kFactoryValues, true),
                        Zor.ResetFailures(), fmt);
    }
    case TDriverAction::FastReset:
    case TDriverAction::ResetDev: {
      // Both resets answer with one byte, which is shown in decimal.
      const std::uint8_t answer = cmd.Action == TDriverAction::FastReset ? Zor.FastResetK() : Zor.ResetDevK();
      if (Zor.LastError() != qvmErrOk) return Failure(Zor);
      TCommandOutcome o = CommandSucceeded();
      o.Lines.push_back("Answer = " + std::to_string(answer));
      o.Json.emplace_back("answer", std::to_string(answer));
      return o;
    }
    case TDriverAction::Table: return Table(Zor, cmd.Channel, fmt);
    case TDriverAction::Backup: return Backup(Zor, cmd, TCalibrationFamily::Zor, fmt);
    case TDriverAction::Restore: return Restore(Zor, Run);
    // The DAL's own actions fall through to the failure after the switch.
    case TDriverAction::Version:
    case TDriverAction::Gmax: break;  // the DAL's only
  }
  return Failure(qvmErrBadCount, "not a command of this family");
}

/*
 * Runs the service commands through the identify and correction runners and fills one
 * TCommandOutcome: the printable lines, JSON members, notes, failure message and exit code.
 * RunServiceCommand switches on the action. Each correction path first passes its result through
 * Refused, which writes an unsupported or refused-address outcome and ends that case. Failure exit
 * codes come from a protocol error through FailureCode.
 */
#include "ServiceCommands.h"

#include <cstdio>

#include "CliOutput.h"
#include "IdentifyCommand.h"
#include "QvmCp1251.h"
#include "QvmText.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

namespace {

// Indexed by position in r.Fields, so it names the fields in order.
const char* const kIdFieldNames[4] = {"type", "software", "version", "crc"};

// Four decimals, e.g. 1.5 gives "1.5000". The same text is used both for output and to compare
// stored values with shown ones.
std::string Fixed4(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

const char* PathName(TIdPath path) {
  switch (path) {
    case TIdPath::Zor340Ext: return "zor340-ext";
    case TIdPath::MeterFamily: return "meter-family";
    case TIdPath::Modbus: return "modbus";
    case TIdPath::None: break;
  }
  return "none";
}

// The exit code of a failure: the protocol's code, never 0.
std::uint32_t FailureCode(std::uint32_t lastError) { return lastError != 0 ? lastError : qvmErrTimeout; }

void Identify(TqvmZor360& zor, TqvmDal1538& dal, const TServiceRun& run, TCommandOutcome& o) {
  // Only the protocol chosen by run.Modbus is asked.
  const TIdentifyResult r = run.Modbus ? IdentifyModbus(dal, run.NetAddr) : IdentifyMeter(zor, run.NetAddr, run.ExtInfo);
  // A refused address ends the command with qvmErrBadCount and none of the lines below.
  if (r.AddressRefused) {
    o = CommandFailed(qvmErrBadCount);
    return;
  }
  o.Ok = r.Found;
  o.Lines.push_back(r.Status.Text);
  o.Lines.push_back(std::string("path: ") + PathName(r.Path));
  if (r.Path == TIdPath::MeterFamily) o.Lines.push_back("family: " + std::to_string(r.FamilyIndex));
  if (r.Path == TIdPath::Modbus) o.Lines.push_back("variant: " + std::to_string(r.VariantIndex));
  o.Lines.push_back("device number: " + r.DeviceNumber);
  for (std::size_t i = 0; i < r.Fields.size(); ++i) o.Lines.push_back(std::string(kIdFieldNames[i]) + ": " + r.Fields[i]);
  o.Text = QvmCp1251::ToUtf8(r.IdText);
  o.Json.emplace_back("status", JsonString(r.Status.Text));
  o.Json.emplace_back("path", JsonString(PathName(r.Path)));
  // The JSON always carries both family and variant, whatever the path. The text lines show only
  // the one that applies to the path.
  o.Json.emplace_back("family", std::to_string(r.FamilyIndex));
  o.Json.emplace_back("variant", std::to_string(r.VariantIndex));
  o.Json.emplace_back("device_number", JsonString(r.DeviceNumber));
  for (std::size_t i = 0; i < r.Fields.size(); ++i) o.Json.emplace_back(kIdFieldNames[i], JsonString(r.Fields[i]));
  if (!r.Found) {
    o.Message = r.Status.Text;
    const std::uint32_t last = run.Modbus ? dal.LastError() : zor.LastError();
    // An answer that was not recognised exits with kExitUnsupported. Any other failure exits with
    // the chosen master's last error, or qvmErrTimeout if that is 0.
    o.ErrorCode = r.Unrecognised ? kExitUnsupported : FailureCode(last);
    // Silence may be the other protocol's instrument: say which option asks it.
    // Asking both in one run would double a failure's wait and answer with a
    // path the user did not choose.
    if (o.ErrorCode == qvmErrTimeout) {
      const std::string at = " answered at address " + std::to_string(run.NetAddr);
      o.Notes.push_back(run.Modbus ? "no Modbus instrument" + at + "; a meter? try identify without --modbus"
                                   : "no meter" + at + "; a Modbus instrument? try identify --modbus");
    }
  }
}

// The refusal of an instrument without "DAL" in its identification text, with
// the window's text. A line where nothing answered exits with the protocol's
// code (no reply), not as a refused instrument.
bool Refused(const TCorrectionResult& r, const TqvmZor360& zor, TCommandOutcome& o) {
  if (r.Supported) return false;
  if (r.AddressRefused) {
    o = CommandFailed(qvmErrBadCount);
    return true;
  }
  // Uses the runner's own status text when it has one, otherwise the unsupported text built from
  // the identification.
  o.Lines.push_back(r.Status.Text.empty() ? UnsupportedText(r.IdText) : r.Status.Text);
  o.Message = o.Lines.back();
  // An empty identification together with a recorded error means the line failed, so the
  // protocol's code is the exit code. Any other refusal exits with kExitUnsupported.
  o.ErrorCode = r.IdText.empty() && zor.LastError() != 0 ? zor.LastError() : kExitUnsupported;
  o.Text = QvmCp1251::ToUtf8(r.IdText);
  return true;
}

std::string ValuesJson(const TCorrection& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < kCorrectionCount; ++i) {
    s += (i ? "," : "") + JsonString(kCorrectionNames[i]) + ":" + Fixed4(v[i]);
  }
  return s + "}";
}

}  // namespace

TCommandOutcome RunServiceCommand(TqvmZor360& Zor, TqvmDal1538& Dal, const TServiceRun& Run) {
  TCommandOutcome o;
  const TServiceCommand& c = Run.Command;
  switch (c.Action) {
    case TServiceAction::Identify: Identify(Zor, Dal, Run, o); break;
    case TServiceAction::CorrectionWrite: {
      // The clamped values are what gets written and printed. c.Values is kept only to detect and
      // report the clamping.
      const TCorrection values = ClampCorrection(c.Values);
      for (std::size_t i = 0; i < kCorrectionCount; ++i) {
        // A note needs both conditions: the clamped value differs, and the given value lay outside
        // its range. For example, if a coefficient's maximum were 2 and 9 was given, the note
        // would read "9.0000 clamped to 2.0000".
        if (values[i] != c.Values[i] && (c.Values[i] < CorrectionMin(i) || c.Values[i] > CorrectionMax(i))) {
          o.Notes.push_back(std::string(kCorrectionNames[i]) + " " + Fixed4(c.Values[i]) + " clamped to " +
                            Fixed4(values[i]) + " (" + Fixed4(CorrectionMin(i)) + " .. " + Fixed4(CorrectionMax(i)) +
                            ")");
        }
      }
      const TCorrectionResult r = WriteCorrection(Zor, Run.NetAddr, kWriterNumber, values);
      if (Refused(r, Zor, o)) break;
      o.Ok = r.Ok;
      o.Lines.push_back(r.Status.Text);
      for (std::size_t i = 0; i < kCorrectionCount; ++i) {
        o.Lines.push_back(std::string(kCorrectionNames[i]) + " " + Fixed4(values[i]));
      }
      if (r.Stamp) o.Lines.push_back("stamp " + StampText(*r.Stamp));
      o.Json.emplace_back("status", JsonString(r.Status.Text));
      o.Json.emplace_back("values", ValuesJson(values));
      // At this point Notes holds only clamp notes, so "clamped" is true exactly when one was
      // added.
      o.Json.emplace_back("clamped", o.Notes.empty() ? "false" : "true");
      o.Json.emplace_back("stamp_error", std::to_string(r.StampError));
      o.Json.emplace_back("coefficient_error", std::to_string(r.CoefficientError));
      if (!r.Ok) {
        o.Message = r.Status.Text;
        // The stamp's error wins over the coefficients' error. If both are 0 while r.Ok is false,
        // FailureCode gives qvmErrTimeout.
        o.ErrorCode = FailureCode(r.StampError != 0 ? r.StampError : r.CoefficientError);
      }
      break;
    }
    case TServiceAction::CorrectionRead: {
      const TCorrectionResult r = ReadCorrection(Zor, Run.NetAddr);
      if (Refused(r, Zor, o)) break;
      o.Ok = r.Ok;
      o.Lines.push_back(r.Status.Text);
      o.Json.emplace_back("status", JsonString(r.Status.Text));
      if (r.Values) {
        // As the fields show them: clamped into their ranges.
        const TCorrection shown = ClampCorrection(*r.Values);
        for (std::size_t i = 0; i < kCorrectionCount; ++i) {
          std::string line = std::string(kCorrectionNames[i]) + " " + Fixed4(shown[i]);
          // The stored value is added only when its four-decimal text differs from the shown one.
          // A stored 2.00001 with a maximum of 2 prints no "stored" note, because both texts are
          // "2.0000".
          const double stored = (*r.Values)[i];
          if (Fixed4(stored) != Fixed4(shown[i])) line += " (stored " + QvmText::SingleText(static_cast<float>(stored)) + ")";
          o.Lines.push_back(line);
        }
        o.Json.emplace_back("values", ValuesJson(shown));
        // "stored" keeps the values as read, unclamped, still at four decimals.
        o.Json.emplace_back("stored", ValuesJson(*r.Values));
      } else {
        o.Message = r.Status.Text;
        o.ErrorCode = FailureCode(r.CoefficientError);
      }
      break;
    }
    case TServiceAction::Stamp: {
      const TCorrectionResult r = ReadStamp(Zor, Run.NetAddr);
      if (Refused(r, Zor, o)) break;
      o.Ok = r.Ok;
      if (r.Ok) {
        o.Lines.push_back(r.Status.Text);
        o.Json.emplace_back("stamp", JsonString(r.Status.Text));
        // True only when a stamp came back and StampMarked accepts it.
        o.Json.emplace_back("stamped", r.Stamp && StampMarked(*r.Stamp) ? "true" : "false");
      } else {
        o.Message = "the stamp could not be read";
        o.ErrorCode = FailureCode(r.CoefficientError);
      }
      break;
    }
  }
  return o;
}

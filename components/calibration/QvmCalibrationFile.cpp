/*
 * Turns a TCalibration into a fixed-layout JSON text and back, and saves and loads it as a file.
 * ToJson writes the format, version, family, device, date, optional checksums and each present
 * channel. FromJson hands the text to TReader, which walks the parsed QvmJson tree and stops at
 * the first fault with a path such as "channels[1].K[4]". Save writes a sibling temporary file and
 * renames it over the target; Load caps the size at kMaxFileSize before parsing.
 */
#include "QvmCalibrationFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <limits>

#include "QvmJson.h"
#include "QvmText.h"

namespace QvmCalibrationFile {

namespace {

using QvmJson::TValue;
using TKind = QvmJson::TValue::TKind;

// JSON has no NaN or infinity, so non-finite values are written as quoted text. The reader accepts
// only "nan", "inf" and "-inf" as strings.
std::string ValueText(float v) {
  const std::string text = QvmText::SingleText(v);
  return std::isfinite(v) ? text : QvmJson::Quote(text);
}

// Produces "[a, b, ...]" with ", " between items and no trailing comma.
std::string ValueList(const std::array<float, QvmCoefficients::kIndexCount>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + ValueText(values[i]);
  return out + "]";
}

// Reading: every step names where it is in the file.
class TReader {
 public:
  // Holds the first failure, since every step returns as soon as one fails.
  std::string Error;

  bool Fail(const std::string& where, const std::string& what) {
    Error = where + ": " + what;
    return false;
  }

  // A missing member is reported at the enclosing place, e.g. channels[0]: the member "K" is
  // missing. A wrong type is reported at the member itself, e.g. channels[0].K: has the wrong
  // type.
  const TValue* Member(const TValue& obj, const char* name, TKind kind, const std::string& where) {
    const TValue* v = obj.Find(name);
    if (v == nullptr) {
      Fail(where, std::string("the member \"") + name + "\" is missing");
      return nullptr;
    }
    if (!v->Is(kind)) {
      Fail(where + "." + name, "has the wrong type");
      return nullptr;
    }
    return v;
  }

  // A number that QvmText::ParseSingle rejects is reported as beyond single precision.
  bool Value(const TValue& v, const std::string& where, float& out) {
    if (v.Is(TKind::Number)) {
      // JSON's number grammar is a subset of the one parsed here.
      const auto f = QvmText::ParseSingle(v.Text);
      if (!f) return Fail(where, v.Text + " is beyond single precision");
      out = *f;
      return true;
    }
    if (v.Is(TKind::String)) {
      // The comparison is exact, so "NaN" or "Inf" is refused.
      if (v.Text == "nan") out = std::numeric_limits<float>::quiet_NaN();
      else if (v.Text == "inf") out = std::numeric_limits<float>::infinity();
      else if (v.Text == "-inf") out = -std::numeric_limits<float>::infinity();
      else return Fail(where, "\"" + v.Text + "\" is not a value");
      return true;
    }
    return Fail(where, "is not a value");
  }

  bool Table(const TValue& channel, const char* name, const std::string& where,
             std::array<float, QvmCoefficients::kIndexCount>& out) {
    const TValue* list = Member(channel, name, TKind::Array, where);
    if (list == nullptr) return false;
    const std::string at = where + "." + name;
    // The count must equal kIndexCount exactly; a short or long list fails before any item is
    // read.
    if (list->Items.size() != out.size())
      return Fail(at, "holds " + std::to_string(list->Items.size()) + " values, not " + std::to_string(out.size()));
    // Out may be partly filled on failure; Read then drops the whole calibration.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!Value(list->Items[i], at + "[" + std::to_string(i) + "]", out[i])) return false;
    return true;
  }

  std::optional<TCalibration> Read(std::string_view text) {
    std::string why;
    const auto parsed = QvmJson::Parse(text, &why);
    if (!parsed) {
      Fail("not JSON", why);
      return std::nullopt;
    }
    const TValue& root = *parsed;
    if (!root.Is(TKind::Object)) {
      Fail("the file", "is not a JSON object");
      return std::nullopt;
    }
    // Each check returns at once, so Error names only the first problem in file order.
    const TValue* format = Member(root, "format", TKind::String, "the file");
    if (format == nullptr) return std::nullopt;
    if (format->Text != kFormat) {
      Fail("format", "\"" + format->Text + "\" is not \"" + std::string(kFormat) + "\"");
      return std::nullopt;
    }
    const TValue* version = Member(root, "version", TKind::Number, "the file");
    if (version == nullptr) return std::nullopt;
    // The version is compared as text with std::to_string(kVersion), so the same number written
    // another way, such as with a fraction, is refused.
    if (version->Text != std::to_string(kVersion)) {
      Fail("version", version->Text + " is not a version this program reads (" + std::to_string(kVersion) + ")");
      return std::nullopt;
    }
    TCalibration c;
    const TValue* family = Member(root, "family", TKind::String, "the file");
    if (family == nullptr) return std::nullopt;
    // The family spellings come from CalibrationFamilyName, so files and commands use the same
    // words.
    if (family->Text == CalibrationFamilyName(TCalibrationFamily::Dal)) {
      c.Family = TCalibrationFamily::Dal;
    } else if (family->Text == CalibrationFamilyName(TCalibrationFamily::Zor)) {
      c.Family = TCalibrationFamily::Zor;
    } else {
      Fail("family", "\"" + family->Text + "\" is neither \"dal\" nor \"zor\"");
      return std::nullopt;
    }
    const TValue* device = Member(root, "device", TKind::String, "the file");
    if (device == nullptr) return std::nullopt;
    // The digits-only test refuses signs, spaces and prefixes; the range test then refuses values
    // above 32 bits.
    if (device->Text.find_first_not_of("0123456789") != std::string::npos ||
        !QvmText::ParseUnsigned(device->Text, 0, 0xFFFFFFFF)) {
      Fail("device", "\"" + device->Text + "\" is not a device number");
      return std::nullopt;
    }
    c.DeviceNumber = device->Text;
    const TValue* date = Member(root, "date", TKind::String, "the file");
    if (date == nullptr) return std::nullopt;
    c.Date = date->Text;
    const TValue* channels = Member(root, "channels", TKind::Array, "the file");
    if (channels == nullptr) return std::nullopt;
    for (std::size_t k = 0; k < channels->Items.size(); ++k) {
      const std::string where = "channels[" + std::to_string(k) + "]";
      const TValue& ch = channels->Items[k];
      if (!ch.Is(TKind::Object)) {
        Fail(where, "is not an object");
        return std::nullopt;
      }
      const TValue* number = Member(ch, "channel", TKind::Number, where);
      if (number == nullptr) return std::nullopt;
      // Only 1..kChannelCount is accepted, and the duplicate test below keeps one entry per
      // channel.
      const auto n = QvmText::ParseUnsigned(number->Text, 1, QvmCoefficients::kChannelCount);
      if (!n) {
        Fail(where + ".channel", number->Text + " is not a channel (1 or 2)");
        return std::nullopt;
      }
      if (c.Channels[*n - 1]) {
        Fail(where + ".channel", "channel " + number->Text + " appears twice");
        return std::nullopt;
      }
      TChannelCalibration values;
      // The tables are read as they stand; whether the low K and Obr indices agree is left to
      // CheckCalibration.
      if (!Table(ch, "K", where, values.K) || !Table(ch, "Obr", where, values.Obr)) return std::nullopt;
      c.Channels[*n - 1] = values;
    }
    // A file must hold every channel; a missing one fails even when the present ones are valid.
    for (std::size_t k = 0; k < c.Channels.size(); ++k) {
      if (!c.Channels[k]) {
        Fail("channels", "channel " + std::to_string(k + 1) + " is missing");
        return std::nullopt;
      }
    }
    // The checksum block is optional and read loosely: a wrong type or unparsable text is ignored,
    // not an error. The text is read as hex, so "1A2B" gives 0x1A2B.
    if (const TValue* sum = root.Find("checksum"); sum != nullptr && sum->Is(TKind::Object)) {
      const TValue* stored = sum->Find("stored");
      const TValue* computed = sum->Find("computed");
      if (stored && stored->Is(TKind::String)) {
        if (auto v = QvmText::ParseUnsigned("0x" + stored->Text, 0, 0xFFFF)) c.StoredChecksum = static_cast<std::uint16_t>(*v);
      }
      if (computed && computed->Is(TKind::String)) {
        if (auto v = QvmText::ParseUnsigned("0x" + computed->Text, 0, 0xFFFF)) c.ComputedChecksum = static_cast<std::uint16_t>(*v);
      }
    }
    return c;
  }
};

}  // namespace

std::string ToJson(const TCalibration& Calibration) {
  std::string out = "{\n";
  out += "  \"format\": " + QvmJson::Quote(kFormat) + ",\n";
  out += "  \"version\": " + std::to_string(kVersion) + ",\n";
  out += "  \"family\": " + QvmJson::Quote(CalibrationFamilyName(Calibration.Family)) + ",\n";
  out += "  \"device\": " + QvmJson::Quote(Calibration.DeviceNumber) + ",\n";
  out += "  \"date\": " + QvmJson::Quote(Calibration.Date) + ",\n";
  // Checksums are written only when both are known, which only the meter read sets.
  if (Calibration.StoredChecksum && Calibration.ComputedChecksum) {
    out += "  \"checksum\": {\"stored\": " + QvmJson::Quote(QvmText::Hex16(*Calibration.StoredChecksum)) +
           ", \"computed\": " + QvmJson::Quote(QvmText::Hex16(*Calibration.ComputedChecksum)) + "},\n";
  }
  out += "  \"channels\": [";
  bool first = true;
  // The channel number written is k + 1, matching the reader's index *n - 1.
  for (std::size_t k = 0; k < Calibration.Channels.size(); ++k) {
    const auto& c = Calibration.Channels[k];
    if (!c) continue;
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\"channel\": " + std::to_string(k + 1) + ",\n";
    out += "     \"K\": " + ValueList(c->K) + ",\n";
    out += "     \"Obr\": " + ValueList(c->Obr) + "}";
  }
  // With no channels present the list comes out as "[", a newline and "  ]".
  out += "\n  ]\n}\n";
  return out;
}

// Error is written only on failure and only when it is not null.
std::optional<TCalibration> FromJson(std::string_view Text, std::string* Error) {
  TReader reader;
  auto c = reader.Read(Text);
  if (!c && Error != nullptr) *Error = reader.Error;
  return c;
}

namespace {

// Lets Save and Load accept a null Error.
bool Fail(std::string* Error, std::string text) {
  if (Error != nullptr) *Error = std::move(text);
  return false;
}

}  // namespace

bool Save(const std::string& Path, const TCalibration& Calibration, std::string* Error) {
  // Path is untouched until the whole text is written and flushed; any failure removes the
  // temporary file.
  const std::string temp = Path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) return Fail(Error, "cannot write " + temp + ": " + std::strerror(errno));
    f << ToJson(Calibration);
    // The flush makes write errors show before the rename. The block ends the stream, closing it
    // before rename runs.
    f.flush();
    if (!f) {
      Fail(Error, "cannot write " + temp + ": " + std::strerror(errno));
      f.close();
      std::remove(temp.c_str());
      return false;
    }
  }
  // On POSIX rename replaces an existing Path in one step, so a reader sees either the old file or
  // the new one.
  if (std::rename(temp.c_str(), Path.c_str()) != 0) {
    Fail(Error, "cannot write " + Path + ": " + std::strerror(errno));
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::optional<TCalibration> Load(const std::string& Path, std::string* Error) {
  std::error_code ec;
  // A directory or other non-file at Path is refused with its own message. An error from the
  // checks themselves falls through to the open.
  if (std::filesystem::exists(Path, ec) && !std::filesystem::is_regular_file(Path, ec)) {
    Fail(Error, "cannot read " + Path + ": not a file");
    return std::nullopt;
  }
  std::ifstream f(Path, std::ios::binary);
  if (!f) {
    Fail(Error, "cannot read " + Path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  // Reading one byte more than the limit tells a file of exactly kMaxFileSize bytes (accepted)
  // from a larger one (refused) without reading all of it.
  text.resize(kMaxFileSize + 1);
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() counts as failure here: a short file sets eof and fail, which is the normal case.
  if (f.bad()) {
    Fail(Error, "cannot read " + Path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(f.gcount()));
  if (text.size() > kMaxFileSize) {
    Fail(Error, Path + ": larger than a calibration backup can be (" + std::to_string(kMaxFileSize) + " bytes)");
    return std::nullopt;
  }
  std::string why;
  auto c = FromJson(text, &why);
  // The reader's message gets the path in front of it, e.g. "<path>: channels[0].K: holds ...
  // values, not ...".
  if (!c) Fail(Error, Path + ": " + why);
  return c;
}

}  // namespace QvmCalibrationFile

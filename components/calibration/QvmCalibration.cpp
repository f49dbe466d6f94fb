/*
 * Reads, checks, writes and compares the two-channel K and Obr coefficient tables of both
 * instrument families through their drivers. The Dal path reads and writes one value per call; the
 * Zor path reads the whole table image once, takes the values and both checksums from it, and
 * writes one block per channel. Every driver failure passes through a Failed overload that fills
 * TCalibrationError and returns false. CheckCalibration is meant to run before a write, and
 * CompareCalibrations afterwards against a fresh read.
 */
#include "QvmCalibration.h"

#include <bit>

#include "QvmClock.h"
#include "QvmText.h"
#include "qvmDal1538.h"
#include "qvmZor360.h"

using QvmCoefficients::TTable;
using QvmCoefficients::kFirstOwnIndex;
using QvmCoefficients::kIndexCount;

namespace {

// The order K then Obr sets the order of problems and differences within each channel.
constexpr TTable kTables[] = {TTable::K, TTable::Obr};

const char* TableName(TTable Table) { return Table == TTable::K ? "K" : "Obr"; }

// The channels a request names: 1, 2, or both for 0.
std::vector<std::uint8_t> ChannelsOf(std::uint8_t Channel) {
  // Any other value is taken as the single channel it names.
  if (Channel == 0) return {1, 2};
  return {Channel};
}

// Always returns false, so a caller can return it directly. The Dal variant adds the Modbus
// exception to the text.
bool Failed(const TqvmDal1538& Dal, const std::string& What, TCalibrationError& Error) {
  Error.Code = Dal.LastError();
  Error.Message = What + " failed: " + QvmErrorText(Error.Code, TqvmProtocolKind::Modbus, Dal.LastException());
  return false;
}

bool Failed(const TqvmZor360& Zor, const std::string& What, TCalibrationError& Error) {
  Error.Code = Zor.LastError();
  Error.Message = What + " failed: " + QvmErrorText(Error.Code, TqvmProtocolKind::Meter);
  return false;
}

// Compares bit patterns rather than using ==: a NaN matches the same NaN, while 0.0f (0x00000000)
// and -0.0f (0x80000000) differ.
bool SameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

const char* CalibrationFamilyName(TCalibrationFamily Family) {
  return Family == TCalibrationFamily::Dal ? "dal" : "zor";
}

std::string CoefficientName(std::uint8_t Channel, TTable Table, std::uint8_t Index) {
  return "channel " + std::to_string(Channel) + " " + TableName(Table) + " " + std::to_string(Index);
}

std::string CalibrationDateNow() { return QvmClock::DateTimeText(QvmClock::Now()); }

// --- reading -----------------------------------------------------------------

bool ReadCalibrationTables(TqvmDal1538& Dal, std::uint8_t Channel, TCalibration& Out, TCalibrationError& Error) {
  // Family and Date are set before any read. On failure Out keeps them, and with Channel 0 it also
  // keeps channel 1 if channel 2's reads fail.
  Out.Family = TCalibrationFamily::Dal;
  Out.Date = CalibrationDateNow();
  for (const std::uint8_t ch : ChannelsOf(Channel)) {
    TChannelCalibration c;
    // K is read in full first, because the low Obr indices are copied from it.
    for (std::uint8_t i = 0; i < kIndexCount; ++i) {
      if (!Dal.ClbReadK(ch, i, c.K[i])) return Failed(Dal, "reading " + CoefficientName(ch, TTable::K, i), Error);
    }
    for (std::uint8_t i = 0; i < kIndexCount; ++i) {
      // Obr 0 and 1 are K's registers.
      if (i < kFirstOwnIndex) {
        // These Obr cells are not read again: they are the same registers as K's.
        c.Obr[i] = c.K[i];
      } else if (!Dal.ClbReadObr(ch, i, c.Obr[i])) {
        return Failed(Dal, "reading " + CoefficientName(ch, TTable::Obr, i), Error);
      }
    }
    // The channel is stored only after both of its tables are complete, so a failed read leaves no
    // half-filled channel.
    Out.Channels[ch - 1] = c;
  }
  return true;
}

bool ReadCalibrationTables(TqvmZor360& Zor, std::uint8_t Channel, TCalibration& Out, TCalibrationError& Error) {
  Out.Family = TCalibrationFamily::Zor;
  Out.Date = CalibrationDateNow();
  TqvmZor360::TTableImage image{};
  // The checksums are recorded but not compared here; TCalibration::ChecksumOk reports whether
  // they match.
  if (!Zor.ClbReadTable(image)) return Failed(Zor, "reading the calibration table", Error);
  Out.StoredChecksum = TqvmZor360::StoredChecksum(image);
  Out.ComputedChecksum = TqvmZor360::TableChecksum(image);
  for (const std::uint8_t ch : ChannelsOf(Channel)) {
    TChannelCalibration c;
    for (std::uint8_t i = 0; i < kIndexCount; ++i) {
      // Every index of both tables is taken from the one image, so no further exchange is needed.
      c.K[i] = TqvmZor360::ImageValue(image, TTable::K, ch, i);
      c.Obr[i] = TqvmZor360::ImageValue(image, TTable::Obr, ch, i);
    }
    Out.Channels[ch - 1] = c;
  }
  return true;
}

// --- checking and writing ------------------------------------------------------

std::vector<std::string> CheckCalibration(const TCalibration& Calibration, TCalibrationFamily Instrument) {
  std::vector<std::string> problems;
  // A family mismatch does not stop the check, so every problem is listed in one pass.
  if (Calibration.Family != Instrument) {
    problems.push_back(std::string("the calibration is of a ") + CalibrationFamilyName(Calibration.Family) +
                       " instrument, not of a " + CalibrationFamilyName(Instrument) + " one");
  }
  for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch) {
    const auto& c = Calibration.Channels[ch - 1];
    // An absent channel is skipped, so a one-channel calibration is checked only for its channel.
    if (!c) continue;
    for (std::uint8_t i = 0; i < kFirstOwnIndex; ++i) {
      // Both -0.0f against 0.0f and two different NaNs count as differing here.
      if (!SameBits(c->K[i], c->Obr[i])) {
        problems.push_back(CoefficientName(ch, TTable::K, i) + " (" + QvmText::SingleText(c->K[i]) + ") and Obr " +
                           std::to_string(i) + " (" + QvmText::SingleText(c->Obr[i]) +
                           ") differ, but they are the same value in the instrument");
      }
    }
    // The range rule applies only to Dal. The low Obr indices are skipped because their K
    // counterparts are checked.
    if (Instrument == TCalibrationFamily::Dal) {
      for (TTable t : kTables) {
        for (std::uint8_t i = 0; i < kIndexCount; ++i) {
          if (t == TTable::Obr && i < kFirstOwnIndex) continue;
          if (!TqvmDal1538::CanHold(i, c->Value(t, i))) {
            problems.push_back(CoefficientName(ch, t, i) + ": " + QvmText::SingleText(c->Value(t, i)) +
                               " cannot be kept: index 0 holds a whole number from " +
                               std::to_string(TqvmDal1538::kIndex0Min) + " to " +
                               std::to_string(TqvmDal1538::kIndex0Max));
          }
        }
      }
    }
  }
  return problems;
}

// Obr starts at kFirstOwnIndex because the writes of K already set the shared low cells. Writes
// done before a failure stay in the instrument.
bool WriteCalibrationTables(TqvmDal1538& Dal, const TCalibration& Calibration, TCalibrationError& Error) {
  for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch) {
    const auto& c = Calibration.Channels[ch - 1];
    if (!c) continue;
    for (std::uint8_t i = 0; i < kIndexCount; ++i) {
      if (!Dal.ClbWriteK(ch, i, c->K[i]))
        return Failed(Dal, "writing " + CoefficientName(ch, TTable::K, i), Error);
    }
    for (std::uint8_t i = kFirstOwnIndex; i < kIndexCount; ++i) {
      if (!Dal.ClbWriteObr(ch, i, c->Obr[i]))
        return Failed(Dal, "writing " + CoefficientName(ch, TTable::Obr, i), Error);
    }
  }
  return true;
}

bool WriteCalibrationTables(TqvmZor360& Zor, const TCalibration& Calibration, TCalibrationError& Error) {
  for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch) {
    const auto& c = Calibration.Channels[ch - 1];
    if (!c) continue;
    // The block is built from both tables of the channel and sent in one write.
    const TqvmZor360::TBlockValues block = QvmZorTable::BlockValues(c->K, c->Obr);
    if (!Zor.ClbWriteAll(ch, block))
      return Failed(Zor, "writing the table of channel " + std::to_string(ch), Error);
  }
  return true;
}

// --- comparing ----------------------------------------------------------------

std::vector<TCalibrationDifference> CompareCalibrations(const TCalibration& Expected, const TCalibration& Actual) {
  // A channel absent on either side is skipped. The order is channel, then K before Obr, then
  // index; e.g. K 3 of 1.0 against 1.0000001 gives one entry for channel ch, table K, index 3.
  std::vector<TCalibrationDifference> out;
  for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch) {
    const auto& e = Expected.Channels[ch - 1];
    const auto& a = Actual.Channels[ch - 1];
    if (!e || !a) continue;
    for (TTable t : kTables) {
      for (std::uint8_t i = 0; i < kIndexCount; ++i) {
        if (t == TTable::Obr && i < kFirstOwnIndex) continue;
        if (!SameBits(e->Value(t, i), a->Value(t, i))) out.push_back({ch, t, i, e->Value(t, i), a->Value(t, i)});
      }
    }
  }
  return out;
}

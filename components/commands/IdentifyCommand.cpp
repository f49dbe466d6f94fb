// The identification command: the two searches and the result step.
#include "IdentifyCommand.h"

#include <cstdio>
#include <string_view>

#include "CommandAddress.h"
#include "InstrumentIdTables.h"
#include "QvmWire.h"
#include "qvmDal1538.h"
#include "qvmModBusRegisters.h"
#include "qvmZetMemory.h"
#include "qvmZor360.h"

namespace {

namespace Mem = QvmZetMemory;

constexpr const char* kNoConnection = "Не удалось установить связь с прибором";
constexpr const char* kUnknownType = "Неизвестный тип прибора";

// Device numbers of this length and more starting with these digits take SpecialIdRow.
constexpr std::size_t kSpecialNumberMinLength = 6;
// Checked only for ZOR-360 texts, and any prefix match sets Special: "115432" qualifies, while
// "11543" is too short.
constexpr std::string_view kSpecialPrefixes[] = {"11", "12"};

// Modbus variants by index.
constexpr int kVariantDal = 0;
// Indices into ModbusIdTable; the Modbus search picks one from the identification text.
constexpr int kVariantTdal2 = 1;
constexpr int kVariantTdal2Second = 2;
constexpr int kVariantTdal = 3;
constexpr int kVariantTdalR = 4;

// Plain byte search on the raw code page 1251 text.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Where buffer B takes the software's CRC, after the identification block.
constexpr std::size_t kCrcPos = 16;

// Working buffers of one run, zeroed at its start.
struct TBuffers {
  // A takes the signature, the ZOR-340 check or the variant registers; B takes the identification
  // block with the software CRC from position 16; Word takes the ZOR-340 device number or the
  // clock check.
  std::array<std::uint8_t, 32> A{};
  std::array<std::uint8_t, 32> B{};
  std::array<std::uint8_t, 4> Word{};
};

void Fill(TIdentifyResult& r, const TInstrumentIdRow& row) {
  // Copies all four texts of a row; empty texts give empty fields.
  r.Fields = {row.DevType, row.PoName, row.PoVer, row.Crc};
}

// The result step: status and fields.
void Finish(TIdentifyResult& r, const TBuffers& buf) {
  if (!r.Found) {
    // Only an answered instrument of unknown kind gets the unknown-type text; a refused address,
    // an empty reply or an empty device number all give the no-connection text.
    r.Status = {r.Unrecognised ? kUnknownType : kNoConnection, TStatusKind::Failure};
    return;
  }
  r.Status = {kStatusReadOk, TStatusKind::Success};
  // Found but without readable data: a success status with the fields left empty.
  if (!r.DataOK) return;
  switch (r.Path) {
    case TIdPath::MeterFamily:
      // Precedence: the meter's own block first, then the special ZOR-360 row, then the family
      // row.
      if (r.ExtOK) {
        const std::uint8_t type = buf.B[Mem::kIdBlockTypePos];
        // A type byte beyond the table leaves the type and name empty.
        if (type < TypeIdTable.size()) {
          r.Fields[0] = TypeIdTable[type].DevType;
          r.Fields[1] = TypeIdTable[type].PoName;
        }
        r.Fields[2] = VersionText(buf.B[Mem::kIdBlockMajorPos], buf.B[Mem::kIdBlockMinorPos]);
        // The fixed subspan must have extent 4 to bind to CrcIdentifierText, so kSoftwareCrcSize
        // has to stay 4 for this to compile.
        r.Fields[3] = CrcIdentifierText(std::span(buf.B).subspan<kCrcPos, Mem::kSoftwareCrcSize>());
      } else if (r.Special) {
        Fill(r, SpecialIdRow);
      } else {
        Fill(r, FamilyIdTable[static_cast<std::size_t>(r.FamilyIndex)]);
      }
      break;
    case TIdPath::Modbus: Fill(r, ModbusIdTable[static_cast<std::size_t>(r.VariantIndex)]); break;
    case TIdPath::Zor340Ext: Fill(r, MeterIdTable[kZor340MeterIdKey - 1]); break;
    case TIdPath::None: break;
  }
}

void IdentifyZor340Ext(TqvmZor360& zor, TIdentifyResult& r, TBuffers& buf) {
  r.Path = TIdPath::Zor340Ext;
  // A failed read leaves the word zeroed, so the number reads 0: this path
  // counts as found whatever the read did.
  zor.ReadRtc2k(Mem::kZor340DeviceNumberAddr, buf.Word, Mem::kDeviceNumberSize);
  r.DeviceNumber = std::to_string(QvmWire::GetU32(buf.Word));
  r.Found = true;
  // DataOK rests only on this check read, not on the number read above.
  zor.ReadRtc2k(Mem::kZor340CheckAddr, buf.A, Mem::kZor340CheckSize);
  r.DataOK = zor.LastError() == 0;
}

void IdentifyFamily(TqvmZor360& zor, bool extInfo, TIdentifyResult& r, TBuffers& buf) {
  r.Path = TIdPath::MeterFamily;
  const std::string_view text = r.IdText;
  // Order decides ties: a text naming ZOR-360 is family 0 even if it also names DAL33B; any other
  // text reaching here is PIK-340, index 2.
  r.FamilyIndex = Contains(text, Mem::kModelZor360) ? 0 : Contains(text, Mem::kModelDal33b) ? 1 : 2;
  r.DeviceNumber = zor.GetDeviceNumber();
  // Found rests on the device number alone; the reads below only decide DataOK and ExtOK.
  r.Found = !r.DeviceNumber.empty();
  if (Contains(text, Mem::kModelZor360) && r.DeviceNumber.size() >= kSpecialNumberMinLength) {
    for (std::string_view prefix : kSpecialPrefixes) {
      if (r.DeviceNumber.starts_with(prefix)) r.Special = true;
    }
  }
  // Both the signature read and the clock-check read must succeed for DataOK; the second read can
  // clear it but never sets it.
  zor.ReadRtc2k(Mem::kSignatureAddr, buf.A, Mem::kSignatureSize);
  r.DataOK = zor.LastError() == 0;
  zor.ReadRtc128(Mem::kClockCheckAddr, buf.Word, Mem::kClockCheckSize);
  if (zor.LastError() != 0) r.DataOK = false;
  zor.ReadRtc2k(Mem::kIdBlockAddr, buf.B, Mem::kIdBlockSize);
  // A failed block read leaves ExtOK false without marking the instrument unrecognised.
  if (zor.LastError() != 0) return;
  if (buf.B[Mem::kIdBlockStartPos] == Mem::kIdBlockStartMarker &&
      buf.B[Mem::kIdBlockEndPos] == Mem::kIdBlockEndMarker) {
    // The CRC goes into B from position 16, so Finish reads type, version and CRC from one buffer.
    zor.ReadRtc2k(Mem::kSoftwareCrcAddr, std::span(buf.B).subspan(kCrcPos), Mem::kSoftwareCrcSize);
    if (zor.LastError() == 0) r.ExtOK = true;
    return;
  }
  // This changes only the failure text: once Found is set, Finish ignores Unrecognised and falls
  // back to the family row.
  if (!extInfo) r.Unrecognised = true;
}

}  // namespace

std::string MeterSearchText(const std::string& portName, int netAddr) {
  return "Поиск прибора (" + portName + "), адрес " + std::to_string(netAddr);
}

std::string ModbusSearchText(const std::string& portName) { return "Поиск прибора ..." + portName; }

std::string VersionText(std::uint8_t major, std::uint8_t minor) {
  char text[16];
  // %.02d pads the minor number to two digits: 3 and 5 give "3.05", while a minor of 123 gives
  // "3.123".
  std::snprintf(text, sizeof text, "%d.%.02d", major, minor);
  return text;
}

std::string CrcIdentifierText(std::span<const std::uint8_t, 4> stored) {
  char text[16];
  // The complement undoes the stored inversion: FF FF FF FE gives "00000001".
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(~QvmWire::GetU32(stored)));
  return text;
}

TIdentifyResult IdentifyMeter(TqvmZor360& zor, std::uint8_t netAddr, bool extInfo, const TProgress& progress) {
  TIdentifyResult r;
  TBuffers buf;
  // A refused address still goes through Finish, which gives the no-connection status without any
  // exchange.
  if (!SelectCommandAddress(zor, netAddr)) {
    r.AddressRefused = true;
    Finish(r, buf);
    return r;
  }
  r.IdText = zor.GetDevID();
  // An empty reply means no answer: Found stays false and Finish reports no connection.
  if (!r.IdText.empty()) {
    if (progress) progress({kStatusReading, TStatusKind::Progress});
    const std::string_view text = r.IdText;
    // ZOR-340 is tested before the family models; without ext info it gets the unknown-type text,
    // since Found stays false.
    if (Contains(text, Mem::kModelZor340)) {
      if (extInfo) {
        IdentifyZor340Ext(zor, r, buf);
      } else {
        r.Unrecognised = true;
      }
    } else if (Contains(text, Mem::kModelZor360) || Contains(text, Mem::kModelDal33b) ||
               Contains(text, Mem::kModelPik340)) {
      IdentifyFamily(zor, extInfo, r, buf);
    } else {
      r.Unrecognised = true;
    }
  }
  Finish(r, buf);
  return r;
}

TIdentifyResult IdentifyModbus(TqvmDal1538& dal, std::uint8_t netAddr) {
  TIdentifyResult r;
  TBuffers buf;
  // Path is set before the address check, so even a refused or silent search reports the Modbus
  // path.
  r.Path = TIdPath::Modbus;
  if (!SelectCommandAddress(dal, netAddr)) {
    r.AddressRefused = true;
    Finish(r, buf);
    return r;
  }
  r.IdText = dal.GetDevID();
  namespace Reg = qvmModBusRegisters;
  const std::string_view text = r.IdText;
  // Only these models have their device number read; any other reply stays not found and gets the
  // no-connection text, since Unrecognised is never set on this path.
  if (Contains(text, Reg::kModelDal1538) || Contains(text, Reg::kModelPik) || Contains(text, Reg::kModelTdal)) {
    r.DeviceNumber = dal.GetDeviceNumber();
    r.Found = !r.DeviceNumber.empty();
  }
  if (r.Found) {
    // The more specific names are tested before the fallback to plain TDAL, index 3.
    if (Contains(text, Reg::kModelDal1538) || Contains(text, Reg::kModelPik)) {
      r.VariantIndex = kVariantDal;
    } else if (Contains(text, Reg::kModelTdal2)) {
      r.VariantIndex = kVariantTdal2;
      // Variant 2 only when the two-register read succeeds and its first byte is non-zero; a
      // failed read keeps variant 1.
      if (dal.ReadRegisters(Reg::kRegVariant, 2, buf.A) && buf.A[0] > 0) r.VariantIndex = kVariantTdal2Second;
    } else if (Contains(text, Reg::kModelTdalR)) {
      r.VariantIndex = kVariantTdalR;
    } else {
      r.VariantIndex = kVariantTdal;
    }
    // Modbus reads no further data, so a found instrument always shows its table row.
    r.DataOK = true;
  }
  Finish(r, buf);
  return r;
}

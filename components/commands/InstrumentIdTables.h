// Model data of the identification command: what the four fields of the
// " Прибор " group show for each kind of instrument. Each row holds the device
// type (Cyrillic model designation), the software's identification name
// (Latin letters, digits and hyphens), the version of its metrologically
// significant part and its CRC-32 identifier (8 uppercase hexadecimal digits).
// An empty text shows as an empty field. The texts live here alone, so they
// can be replaced without touching the command.
#pragma once

#include <array>
#include <cstddef>

struct TInstrumentIdRow {
  const char* DevType;
  const char* PoName;
  const char* PoVer;
  const char* Crc;
};

// Meters found on the extended ZOR-340 path: keys 1..10 (index key - 1); that
// path shows key 1.
inline constexpr std::size_t kMeterIdRows = 10;
extern const std::array<TInstrumentIdRow, kMeterIdRows> MeterIdTable;
inline constexpr std::size_t kZor340MeterIdKey = 1;

// Meter family by family index: 0 ZOR-360, 1 DAL33B, 2 PIK-340; 3 and 4 empty.
inline constexpr std::size_t kFamilyIdRows = 5;
extern const std::array<TInstrumentIdRow, kFamilyIdRows> FamilyIdTable;

// Modbus instruments by variant index: 0 DAL-15.38 or PIK, 1 and 2 the two
// variants of TDAL2, 3 TDAL, 4 TDALR.
inline constexpr std::size_t kModbusIdRows = 5;
extern const std::array<TInstrumentIdRow, kModbusIdRows> ModbusIdTable;

// By the device-type byte of a meter's own identification block; device type
// and software name only (version and CRC come from the meter). Row 7 empty.
inline constexpr std::size_t kTypeIdRows = 8;
extern const std::array<TInstrumentIdRow, kTypeIdRows> TypeIdTable;

// A ZOR-360 whose device number starts with "11" or "12".
extern const TInstrumentIdRow SpecialIdRow;

// The identification command without widgets: finds the instrument at an
// address, tells its family from the identification text, reads its device
// number and identification data, and gives the status line and the four
// fields (device type, software name, version, CRC identifier). Two paths:
// the meter protocol (TqvmZor360) and Modbus (TqvmDal1538). The port is
// opened and closed by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "StatusLine.h"

class TqvmZor360;
class TqvmDal1538;

enum class TIdPath { None, Zor340Ext, MeterFamily, Modbus };

struct TIdentifyResult {
  TStatusLine Status;
  TIdPath Path = TIdPath::None;
  int FamilyIndex = 0;   // 0 ZOR-360, 1 DAL33B, 2 PIK-340
  int VariantIndex = 0;  // Modbus variant, 0..4
  std::string IdText;        // as the instrument sent it (code page 1251)
  std::string DeviceNumber;  // decimal, empty when not obtained
  bool Found = false;        // answered and its device number was obtained
  bool DataOK = false;       // the identification data may be shown
  bool Special = false;      // takes SpecialIdRow
  bool ExtOK = false;        // its own identification block was read
  bool Unrecognised = false; // answered, but is of no known kind
  bool AddressRefused = false;  // the address is above kQvmMaxNetAddr: nothing was sent
  // Device type, software name, version, CRC identifier (UTF-8); empty
  // unless the data may be shown.
  std::array<std::string, 4> Fields;
};

// "Поиск прибора (COM2), адрес 5" and "Поиск прибора ...COM2".
std::string MeterSearchText(const std::string& portName, int netAddr);
std::string ModbusSearchText(const std::string& portName);

// The meter-protocol search and the result step. Progress hears "Чтение
// данных ..." once the meter has answered.
TIdentifyResult IdentifyMeter(TqvmZor360& zor, std::uint8_t netAddr, bool extInfo, const TProgress& progress = {});
// The Modbus search and the result step.
TIdentifyResult IdentifyModbus(TqvmDal1538& dal, std::uint8_t netAddr);

// "%d.%.02d": 3 and 7 give "3.07".
std::string VersionText(std::uint8_t major, std::uint8_t minor);
// The stored, bit-inverted CRC (most significant byte first) as 8 uppercase
// hexadecimal digits: 12 34 56 78 gives "EDCBA987".
std::string CrcIdentifierText(std::span<const std::uint8_t, 4> stored);

// Register values in the number formats an engineer reads a dump in: each
// register as hex, unsigned or signed 16-bit, and runs of two or four
// registers as 32- or 64-bit integers and IEEE floats, in any of the four
// byte orders instruments use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TValueType { Hex, U16, S16, U32, S32, F32, U64, F64 };

// Where the bytes of a 32- or 64-bit value lie on the wire, A being its most
// significant byte: ABCD high register first, high byte first (big-endian);
// CDAB registers swapped; BADC bytes swapped within each register; DCBA
// little-endian. 16-bit values are always high byte first, as Modbus sends them.
enum class TWordOrder { ABCD, CDAB, BADC, DCBA };

// "hex", "u16", "s16", "u32", "s32", "f32", "u64", "f64".
std::optional<TValueType> ValueTypeFromName(std::string_view name);
const char* ValueTypeName(TValueType type);
// Registers one value takes: 1, 2 or 4.
unsigned ValueTypeRegisters(TValueType type);
// The names, comma separated, for messages and help.
std::string ValueTypeNames();

std::optional<TWordOrder> WordOrderFromName(std::string_view name);
const char* WordOrderName(TWordOrder order);

// One decoded value.
struct TRegisterValue {
  std::uint32_t Register = 0;  // its first register
  std::string Text;            // as the user reads it (the locale's decimal separator)
  std::string Plain;           // with '.' as decimal separator, for files
  std::string Json;            // a JSON value: a number, a string (hex), null (no finite number)
};

// The values of one type across the whole dump (Bytes as received, two a
// register), starting at register Start. Registers left over at the end (an
// odd one for a 32-bit type) make no value.
std::vector<TRegisterValue> DecodeRegisters(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                            TValueType type, TWordOrder order,
                                            const std::string& decimalSeparator = ".");

// A column heading for one value: "u16 100", "f32 100".
std::string ValueColumnName(TValueType type, std::uint32_t reg);

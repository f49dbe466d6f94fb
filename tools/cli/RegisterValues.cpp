/*
 * Turns a dump of registers into text in several number formats. Two tables tie each value type to
 * its name and register count, and each word order to its name; the lookup functions walk these
 * tables in order. DecodeRegisters cuts the bytes into value-sized slices and has Assemble put
 * each slice back into a most-significant-first integer. It then reads that integer as the type
 * asks and writes three texts for each value: plain, JSON, and with the caller's decimal
 * separator.
 */
#include "RegisterValues.h"

#include <bit>
#include <cmath>

#include "CliOutput.h"
#include "QvmText.h"

namespace {

struct TTypeName {
  TValueType Type;
  const char* Name;
  unsigned Registers;
};
// The register count here sets the slice width in DecodeRegisters, two bytes a register. A type
// missing from this table would come back as 1 register and the name "?".
constexpr TTypeName kTypes[] = {
    {TValueType::Hex, "hex", 1}, {TValueType::U16, "u16", 1}, {TValueType::S16, "s16", 1},
    {TValueType::U32, "u32", 2}, {TValueType::S32, "s32", 2}, {TValueType::F32, "f32", 2},
    {TValueType::U64, "u64", 4}, {TValueType::F64, "f64", 4},
};

struct TOrderName {
  TWordOrder Order;
  const char* Name;
};
constexpr TOrderName kOrders[] = {
    {TWordOrder::ABCD, "ABCD"}, {TWordOrder::CDAB, "CDAB"}, {TWordOrder::BADC, "BADC"}, {TWordOrder::DCBA, "DCBA"}};

// The value of N wire bytes (N = 2 x registers), most significant byte first
// after undoing the order.
std::uint64_t Assemble(std::span<const std::uint8_t> wire, TWordOrder order) {
  const std::size_t n = wire.size();
  const std::size_t words = n / 2;
  std::uint64_t v = 0;
  // For four received bytes b0 b1 b2 b3, the bytes are read in this order: ABCD 0,1,2,3; CDAB
  // 2,3,0,1; BADC 1,0,3,2; DCBA 3,2,1,0. Each byte read is shifted in below the earlier ones, so
  // the first byte read ends up most significant. With eight bytes, CDAB reads the registers
  // 3,2,1,0, each high byte first.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t word = k / 2, half = k % 2;
    std::size_t at = k;
    switch (order) {
      case TWordOrder::ABCD: at = k; break;
      case TWordOrder::CDAB: at = 2 * (words - 1 - word) + half; break;
      case TWordOrder::BADC: at = 2 * word + (1 - half); break;
      case TWordOrder::DCBA: at = n - 1 - k; break;
    }
    v = (v << 8) | wire[at];
  }
  return v;
}

// Only the first '.' is replaced, which is the decimal point of a number text. Texts without a
// dot, such as integers and hex, come back unchanged. A separator of "." skips the search.
std::string WithSeparator(std::string text, const std::string& separator) {
  if (separator == ".") return text;
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) text.replace(dot, 1, separator);
  return text;
}

}  // namespace

// Names must match exactly, case included, so "U16" gives nullopt.
std::optional<TValueType> ValueTypeFromName(std::string_view name) {
  for (const TTypeName& t : kTypes)
    if (name == t.Name) return t.Type;
  return std::nullopt;
}

const char* ValueTypeName(TValueType type) {
  for (const TTypeName& t : kTypes)
    if (type == t.Type) return t.Name;
  return "?";
}

unsigned ValueTypeRegisters(TValueType type) {
  for (const TTypeName& t : kTypes)
    if (type == t.Type) return t.Registers;
  return 1;
}

// Joins the names in table order: "hex, u16, s16, u32, s32, f32, u64, f64".
std::string ValueTypeNames() {
  std::string s;
  for (const TTypeName& t : kTypes) s += (s.empty() ? "" : ", ") + std::string(t.Name);
  return s;
}

std::optional<TWordOrder> WordOrderFromName(std::string_view name) {
  for (const TOrderName& o : kOrders)
    if (name == o.Name) return o.Order;
  return std::nullopt;
}

const char* WordOrderName(TWordOrder order) {
  for (const TOrderName& o : kOrders)
    if (order == o.Order) return o.Name;
  return "?";
}

std::vector<TRegisterValue> DecodeRegisters(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                            TValueType type, TWordOrder order, const std::string& separator) {
  std::vector<TRegisterValue> out;
  const std::size_t width = 2 * ValueTypeRegisters(type);
  // Only whole slices are decoded. With 6 bytes and f32 (width 4), bytes 0..3 make one value, and
  // the loop stops because 4 + 4 > 6.
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    const auto wire = bytes.subspan(at, width);
    TRegisterValue v;
    // The slice's first register. For example, start 100 with u32 gives 100, 102, 104.
    v.Register = start + static_cast<std::uint32_t>(at / 2);
    // 16-bit values are high byte first whatever the order.
    const std::uint64_t raw = Assemble(wire, width == 2 ? TWordOrder::ABCD : order);
    switch (type) {
      case TValueType::Hex:
        v.Plain = QvmText::Hex16(static_cast<std::uint16_t>(raw));
        v.Json = JsonString(v.Plain);
        break;
      case TValueType::U16:
      case TValueType::U32:
      case TValueType::U64:
        v.Plain = std::to_string(raw);
        v.Json = v.Plain;
        break;
      case TValueType::S16:
        v.Plain = std::to_string(static_cast<std::int16_t>(raw));
        v.Json = v.Plain;
        break;
      case TValueType::S32:
        v.Plain = std::to_string(static_cast<std::int32_t>(raw));
        v.Json = v.Plain;
        break;
      case TValueType::F32: {
        // After Assemble, the low 32 bits of raw hold the float's bits in value order.
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
        v.Plain = QvmText::SingleText(f);
        // NaN and infinity have no JSON number form, so they become null. Any other float keeps
        // its plain text.
        v.Json = std::isfinite(f) ? v.Plain : "null";  // the shortest text is a JSON number
        break;
      }
      case TValueType::F64: {
        const double d = std::bit_cast<double>(raw);
        v.Plain = QvmText::DoubleText(d);
        v.Json = JsonNumber(d);
        break;
      }
    }
    // Text is derived from Plain, so the two can differ only in the decimal separator.
    v.Text = WithSeparator(v.Plain, separator);
    out.push_back(std::move(v));
  }
  return out;
}

std::string ValueColumnName(TValueType type, std::uint32_t reg) {
  return std::string(ValueTypeName(type)) + " " + std::to_string(reg);
}

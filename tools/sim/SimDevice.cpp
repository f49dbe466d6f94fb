/*
 * Simulates one metering instrument that answers Modbus requests from a word-addressed register
 * memory. The constructor fills that memory from a profile taken from a fixed table: current
 * values, calibration coefficients, totals and time counters. AdvanceTo integrates rates read back
 * from the registers into double-precision totals and counters, and EncodeLive writes each total
 * out as a single-precision fraction plus a 32-bit integer. Every write passes through WriteWords,
 * which checks the mapped ranges and the dosing controller before storing anything, then
 * DecodeLive pulls totals back from any registers it overwrote. Answer builds the reply frames,
 * and Handle wraps it with request recording and injected faults.
 */
#include "SimDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QvmCp1251.h"
#include "QvmUtils.h"
#include "qvmModbusFrame.h"

namespace {

// Each text carries its own family key only: the window looks for the keys
// by substring in the order DAL-15.38, PIK, TDAL2, TDALR, TDAL.
constexpr TSimProfile kProfiles[] = {
    {"dal1538", "DAL-15.38 Расходомер-счётчик ультразвуковой", 1538000, 2, 5, 0, 1.00},
    {"pik", "PIK-LTR Тепловычислитель", 3400000, 1, 7, 0, 1.10},
    {"tdal2", "TDAL2 Теплосчётчик двухканальный", 2200000, 3, 12, 0, 1.20},
    {"tdal2v2", "TDAL2 Теплосчётчик двухканальный, исп. 2", 2210000, 3, 20, 1, 1.30},
    {"tdalr", "TDALR Расходомер с регистратором", 2300000, 2, 1, 0, 1.40},
    {"tdal", "TDAL Расходомер", 2000000, 1, 4, 0, 1.50},
    {"dal1538sw", "DAL-15.38 Расходомер-счётчик, каналы переставлены", 1539000, 2, 6, 0, 1.60, 1, false},
    {"dal1538alt", "DAL-15.38 Расходомер-счётчик, исп. 2", 1540000, 2, 7, 0, 1.70, 0, true},
};

// Integrator registers of the window's table, rows 0..17: fraction (single)
// and integer part (unsigned 32-bit) of each total.
constexpr std::uint16_t kTotalRegs[18][2] = {
    {432, 444}, {434, 446}, {436, 448}, {438, 450}, {440, 452}, {442, 454},  // Q1..Q6, MWh
    {408, 420}, {410, 422}, {412, 424}, {414, 426}, {416, 428}, {418, 430},  // M1..M6, t
    {384, 396}, {386, 398}, {388, 400}, {390, 402}, {392, 404}, {394, 406},  // V1..V6, m3
};
constexpr std::uint16_t kRegT1 = 256, kRegT2 = 258, kRegP1 = 282, kRegP2 = 284;
constexpr std::uint16_t kRegGv1 = 324, kRegGv2 = 326, kRegGm1 = 336, kRegGm2 = 338;
constexpr std::uint16_t kRegTwork1 = 514, kRegTwork2 = 516;
constexpr std::uint16_t kRegSfrAlt1 = 97, kRegSfr2 = 105, kRegSfr1 = 107;

// Register of each of the ten calibration coefficients per channel, by coefficient index. Entries
// 0 and 1 of the K and Obr tables name the same registers, so only the K entries are written for
// those two indices.
constexpr std::uint16_t kK1[10] = {370, 371, 352, 350, 348, 346, 344, 342, 340, 338};
constexpr std::uint16_t kK2[10] = {290, 291, 203, 201, 199, 197, 195, 193, 191, 189};
constexpr std::uint16_t kObr1[10] = {370, 371, 368, 366, 364, 362, 360, 358, 356, 354};
constexpr std::uint16_t kObr2[10] = {290, 291, 227, 225, 223, 221, 219, 217, 215, 213};

// Valid for index 0..9 only. Index 1 is built from a fixed bit pattern instead of coming from the
// table.
float FactoryCoefficient(int index) {
  static constexpr float kValues[10] = {0.0f, 0.0f, 0.001f, 0.0025f, 0.005f,
                                        0.01f, 0.02f, 0.04f, 0.1f, 0.5f};
  if (index == 1) {
    const std::uint32_t bits = 0x34200000u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  return kValues[index];
}

// Maps NaN, infinities and negatives to 0 and caps at 1e7, so a garbage register cannot drive a
// total negative or make it explode.
double SaneRate(double r) {
  if (!std::isfinite(r) || r < 0) return 0;
  return std::min(r, 1e7);
}

// Adds modulo 2^32, the way the device's unsigned counter rolls over. For example, value
// 4294967000 plus whole 500 leaves 204. fmod keeps the double within the range the cast can hold.
void AddWrapped(std::uint32_t& value, double whole) {
  const double w = std::fmod(whole, 4294967296.0);
  value = static_cast<std::uint32_t>(value + static_cast<std::uint32_t>(w));
}

}  // namespace

std::vector<std::string> SimProfileNames() {
  std::vector<std::string> names;
  for (const auto& p : kProfiles) names.emplace_back(p.Name);
  return names;
}

// Exact name match. The pointer refers into the static table, or is nullptr when the name is
// unknown.
const TSimProfile* SimFindProfile(const std::string& name) {
  for (const auto& p : kProfiles)
    if (name == p.Name) return &p;
  return nullptr;
}

// Half-open ranges [First, End). A request is served only if it fits inside one of them.
const std::vector<TSimDevice::TRange>& TSimDevice::MappedRanges() {
  static const std::vector<TRange> kRanges = {{0, 600}, {2200, 2210}};
  return kRanges;
}

TSimDevice::TSimDevice(std::uint8_t address, const TSimProfile& profile, double modelSeconds)
    : TSimInstrument(address, kMaxIdText, profile.IdTextUtf8), FProfile(&profile), FTime(modelSeconds) {
  // Runs after the base and members are set, because it needs FProfile and Address().
  InitMemory();
}

// Every fault kind except BadComplement applies to this device.
bool TSimDevice::TakesFault(TSimFaultKind kind) const { return kind != TSimFaultKind::BadComplement; }

void TSimDevice::InitMemory() {
  const double s = FProfile->Scale;
  const double a = Address();
  // Current values.
  PutFloat(0, static_cast<float>(12.5 * s));                // G1, m3/h
  PutFloat(2, static_cast<float>(11.75 * s));               // G2
  // SFR of each channel at its register of the profile's mapping (channel 1
  // at 107, channel 2 at 105; alternatively 97 and 107); with swapped
  // channels each sits at the other channel's register. The register the
  // mapping leaves out holds a value of neither channel.
  const std::uint16_t sfrReg[2] = {FProfile->AltSfr ? kRegSfrAlt1 : kRegSfr1,
                                   FProfile->AltSfr ? kRegSfr1 : kRegSfr2};
  // With AltSfr false and Swapped 0, register 107 gets sfr1, 105 gets sfr2 and 97 gets the 99000*s
  // filler. Setting Swapped exchanges 107 and 105.
  const auto sfr1 = static_cast<std::uint32_t>(125000 * s), sfr2 = static_cast<std::uint32_t>(117500 * s);
  PutU32(FProfile->AltSfr ? kRegSfr2 : kRegSfrAlt1, static_cast<std::uint32_t>(99000 * s));
  PutU32(sfrReg[FProfile->Swapped != 0 ? 1 : 0], sfr1);
  PutU32(sfrReg[FProfile->Swapped != 0 ? 0 : 1], sfr2);
  PutFloat(kRegT1, static_cast<float>(70.5 + s));           // T1, degrees
  PutFloat(kRegT2, static_cast<float>(45.25 + s / 2));      // T2
  PutFloat(kRegP1, static_cast<float>(0.62 * s));           // P1, MPa
  PutFloat(kRegP2, static_cast<float>(0.35 * s));           // P2
  PutFloat(kRegGv1, static_cast<float>(12.5 * s));          // Gv1, m3/h
  PutFloat(kRegGv2, static_cast<float>(11.75 * s));         // Gv2
  PutFloat(kRegGm1, static_cast<float>(12.5 * s * 0.978));  // Gm1, t/h
  PutFloat(299, 40.0f);                                     // Gmax1
  PutFloat(301, 36.5f);                                     // Gmax2
  PutU32(315, FProfile->DeviceNumberBase + Address());       // device number
  // Major version in the high byte and minor in the low byte. Register 320 packs Variant and
  // Swapped the same way.
  FMem.Set(318, static_cast<std::uint16_t>(FProfile->VersionMajor << 8 | FProfile->VersionMinor));
  FMem.Set(320, static_cast<std::uint16_t>(FProfile->Variant << 8 | FProfile->Swapped));
  // Time counters, seconds.
  PutU32(526, 3600);   // Tmin1
  PutU32(528, 7200);   // Tmin2
  PutU32(538, 120);    // Tmax1
  PutU32(540, 0);      // Tmax2
  PutU32(562, 60);     // Terr1
  PutU32(564, 0);      // Terr2
  // Calibration coefficients at their factory values. K of channel 1 index 9
  // shares registers 338-339 with Gm2, which therefore starts at 0.5 t/h.
  for (int i = 0; i < 10; ++i) {
    // Index 0 occupies a single word set to zero, not a float pair.
    if (i == 0) {
      FMem.Set(kK1[0], 0);
      FMem.Set(kK2[0], 0);
      continue;
    }
    if (i == 1) continue;  // index 1 is written below, after index 0's register
    PutFloat(kK1[i], FactoryCoefficient(i));
    PutFloat(kK2[i], FactoryCoefficient(i));
    PutFloat(kObr1[i], FactoryCoefficient(i));
    PutFloat(kObr2[i], FactoryCoefficient(i));
  }
  PutFloat(kK1[1], FactoryCoefficient(1));
  PutFloat(kK2[1], FactoryCoefficient(1));
  // Totals and working time.
  const double v[6] = {123456.25 * s + a, 98765.5 * s, 4321.75, 0, 0, 0};
  for (int ch = 0; ch < 6; ++ch) {
    const double vol = v[ch], mass = v[ch] * 0.978, heat = v[ch] * 0.978 * 25 * 0.001163;
    const double vals[3] = {heat, mass, vol};
    for (int kind = 0; kind < 3; ++kind) {
      // Index kind*6+ch follows kTotalRegs row order: heat rows 0..5, mass 6..11, volume 12..17.
      // RatePerHour decodes the same index.
      TTotal& t = FTotals[static_cast<std::size_t>(kind * 6 + ch)];
      t.FracReg = kTotalRegs[kind * 6 + ch][0];
      t.IntReg = kTotalRegs[kind * 6 + ch][1];
      t.Int = static_cast<std::uint32_t>(std::floor(vals[kind]));
      t.Frac = vals[kind] - std::floor(vals[kind]);
    }
  }
  // Fields are register, whole seconds and fractional second. Channel 1 also adds the address.
  FCounters[0] = {kRegTwork1, static_cast<std::uint32_t>(17280000 + Address()), 0};
  FCounters[1] = {kRegTwork2, 17200000, 0};
  // Dosing controller: 10.0 litres set.
  FMem.Set(TSimDosing::kRegDose, 100);
  // Puts the totals and counters just set into the registers. Until this runs, their registers
  // hold zero.
  EncodeLive();
}

// Reads raw memory without the dosing overlay. Float, further down, goes through ReadWord instead.
float TSimDevice::FloatAt(std::uint16_t reg) const {
  const std::uint32_t bits = U32At(reg);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void TSimDevice::PutFloat(std::uint16_t reg, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutU32(reg, bits);
}

// High word at reg and low word at reg+1, the same word order U32At and the Modbus replies use.
void TSimDevice::PutU32(std::uint16_t reg, std::uint32_t value) {
  FMem.Set(reg, static_cast<std::uint16_t>(value >> 16));
  FMem.Set(static_cast<std::uint16_t>(reg + 1), static_cast<std::uint16_t>(value & 0xFFFF));
}

std::uint32_t TSimDevice::U32At(std::uint16_t reg) const {
  return static_cast<std::uint32_t>(FMem.Get(reg)) << 16 | FMem.Get(static_cast<std::uint16_t>(reg + 1));
}

// Total index as in InitMemory. Volume and mass rates of channels 1 and 2 come from the live
// registers, so a write to Gv or Gm changes how fast totals grow. Channel 3 has a fixed rate and
// channels 4..6 have none.
double TSimDevice::RatePerHour(std::size_t total) const {
  const std::size_t kind = total / 6, ch = total % 6;
  const double s = FProfile->Scale;
  if (kind == 2) {  // volume
    if (ch == 0) return SaneRate(FloatAt(kRegGv1));
    if (ch == 1) return SaneRate(FloatAt(kRegGv2));
    return ch == 2 ? 1.5 * s : 0.0;
  }
  if (kind == 1) {  // mass
    if (ch == 0) return SaneRate(FloatAt(kRegGm1));
    if (ch == 1) return SaneRate(FloatAt(kRegGm2));
    return ch == 2 ? 1.47 * s : 0.0;
  }
  // heat: mass flow times the temperature difference times the heat capacity of water
  const double dt = SaneRate(static_cast<double>(FloatAt(kRegT1)) - FloatAt(kRegT2));
  // Heat is the same channel's mass rate times the clamped temperature difference times 0.001163.
  // At Scale 1 with the factory values, that is 12.225 * (71.5 - 45.75) * 0.001163, about 0.366
  // per hour. Channel 2 uses Gm2, which starts at 0.5 because it shares its register with a
  // coefficient.
  return SaneRate(RatePerHour(6 + ch) * std::min(dt, 1000.0) * 0.001163);
}

void TSimDevice::AdvanceTo(double modelSeconds) {
  const double dt = modelSeconds - FTime;
  // Zero, negative or NaN steps are ignored, so time never runs backwards and totals never shrink.
  if (!(dt > 0)) return;
  FTime = modelSeconds;
  std::array<double, 18> rates{};
  // All rates are taken from the registers as they stand at the start of the step, before any
  // total changes.
  for (std::size_t i = 0; i < FTotals.size(); ++i) rates[i] = RatePerHour(i);
  for (std::size_t i = 0; i < FTotals.size(); ++i) {
    TTotal& t = FTotals[i];
    // Hourly rate times elapsed seconds. For example, 12.5 m3/h over 36 s adds 0.125 to the
    // fraction. The whole part then carries into Int, leaving Frac in [0, 1).
    const double sum = t.Frac + rates[i] / 3600.0 * dt;
    const double whole = std::floor(sum);
    AddWrapped(t.Int, whole);
    t.Frac = sum - whole;
  }
  for (TCounter& c : FCounters) {
    const double sum = c.Frac + dt;
    const double whole = std::floor(sum);
    AddWrapped(c.Value, whole);
    c.Frac = sum - whole;
  }
  FDosing.Advance(dt);
  EncodeLive();
}

void TSimDevice::EncodeLive() {
  // A double fraction such as 0.99999999 would round to 1.0f as a float. Capping it just below 1
  // keeps the register a true fraction, so a later DecodeLive does not carry a spurious whole
  // unit.
  const float belowOne = std::nextafter(1.0f, 0.0f);
  for (const TTotal& t : FTotals) {
    PutFloat(t.FracReg, std::min(static_cast<float>(t.Frac), belowOne));
    PutU32(t.IntReg, t.Int);
  }
  for (const TCounter& c : FCounters) PutU32(c.Reg, c.Value);
}

// Reloads the state of each total or counter whose two registers overlap the written span [first,
// end). The integer is read first, so a fraction of 1 or more written alongside carries onto the
// newly written integer. A negative or non-finite fraction is dropped to 0. EncodeLive then
// rewrites normalised values.
void TSimDevice::DecodeLive(std::uint16_t first, std::uint32_t end) {
  auto overlaps = [&](std::uint16_t reg) { return reg + 2u > first && reg < end; };
  for (TTotal& t : FTotals) {
    if (overlaps(t.IntReg)) t.Int = U32At(t.IntReg);
    if (overlaps(t.FracReg)) {
      const float f = FloatAt(t.FracReg);
      if (std::isfinite(f) && f >= 0) {
        const double whole = std::floor(static_cast<double>(f));
        AddWrapped(t.Int, whole);
        t.Frac = static_cast<double>(f) - whole;
      } else {
        t.Frac = 0;
      }
    }
  }
  for (TCounter& c : FCounters) {
    if (overlaps(c.Reg)) {
      c.Value = U32At(c.Reg);
      c.Frac = 0;
    }
  }
  EncodeLive();
}

// The whole span must lie inside one range, and an empty span is refused. For example, reg 598
// with count 4 ends at 602, past 600, so it is refused.
bool TSimDevice::IsMapped(std::uint16_t reg, std::uint32_t count) {
  if (count == 0) return false;
  const std::uint32_t end = static_cast<std::uint32_t>(reg) + count;
  for (const TRange& r : MappedRanges())
    if (reg >= r.First && end <= r.End) return true;
  return false;
}

std::uint16_t TSimDevice::ReadWord(std::uint16_t reg) const {
  // Dosing registers take precedence over memory.
  return FDosing.Read(reg).value_or(FMem.Get(reg));
}

// Returns a Modbus exception code, or 0 on success. Every word is checked against the dosing
// controller before any is stored, so a refused write leaves memory untouched.
std::uint8_t TSimDevice::WriteWords(std::uint16_t reg, const std::vector<std::uint16_t>& words) {
  if (!IsMapped(reg, static_cast<std::uint32_t>(words.size()))) return 2;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint8_t code = FDosing.Check(static_cast<std::uint16_t>(reg + i), words[i]);
    if (code != 0) return code;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto r = static_cast<std::uint16_t>(reg + i);
    // Run-time registers go to the dosing controller along with the current dose setpoint. A dose
    // word earlier in the same write is already stored at this point.
    if (TSimDosing::IsRunTime(r)) FDosing.Apply(r, words[i], FMem.Get(TSimDosing::kRegDose));
    else FMem.Set(r, words[i]);
  }
  DecodeLive(reg, static_cast<std::uint32_t>(reg) + static_cast<std::uint32_t>(words.size()));
  return 0;
}

bool TSimDevice::SetBytes(std::uint16_t reg, const std::vector<std::uint8_t>& bytes) {
  // An odd byte count is refused. Bytes pair up big-endian into words.
  if (bytes.size() % 2 != 0) return false;
  std::vector<std::uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return SetWords(reg, words);
}

bool TSimDevice::SetU32(std::uint16_t reg, std::uint32_t value) {
  return SetWords(reg, {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value & 0xFFFF)});
}

bool TSimDevice::SetFloat(std::uint16_t reg, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return SetU32(reg, bits);
}

std::vector<std::uint16_t> TSimDevice::Words(std::uint16_t reg, std::uint16_t count) const {
  std::vector<std::uint16_t> out(count);
  // The counter is 32-bit, so a count of 65535 still ends. Register numbers wrap past 65535
  // through the cast.
  for (std::uint32_t i = 0; i < count; ++i) out[i] = ReadWord(static_cast<std::uint16_t>(reg + i));
  return out;
}

std::vector<std::uint8_t> TSimDevice::Bytes(std::uint16_t reg, std::uint16_t count) const {
  std::vector<std::uint8_t> out;
  for (std::uint16_t w : Words(reg, count)) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return out;
}

std::uint32_t TSimDevice::U32(std::uint16_t reg) const {
  const auto w = Words(reg, 2);
  return static_cast<std::uint32_t>(w[0]) << 16 | w[1];
}

float TSimDevice::Float(std::uint16_t reg) const {
  const std::uint32_t bits = U32(reg);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}



TSimDevice::TArchiveBlock TSimDevice::ArchiveBlock(std::uint16_t block) const {
  // A stored block replaces the generated one.
  const auto it = FArchive.find(block);
  if (it != FArchive.end()) return it->second;
  // An hourly record: block n holds hour n counted from 1 January 2026.
  std::array<std::uint8_t, 128> b{};
  // Multi-byte values are stored big-endian.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  auto putF = [&](std::size_t at, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(at, bits);
  };
  static constexpr unsigned kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned day = block / 24u, month = 0, year = 26;
  // Walks whole months using a fixed 28-day February. For block 1000, day 41 lands on month index
  // 1, day 10, giving BCD month 02, day 11 and hour 16.
  while (day >= kMonthDays[month]) {
    day -= kMonthDays[month];
    if (++month == 12) { month = 0; ++year; }
  }
  b[0] = static_cast<std::uint8_t>(block >> 8);
  b[1] = static_cast<std::uint8_t>(block & 0xFF);
  b[2] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(year));
  b[3] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(month + 1));
  b[4] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(day + 1));
  b[5] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(block % 24u));
  b[6] = 0;
  b[7] = 0;
  b[8] = Address();
  b[9] = FProfile->VersionMajor;
  const double s = FProfile->Scale;
  put32(10, static_cast<std::uint32_t>(100000 * s) + block * 12u);  // V1 at the hour, m3
  putF(14, static_cast<float>(12.5 * s + (block % 7) * 0.1));       // Gv1 over the hour
  put32(18, static_cast<std::uint32_t>(97800 * s) + block * 11u);   // M1 at the hour, t
  putF(22, static_cast<float>(70.5 + (block % 10) * 0.1));          // T1
  putF(26, static_cast<float>(45.25 + (block % 5) * 0.1));          // T2
  put32(30, static_cast<std::uint32_t>(block) * 3600u);             // working time, s
  // Since block is at most 65535, 100000+block always has six digits, so the tag is always exactly
  // eight characters.
  const std::string tag = "BLK" + std::to_string(100000 + block).substr(1);  // BLK00042
  std::memcpy(&b[34], tag.data(), 8);
  for (std::size_t i = 42; i < 126; ++i) b[i] = static_cast<std::uint8_t>(block + i);
  // CRC over the first 126 bytes, stored low byte first.
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, b.data(), 126);
  b[126] = static_cast<std::uint8_t>(crc & 0xFF);
  b[127] = static_cast<std::uint8_t>(crc >> 8);
  return b;
}

bool TSimDevice::SetArchiveBlock(std::uint16_t block, const TArchiveBlock& data) {
  if (block >= kArchiveBlocks) return false;
  FArchive[block] = data;
  return true;
}

std::vector<std::uint8_t> TSimDevice::Exception(std::uint8_t function, std::uint8_t code) const {
  // The function code is echoed with the exception bit set, followed by the code and a CRC.
  std::vector<std::uint8_t> r = {Address(), static_cast<std::uint8_t>(function | QvmModbus::kExceptionBit), code};
  QvmModbus::AppendCrc(r);
  return r;
}

std::vector<std::uint8_t> TSimDevice::Answer(const std::vector<std::uint8_t>& q) {
  // Frames shorter than address, function and two CRC bytes get no answer. Frame lengths below
  // include the CRC, which is not checked here.
  if (q.size() < 4) return {};
  const std::uint8_t fn = q[1];
  auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(q[at] << 8 | q[at + 1]); };
  std::vector<std::uint8_t> r = {Address(), fn};
  switch (fn) {
    case QvmModbus::kFnReadRegisters: {
      // Exception 3 marks a malformed frame or bad quantity, 2 an address outside the mapped
      // ranges, and 1 an unknown function.
      if (q.size() != 8) return Exception(fn, 3);
      const std::uint16_t start = be16(2), count = be16(4);
      if (count == 0 || count > kMaxReadCount) return Exception(fn, 3);
      if (!IsMapped(start, count)) return Exception(fn, 2);
      r.push_back(static_cast<std::uint8_t>(count * 2));
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t w = ReadWord(static_cast<std::uint16_t>(start + i));
        r.push_back(static_cast<std::uint8_t>(w >> 8));
        r.push_back(static_cast<std::uint8_t>(w & 0xFF));
      }
      break;
    }
    case QvmModbus::kFnWriteRegister: {
      if (q.size() != 8) return Exception(fn, 3);
      // No range check here, because WriteWords itself refuses unmapped registers with code 2.
      const std::uint8_t code = WriteWords(be16(2), {be16(4)});
      if (code != 0) return Exception(fn, code);
      // A successful write echoes address, function, register and value or count.
      r.assign(q.begin(), q.begin() + 6);
      break;
    }
    case QvmModbus::kFnWriteRegisters: {
      if (q.size() < 9) return Exception(fn, 3);
      const std::uint16_t start = be16(2), count = be16(4);
      const std::size_t bytes = q[6];
      // The byte count must equal twice the register count, and the frame must be exactly 7 header
      // bytes, the data and 2 CRC bytes.
      if (count == 0 || count > kMaxWriteCount || bytes != 2u * count || q.size() != 9 + bytes) return Exception(fn, 3);
      if (!IsMapped(start, count)) return Exception(fn, 2);
      std::vector<std::uint16_t> words(count);
      for (std::size_t i = 0; i < count; ++i) words[i] = be16(7 + 2 * i);
      const std::uint8_t code = WriteWords(start, words);
      if (code != 0) return Exception(fn, code);
      r.assign(q.begin(), q.begin() + 6);
      break;
    }
    case QvmModbus::kFnReportId: {
      if (q.size() != 4) return Exception(fn, 3);
      // The byte count covers the length byte that follows plus the text.
      r.push_back(static_cast<std::uint8_t>(IdText().size() + 1));
      r.push_back(static_cast<std::uint8_t>(IdText().size()));
      for (const char c : IdText()) r.push_back(static_cast<std::uint8_t>(c));
      break;
    }
    case QvmModbus::kFnReadArchive: {
      if (q.size() != 8) return Exception(fn, 3);
      const std::uint16_t block = be16(2), quantity = be16(4);
      // Only one block per request is served. Its byte count is the block size, 128.
      if (quantity != 1) return Exception(fn, 3);
      if (block >= kArchiveBlocks) return Exception(fn, 2);
      const auto data = ArchiveBlock(block);
      r.push_back(static_cast<std::uint8_t>(data.size()));
      for (const std::uint8_t b : data) r.push_back(b);
      break;
    }
    default:
      return Exception(fn, 1);
  }
  QvmModbus::AppendCrc(r);
  return r;
}

TSimTransmission TSimDevice::Handle(const std::vector<std::uint8_t>& request) {
  // Every request is recorded, including short ones, which then get an empty transmission.
  Record(request);
  if (request.size() < 4) return {};
  std::vector<std::uint8_t> reply;
  std::string note;
  if (const auto f = FFaults.Take(TSimFaultKind::Exception)) {
    // An injected exception replaces the real answer. Param 0 means code 4, and larger values are
    // capped at 255.
    const auto code = static_cast<std::uint8_t>(f->Param != 0 ? std::min<std::uint32_t>(f->Param, 255) : 4);
    reply = Exception(request[1], code);
    note = "exception=" + std::to_string(code);
  } else {
    reply = Answer(request);
  }
  return FFaults.Shape(std::move(reply), 2, std::move(note));
}

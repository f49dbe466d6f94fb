/*
 * Simulates one meter of the maker's protocol. Each request frame is checked against its length
 * byte and dispatched by its two command bytes to a read of one of four memory areas, a cfg or
 * clock write, an unlock or a calibration reset. It is answered with a frame that echoes the
 * address, its complement and the command. Cfg memory is filled once from the profile at
 * construction, RAM holds two channels of values that AdvanceTo recomputes from model time, and
 * flash is never stored but computed per address. The write lock is a deadline in model time, so
 * it only expires when AdvanceTo moves FTime on; Handle wraps Answer with the fault switches.
 */
#include "SimMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "QvmCp1251.h"
#include "qvmZetFrame.h"

namespace {

// Each text carries its own family key only: the tool looks for "ZOR-340",
// "ZOR-360", "DAL33B", "PIK-340", "DAL", "DAL-350" and "DAL-370".
constexpr TSimMeterProfile kProfiles[] = {
    {"zor360", "ZOR-360 Тепловычислитель", "3.07 от 12.03.2024", 360000, 338, true, 2, 3, 7, 0x1A2B3C4D, true,
     false, 1.00,
     "device number 360000+ADDR at 338; identification block at 1300 (type 2, version 3.07), CRC-32 "
     "1A2B3C4D stored inverted at 1296; calibration table at 1504 (146 bytes, factory values); "
     "signature record area at 2016; commands 77 77 and 77 78 restore the table"},
    {"zor360s", "ZOR-360 Тепловычислитель, исп. С", "2.11 от 01.09.2019", 110000, 338, false, 0, 2, 11, 0, true,
     false, 1.05,
     "device number 110000+ADDR at 338 (starts with 11); no identification block markers; calibration "
     "table at 1504; signature record area at 2016; commands 77 77 and 77 78"},
    {"zor340", "ZOR-340 Тепловычислитель", "1.20", 340000, 124, false, 0, 1, 20, 0, false, false, 1.10,
     "device number 340000+ADDR at 124; check area at 32"},
    {"dal33b", "DAL33B Расходомер ультразвуковой", "4.02", 330000, 338, false, 0, 4, 2, 0, false, true, 1.15,
     "device number 330000+ADDR at 338; correction coefficients at 1456, stamp area at 1496 (unstamped)"},
    {"pik340", "PIK-340 Теплосчётчик", "1.06", 341000, 338, false, 0, 1, 6, 0, false, false, 1.20,
     "device number 341000+ADDR at 338"},
    {"dalm", "DAL-M Расходомер-счётчик", "2.04", 150000, 338, false, 0, 2, 4, 0, false, true, 1.25,
     "device number 150000+ADDR at 338; correction coefficients at 1456 (fk0 0, fku 1), stamp area at "
     "1496 (unstamped)"},
    {"dal350", "DAL-350 Расходомер", "3.50", 350000, 338, false, 0, 3, 50, 0, false, true, 1.30,
     "device number 350000+ADDR at 338; correction coefficients at 1456, stamp area at 1496"},
    {"dal370", "DAL-370 Расходомер", "3.70", 370000, 338, false, 0, 3, 70, 0, false, true, 1.35,
     "device number 370000+ADDR at 338; correction coefficients at 1456, stamp area at 1496"},
};

// Commands, high byte first.
enum : std::uint16_t {
  // Each value is the two command bytes of the frame read as one number, first byte high: 0F 81
  // becomes 0x0F81.
  kCmdIdText = 0x0000, kCmdSoftVersion = 0x0001, kCmdSfr = 0x0C00, kCmdReadRam = 0x0C01,
  kCmdReadCfg = 0x0F01, kCmdReadClock = 0x0F02, kCmdReadFlash = 0x0F03, kCmdWriteCfg = 0x0F81,
  kCmdWriteClock = 0x0F82, kCmdUnlock = 0x0FF1, kCmdResetK = 0x7777, kCmdResetDevK = 0x7778,
};

// Bytes of RAM that command 0C 00 answers with (the SFR of four channels).
constexpr std::size_t kSfrRecord = 16;
// The answer of the reset commands: done.
constexpr std::uint8_t kResetDone = 0x00;
// Erased memory.
constexpr std::uint8_t kErased = 0xFF;

// Calibration values of indexes 2..9, in both families and channels.
constexpr float kFactoryValues[8] = {0.001f, 0.0025f, 0.005f, 0.01f, 0.02f, 0.04f, 0.1f, 0.5f};
// Bytes per channel in the calibration table: two shared floats at 0 and 4, eight Obr floats at
// 8..39 and eight K floats at 40..71. Two channels make 144 bytes, and the checksum fills
// 144..145.
constexpr std::size_t kChannelBlock = 72;

// Writes V big-endian: 360001 (0x00057E41) becomes 00 05 7E 41.
void PutU32(std::uint8_t* at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// Stores the float's bit pattern in the same big-endian order, so 1.0f goes out as 3F 80 00 00.
void PutF32(std::uint8_t* at, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutU32(at, bits);
}

// Derives each flash byte from its address alone, so every read of an address returns the same
// byte without a megabyte being held. Multiplication binds tighter than ^, so this is address ^
// (address >> 8) ^ ((address >> 16) * 0x11), cut to eight bits: for 0x000102 it gives 02 ^ 01 ^ 00
// = 03.
std::uint8_t FlashByte(std::uint32_t address) {
  return static_cast<std::uint8_t>(address ^ (address >> 8) ^ (address >> 16) * 0x11);
}

}  // namespace

std::vector<std::string> SimMeterProfileNames() {
  std::vector<std::string> names;
  for (const auto& p : kProfiles) names.emplace_back(p.Name);
  return names;
}

// Linear search by exact name; null when no profile matches, which callers must check.
const TSimMeterProfile* SimFindMeterProfile(const std::string& name) {
  for (const auto& p : kProfiles)
    if (name == p.Name) return &p;
  return nullptr;
}

// Maps names back through SimMeterAreaName, so the two functions cannot disagree; an unknown name
// gives nullopt.
std::optional<TSimMeterArea> SimMeterAreaFromName(const std::string& name) {
  for (TSimMeterArea a : {TSimMeterArea::Cfg, TSimMeterArea::Clock, TSimMeterArea::Ram, TSimMeterArea::Flash})
    if (name == SimMeterAreaName(a)) return a;
  return std::nullopt;
}

const char* SimMeterAreaName(TSimMeterArea area) {
  switch (area) {
    case TSimMeterArea::Cfg: return "cfg";
    case TSimMeterArea::Clock: return "clock";
    case TSimMeterArea::Ram: return "ram";
    case TSimMeterArea::Flash: return "flash";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// The base receives the identification text and the largest data size a frame allows. Cfg starts
// erased (0xFF) and RAM zeroed before InitMemory and UpdateLive fill them, and the clock and FTime
// start at the same model time.
TSimMeter::TSimMeter(std::uint8_t address, const TSimMeterProfile& profile, double modelSeconds)
    : TSimInstrument(address, QvmZet::kMaxData, profile.IdTextUtf8),
      FProfile(&profile),
      FCfg(kCfgSize, kErased),
      FRam(kRamSize, 0),
      FRtc(modelSeconds),
      FTime(modelSeconds) {
  InitMemory();
  UpdateLive();
}

TSimMeter::TCalibration TSimMeter::FactoryCalibration() {
  TCalibration t{};
  // Both channels get the same layout; only the offset of kChannelBlock bytes differs.
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::uint8_t* block = t.data() + ch * kChannelBlock;
    PutF32(block + 0, 0.0f);  // index 0 of both families
    PutF32(block + 4, 1.0f);  // index 1 of both families
    for (std::size_t i = 0; i < 8; ++i) {
      PutF32(block + 8 + 4 * i, kFactoryValues[i]);   // Obr 2..9
      PutF32(block + 40 + 4 * i, kFactoryValues[i]);  // K 2..9
    }
  }
  // The checksum covers bytes 0..143, so it is computed only after both channel blocks are filled,
  // then stored high byte first.
  const std::uint16_t sum = CalibrationChecksum(t);
  t[144] = static_cast<std::uint8_t>(sum >> 8);
  t[145] = static_cast<std::uint8_t>(sum & 0xFF);
  return t;
}

std::uint16_t TSimMeter::CalibrationChecksum(const TCalibration& table) {
  std::uint16_t sum = 0;
  // Byte sum with 16-bit wraparound, then inverted: a sum of 0x1234 yields 0xEDCB.
  for (std::size_t i = 0; i < 144; ++i) sum = static_cast<std::uint16_t>(sum + table[i]);
  return static_cast<std::uint16_t>(~sum);
}

void TSimMeter::InitMemory() {
  const TSimMeterProfile& p = *FProfile;
  // The device number is the profile base plus the line address: base 360000 at address 1 gives
  // 360001 in four bytes at DeviceNumberAt.
  PutU32(&FCfg[p.DeviceNumberAt], p.DeviceNumberBase + Address());
  if (p.IdBlock) {
    // The profile's CRC is kept bit-inverted in the four bytes just before the 8-byte
    // identification block.
    PutU32(&FCfg[kSoftwareCrcAt], ~p.SoftwareCrc);
    const std::uint8_t block[8] = {0x5A, p.TypeByte, 0, 0, p.VersionMajor, p.VersionMinor, 0, 0xA5};
    std::copy(std::begin(block), std::end(block), FCfg.begin() + kIdBlockAt);
  }
  // Two coefficient pairs, zero then one per channel, fill the 16 bytes from kCoefficientsAt;
  // nothing writes the stamp area, so it stays erased.
  if (p.CoefficientBlock) {
    PutF32(&FCfg[kCoefficientsAt + 0], 0.0f);  // fk0 of G1, G2
    PutF32(&FCfg[kCoefficientsAt + 4], 0.0f);
    PutF32(&FCfg[kCoefficientsAt + 8], 1.0f);  // fku of G1, G2
    PutF32(&FCfg[kCoefficientsAt + 12], 1.0f);
  }
  // Profiles with the table start from the same factory image that the reset commands restore
  // later.
  if (p.CalibrationTable) {
    const TCalibration t = FactoryCalibration();
    std::copy(t.begin(), t.end(), FCfg.begin() + kCalibrationAt);
  }
}

void TSimMeter::PutFloat(std::vector<std::uint8_t>& mem, std::size_t at, float value) { PutF32(&mem[at], value); }

void TSimMeter::UpdateLive() {
  // Slow swings around values of the profile's own, different per channel.
  const double s = FProfile->Scale;
  // W1 completes one period every 60 model seconds and w2 every 45, so the channels drift apart;
  // both range over -1..1.
  const double w1 = std::sin(2 * std::numbers::pi * FTime / 60.0), w2 = std::cos(2 * std::numbers::pi * FTime / 45.0);
  // Channel 1 swings by 1%: at Scale 1.00 and FTime 15, w1 is 1 and the value is 2525. The values
  // at kRamG swing by 2%.
  PutFloat(FRam, kRamSfr + 0, static_cast<float>(2500.0 * s * (1 + 0.01 * w1)));
  PutFloat(FRam, kRamSfr + 4, static_cast<float>(1950.0 * s * (1 + 0.01 * w2)));
  PutFloat(FRam, kRamG + 0, static_cast<float>(12.5 * s * (1 + 0.02 * w1)));
  PutFloat(FRam, kRamG + 4, static_cast<float>(9.75 * s * (1 + 0.02 * w2)));
}

void TSimMeter::AdvanceTo(double modelSeconds) {
  // Written as a negation so that NaN is ignored as well. Time never runs backwards, and a repeat
  // of the same time changes nothing, including what Unlocked compares against.
  if (!(modelSeconds > FTime)) return;
  FTime = modelSeconds;
  FRtc.AdvanceTo(modelSeconds);
  UpdateLive();
}

std::size_t TSimMeter::AreaSize(TSimMeterArea area) {
  switch (area) {
    case TSimMeterArea::Cfg: return kCfgSize;
    case TSimMeterArea::Clock: return TSimRtc::kSize;
    case TSimMeterArea::Ram: return kRamSize;
    case TSimMeterArea::Flash: return kFlashSize;
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

std::optional<std::vector<std::uint8_t>> TSimMeter::Read(TSimMeterArea area, std::uint32_t address,
                                                         std::size_t count) const {
  // The test is address > size - count, made after count <= size, so the subtraction cannot wrap.
  // In cfg (2048 bytes), address 2040 with count 8 passes and count 9 fails; a count of zero
  // passes and yields an empty vector.
  if (count > AreaSize(area) || address > AreaSize(area) - count) return std::nullopt;
  switch (area) {
    case TSimMeterArea::Cfg: return std::vector<std::uint8_t>(FCfg.begin() + address, FCfg.begin() + address + count);
    case TSimMeterArea::Ram: return std::vector<std::uint8_t>(FRam.begin() + address, FRam.begin() + address + count);
    case TSimMeterArea::Clock: return FRtc.Read(address, count);
    case TSimMeterArea::Flash: {
      std::vector<std::uint8_t> out(count);
      // Flash bytes are generated on demand from FlashByte rather than copied.
      for (std::size_t i = 0; i < count; ++i) out[i] = FlashByte(static_cast<std::uint32_t>(address + i));
      return out;
    }
  }
  return std::nullopt;
}

bool TSimMeter::Write(TSimMeterArea area, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  // Same wrap-free bounds test as Read; an empty vector within bounds succeeds and changes
  // nothing. No lock is checked here: only the 0F 81 path consults Unlocked.
  if (bytes.size() > AreaSize(area) || address > AreaSize(area) - bytes.size()) return false;
  if (area == TSimMeterArea::Cfg) {
    std::copy(bytes.begin(), bytes.end(), FCfg.begin() + address);
    return true;
  }
  if (area == TSimMeterArea::Clock) {
    // True is returned once the range check has passed, whatever the clock does with the bytes.
    FRtc.Write(address, bytes);
    return true;
  }
  // Ram and flash cannot be written through this method.
  return false;
}

std::vector<std::uint8_t> TSimMeter::Reply(const std::vector<std::uint8_t>& request,
                                           const std::vector<std::uint8_t>& data) const {
  // Reply layout: start byte, address, its bitwise complement, the request's two command bytes,
  // one data-length byte, the data, then a checksum over everything before it.
  std::vector<std::uint8_t> r = {QvmZet::kReplyStart, Address(), static_cast<std::uint8_t>(~Address()),
                                 request[QvmZet::kCommandPos], request[QvmZet::kCommandPos + 1],
                                 static_cast<std::uint8_t>(data.size())};
  for (const std::uint8_t b : data) r.push_back(b);
  r.push_back(QvmZet::Checksum(r));
  return r;
}

std::vector<std::uint8_t> TSimMeter::Answer(const std::vector<std::uint8_t>& q, std::string* note) {
  auto silent = [&](const std::string& why) {
    if (note != nullptr) *note = why;
    return std::vector<std::uint8_t>();
  };
  // A frame shorter than the fixed overhead, or whose size disagrees with what its length byte
  // announces, gets no reply. Testing the overhead first ensures the length byte exists before it
  // is read.
  if (q.size() < QvmZet::kFrameOverhead || q.size() != QvmZet::FrameLength(q[QvmZet::kLengthPos]))
    return silent("not a whole request");
  const auto command = static_cast<std::uint16_t>(q[QvmZet::kCommandPos] << 8 | q[QvmZet::kCommandPos + 1]);
  // D is the data between the header and the final checksum byte.
  const std::vector<std::uint8_t> d(q.begin() + QvmZet::kDataPos, q.end() - 1);
  auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); };
  auto read = [&](TSimMeterArea area, std::uint32_t address, std::size_t count) {
    // A zero count is refused here although Read itself would accept it.
    if (count == 0) return silent("count 0");
    const auto bytes = Read(area, address, count);
    if (!bytes) return silent(std::string("outside the ") + SimMeterAreaName(area) + " memory");
    return Reply(q, *bytes);
  };
  // Every case also checks its exact data size, and a mismatch breaks out to the "not known" note
  // instead of answering.
  switch (command) {
    case kCmdIdText:
      if (!d.empty()) break;
      return Reply(q, IdText());
    case kCmdSoftVersion:
      if (!d.empty()) break;
      return Reply(q, QvmCp1251::FromUtf8(FProfile->SoftVersion));
    case kCmdSfr:
      if (!d.empty()) break;
      // 0C 00 takes no data and reads the first 16 bytes of RAM, which include the live values at
      // 0 and 4.
      return read(TSimMeterArea::Ram, kRamSfr, kSfrRecord);
    case kCmdReadRam:
      if (d.size() != 3) break;
      return read(TSimMeterArea::Ram, be16(0), d[2]);
    case kCmdReadCfg:
      if (d.size() != 3) break;
      return read(TSimMeterArea::Cfg, be16(0), d[2]);
    case kCmdReadClock:
      if (d.size() != 2) break;
      return read(TSimMeterArea::Clock, d[0], d[1]);
    case kCmdReadFlash:
      // D[0] is the count and d[1..4] a big-endian 32-bit address, so any range past 1 MiB is
      // refused by Read.
      if (d.size() != 5) break;
      return read(TSimMeterArea::Flash,
                  static_cast<std::uint32_t>(d[1]) << 24 | static_cast<std::uint32_t>(d[2]) << 16 |
                      static_cast<std::uint32_t>(d[3]) << 8 | d[4],
                  d[0]);
    case kCmdWriteCfg: {
      // The data are a two-byte address followed by at least one byte to store: 05 00 AA BB writes
      // AA BB at 1280.
      if (d.size() < 3) break;
      const std::uint16_t address = be16(0);
      const std::vector<std::uint8_t> bytes(d.begin() + 2, d.end());
      // The lock is tested before the range, so a locked meter reports the lock even for an
      // address outside cfg.
      if (!Unlocked()) return silent("write refused: the memory is locked (unlock with 0F F1)");
      if (!Write(TSimMeterArea::Cfg, address, bytes)) return silent("outside the cfg memory");
      // Only a write that landed renews the window; one outside cfg leaves the deadline as it was.
      Unlock();  // counts afresh
      // The reply echoes the bytes read back from cfg. The dereference holds because Write has
      // just passed the same bounds check.
      return Reply(q, *Read(TSimMeterArea::Cfg, address, bytes.size()));
    }
    case kCmdWriteClock: {
      if (d.size() < 2) break;
      const std::vector<std::uint8_t> bytes(d.begin() + 1, d.end());
      // The clock needs no unlock; d[0] is a one-byte address into the clock memory.
      if (!Write(TSimMeterArea::Clock, d[0], bytes)) return silent("outside the clock memory");
      return Reply(q, *Read(TSimMeterArea::Clock, d[0], bytes.size()));
    }
    case kCmdUnlock:
      if (!d.empty()) break;
      Unlock();
      // The reply is the unlock duration in whole seconds, rounded and clamped to one byte: the
      // default 60 sends 3C, 300 would send FF and a negative setting 00.
      return Reply(q, {static_cast<std::uint8_t>(std::clamp(std::lround(FUnlockSeconds), 0L, 255L))});
    case kCmdResetK:
    case kCmdResetDevK: {
      // Profiles without a calibration table treat both reset commands as unknown; with one, both
      // restore the same factory image and checksum.
      if (!d.empty() || !FProfile->CalibrationTable) break;
      const TCalibration t = FactoryCalibration();
      std::copy(t.begin(), t.end(), FCfg.begin() + kCalibrationAt);
      return Reply(q, {kResetDone});
    }
    default:
      break;
  }
  // Every case that did not return lands here, including known commands sent with the wrong data
  // size.
  char text[64];
  std::snprintf(text, sizeof text, "command %02X %02X with %zu data bytes not known", q[QvmZet::kCommandPos],
                q[QvmZet::kCommandPos + 1], d.size());
  return silent(text);
}

TSimTransmission TSimMeter::Handle(const std::vector<std::uint8_t>& request) {
  // Record is given each request before Answer runs, whether or not a reply follows.
  Record(request);
  std::string note;
  std::vector<std::uint8_t> reply = Answer(request, &note);
  if (!reply.empty()) {
    // Only a non-empty reply can be corrupted, and only when this meter accepts the fault kind.
    if (TakesFault(TSimFaultKind::BadComplement) && FFaults.Take(TSimFaultKind::BadComplement)) {
      // A byte never equals its own complement, so copying the address into the complement
      // position always breaks the pair. The checksum is recomputed so the complement is the only
      // error the master can find.
      reply[QvmZet::kComplementPos] = reply[QvmZet::kAddrPos];  // anything but its complement
      reply.back() = QvmZet::Checksum(std::span(reply).first(reply.size() - 1));
      note = "badcompl";
    }
  }
  // Silent answers also pass through Shape, together with their note.
  return FFaults.Shape(std::move(reply), 1, std::move(note));
}

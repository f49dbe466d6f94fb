// One simulated meter speaking the maker's meter protocol: its memory areas,
// identification and version texts, ticking clock, live channel values,
// write lock and fault switches. Not thread-safe by itself: the line
// serialises every call.
//
// Memory (addresses as the commands give them):
//   cfg    two-byte-address memory, 2048 bytes; read 0F 01, written 0F 81 while
//          unlocked (0F F1 unlocks it)
//   clock  clock memory, 256 bytes (SimRtc.h); read 0F 02, written 0F 82
//   ram    RAM, 4096 bytes, live values; read 0C 01 (and 0C 00: its first 16 bytes)
//   flash  data flash, 1 MiB of a fixed pattern; read 0F 03
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimInstrument.h"
#include "SimRtc.h"

// The meter families the tool tells apart, one profile each (SimMeter.cpp).
struct TSimMeterProfile {
  const char* Name;
  const char* IdTextUtf8;
  const char* SoftVersion;          // the text of command 00 01 (UTF-8; sent in code page 1251)
  std::uint32_t DeviceNumberBase;   // + address
  std::uint16_t DeviceNumberAt;     // cfg address of the device number
  bool IdBlock;                     // identification block at 1300, CRC-32 at 1296
  std::uint8_t TypeByte, VersionMajor, VersionMinor;
  std::uint32_t SoftwareCrc;        // stored bit-inverted at 1296
  bool CalibrationTable;            // the table at 1504 and the commands 77 77 / 77 78
  bool CoefficientBlock;            // correction coefficients at 1456, stamp area at 1496
  double Scale;                     // makes each profile's live values its own
  const char* Memory;               // what --list-profiles says it holds
};

std::vector<std::string> SimMeterProfileNames();
const TSimMeterProfile* SimFindMeterProfile(const std::string& name);

enum class TSimMeterArea { Cfg, Clock, Ram, Flash };
// "cfg", "clock", "ram", "flash".
std::optional<TSimMeterArea> SimMeterAreaFromName(const std::string& name);
const char* SimMeterAreaName(TSimMeterArea area);

class TSimMeter : public TSimInstrument {
 public:
  // Sizes of the memory areas.
  static constexpr std::size_t kCfgSize = 2048, kRamSize = 4096, kFlashSize = 1u << 20;
  // Where the meter keeps what the tool relies on.
  static constexpr std::uint16_t kCheckArea = 32, kSoftwareCrcAt = 1296, kIdBlockAt = 1300,
                                 kCoefficientsAt = 1456, kStampAt = 1496, kCalibrationAt = 1504,
                                 kSignatureAt = 2016;
  static constexpr std::uint16_t kRamSfr = 0, kRamG = 160;  // channel 1, channel 2 four bytes on
  static constexpr std::size_t kCalibrationSize = 146;
  using TCalibration = std::array<std::uint8_t, kCalibrationSize>;
  // How long an unlock keeps the cfg memory open by default (seconds of
  // model time, counted afresh by every accepted write).
  static constexpr double kUnlockSeconds = 60;

  TSimMeter(std::uint8_t address, const TSimMeterProfile& profile, double modelSeconds);

  const TSimMeterProfile& Profile() const { return *FProfile; }
  const char* ProfileName() const override { return FProfile->Name; }
  TSimFrameKind Protocol() const override { return TSimFrameKind::Meter; }
  bool TakesFault(TSimFaultKind kind) const override { return kind != TSimFaultKind::Exception; }

  // Moves the clock, the live RAM values and the unlock on to this model time.
  void AdvanceTo(double modelSeconds) override;
  TSimTransmission Handle(const std::vector<std::uint8_t>& request) override;

  // The plain answer (no faults): the reply frame, or nothing when the meter
  // stays silent; *Note says why it stays silent.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request, std::string* note = nullptr);

  // --- memory, as the commands address it -----------------------------------
  // Count bytes from Address; nothing when they do not all lie in the area.
  std::optional<std::vector<std::uint8_t>> Read(TSimMeterArea area, std::uint32_t address, std::size_t count) const;
  // Stores bytes in cfg or clock memory whatever the lock (the control side
  // of the simulator); false outside the area or for ram and flash.
  bool Write(TSimMeterArea area, std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  static std::size_t AreaSize(TSimMeterArea area);

  TSimRtc& Rtc() { return FRtc; }
  const TSimRtc& Rtc() const { return FRtc; }

  // --- write lock of the cfg memory ---------------------------------------
  void Unlock() { FUnlockedUntil = FTime + FUnlockSeconds; }
  void Lock() { FUnlockedUntil = -1; }
  bool Unlocked() const { return FTime < FUnlockedUntil; }
  double UnlockSecondsLeft() const { return Unlocked() ? FUnlockedUntil - FTime : 0; }
  void SetUnlockSeconds(double seconds) { FUnlockSeconds = seconds; }
  double UnlockSeconds() const { return FUnlockSeconds; }

  // The calibration table with its factory values and checksum; the
  // checksum of a table image (bitwise NOT of the 16-bit sum of bytes
  // 0..143), as the meter keeps it at 144 and 145, high byte first.
  static TCalibration FactoryCalibration();
  static std::uint16_t CalibrationChecksum(const TCalibration& table);

 private:
  void InitMemory();
  void UpdateLive();
  void PutFloat(std::vector<std::uint8_t>& mem, std::size_t at, float value);
  std::vector<std::uint8_t> Reply(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& data) const;

  const TSimMeterProfile* FProfile;
  std::vector<std::uint8_t> FCfg;
  std::vector<std::uint8_t> FRam;
  TSimRtc FRtc;
  double FTime;
  double FUnlockSeconds = kUnlockSeconds;
  double FUnlockedUntil = -1;
};

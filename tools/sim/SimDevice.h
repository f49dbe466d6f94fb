// One simulated Modbus instrument: its register memory, identification text,
// archive, live totals and counters, dosing controller and fault switches.
// Not thread-safe by itself: the line serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimLine.h"

struct TSimProfile {
  const char* Name;
  const char* IdTextUtf8;
  std::uint32_t DeviceNumberBase;  // + address
  std::uint8_t VersionMajor;
  std::uint8_t VersionMinor;
  std::uint8_t Variant;            // high byte of register 320
  double Scale;                    // makes each profile's values its own
};

const TSimProfile* SimFindProfile(const std::string& name);

// What goes out on the line for one request.
struct TSimTransmission {
  bool Silent = true;
  std::vector<std::uint8_t> Bytes;
  std::uint32_t ExtraTurnaroundMs = 0;
  std::size_t GapAfter = 0;  // bytes sent before the pause (0: no pause)
  std::uint32_t GapMs = 0;
  std::string Note;          // faults applied, for the log
};

class TSimDevice {
 public:
  // Memory blocks that answer; everything else gives exception 02.
  struct TRange {
    std::uint16_t First;
    std::uint32_t End;  // one past the last register
  };
  static const std::vector<TRange>& MappedRanges();
  // Dosing registers whose reads and writes act on the controller.
  static constexpr std::uint16_t kRegDose = 2201, kRegDoseState = 2202, kRegDoseReset = 2203,
                                 kRegDoseRemaining = 2204, kRegDoseDone = 2205;
  static bool IsDosingRuntime(std::uint16_t reg) { return reg >= kRegDoseState && reg <= kRegDoseDone; }

  TSimDevice(std::uint8_t address, const TSimProfile& profile, double modelSeconds);

  std::uint8_t Address() const { return FAddress; }
  const TSimProfile& Profile() const { return *FProfile; }

  // Moves the live values (totals, counters, dosing) on to this model time.
  void AdvanceTo(double modelSeconds);

  // A complete Modbus request with a good CRC addressed to this instrument:
  // the answer with the active faults applied.
  TSimTransmission Handle(const std::vector<std::uint8_t>& request);
  // The plain answer (no faults): the reply frame with its CRC.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request);

  // Memory as the line sees it. Write returns 0 or the exception code
  // (2 unmapped or read-only, 3 a value the register refuses).
  static bool IsMapped(std::uint16_t reg, std::uint32_t count);
  std::uint16_t ReadWord(std::uint16_t reg) const;
  std::uint8_t WriteWords(std::uint16_t reg, const std::vector<std::uint16_t>& words);

  void SetIdText(const std::vector<std::uint8_t>& cp1251);
  const std::vector<std::uint8_t>& IdText() const { return FIdText; }

  std::array<std::uint8_t, 128> ArchiveBlock(std::uint16_t block) const;
  void SetArchiveBlock(std::uint16_t block, const std::array<std::uint8_t, 128>& data);
  const std::map<std::uint16_t, std::array<std::uint8_t, 128>>& ArchiveOverrides() const {
    return FArchive;
  }

  std::uint16_t DoseState() const { return FDoseState; }
  bool ForceDoseError(std::uint16_t code);
  void SetDoseRate(std::uint32_t tenthsPerSecond) { FDoseRate = tenthsPerSecond; }

  void SetFault(const TSimFault& fault);
  void ClearFault(TSimFaultKind kind);
  void ClearFaults() { FFaults.clear(); }
  std::vector<TSimFault> Faults() const;

  std::uint64_t RequestCount() const { return FRequests; }
  const std::vector<std::uint8_t>& LastRequest() const { return FLastRequest; }

 private:
  struct TTotal {
    std::uint16_t FracReg, IntReg;
    std::uint32_t Int;
    double Frac;
  };
  struct TCounter {
    std::uint16_t Reg;
    std::uint32_t Value;
    double Frac;
  };

  void InitMemory();
  void EncodeLive();
  void DecodeLive(std::uint16_t first, std::uint32_t end);
  double RatePerHour(std::size_t total) const;
  float FloatAt(std::uint16_t reg) const;
  void PutFloat(std::uint16_t reg, float value);
  void PutU32(std::uint16_t reg, std::uint32_t value);
  std::uint32_t U32At(std::uint16_t reg) const;
  std::uint8_t DoseCommand(std::uint16_t reg, std::uint16_t value, bool apply);
  std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code) const;
  bool TakeFault(TSimFaultKind kind, TSimFault* out);

  std::uint8_t FAddress;
  const TSimProfile* FProfile;
  std::vector<std::uint16_t> FMem;
  std::vector<std::uint8_t> FIdText;
  std::map<std::uint16_t, std::array<std::uint8_t, 128>> FArchive;
  std::array<TTotal, 18> FTotals{};
  std::array<TCounter, 2> FCounters{};
  double FTime;
  std::uint16_t FDoseState = kSimDoseStopped;
  double FDoseRemaining = 0;
  double FDoseDone = 0;
  std::uint32_t FDoseRate = 10;
  std::map<int, TSimFault> FFaults;
  std::uint64_t FRequests = 0;
  std::vector<std::uint8_t> FLastRequest;
};

#include "SimInstruments.h"

TSimInstruments::TSimInstruments() = default;
TSimInstruments::~TSimInstruments() = default;

bool TSimInstruments::AddDevice(std::uint8_t addr, const std::string& profile) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (addr > kSimMaxAddress) {
    FLastError = "address " + std::to_string(addr) + " is outside 0.." + std::to_string(kSimMaxAddress);
    return false;
  }
  const TSimProfile* p = SimFindProfile(profile);
  if (p == nullptr) {
    std::string names;
    for (const auto& n : SimProfileNames()) names += (names.empty() ? "" : ", ") + n;
    FLastError = "unknown profile \"" + profile + "\" (one of: " + names + ")";
    return false;
  }
  if (FDevices.count(addr) != 0) {
    FLastError = "address " + std::to_string(addr) + " already has an instrument";
    return false;
  }
  FDevices[addr] = std::make_unique<TSimDevice>(addr, *p, ModelNow());
  return true;
}

bool TSimInstruments::HasDevice(std::uint8_t addr) const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FDevices.count(addr) != 0;
}

std::vector<std::uint8_t> TSimInstruments::Addresses() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  std::vector<std::uint8_t> out;
  for (const auto& kv : FDevices) out.push_back(kv.first);
  return out;
}

std::string TSimInstruments::Profile(std::uint8_t addr) const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  const auto it = FDevices.find(addr);
  return it != FDevices.end() ? it->second->Profile().Name : std::string();
}

TSimHeld<TSimDevice> TSimInstruments::Modbus(std::uint8_t addr) {
  std::unique_lock<std::recursive_mutex> lock(FLock);
  const auto it = FDevices.find(addr);
  TSimDevice* d = it != FDevices.end() ? it->second.get() : nullptr;
  if (d != nullptr) d->AdvanceTo(ModelNow());
  return TSimHeld<TSimDevice>(std::move(lock), d);
}

double TSimInstruments::ModelNow() const {
  if (FFrozen) return FModelBase;
  return FModelBase + std::chrono::duration<double>(Clock::now() - FAnchor).count();
}

void TSimInstruments::Freeze(bool frozen) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (frozen == FFrozen) return;
  if (frozen) {
    FModelBase = ModelNow();
    FFrozen = true;
  } else {
    FAnchor = Clock::now();
    FFrozen = false;
  }
}

bool TSimInstruments::Frozen() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FFrozen;
}

void TSimInstruments::Advance(std::uint32_t ms) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FModelBase += ms / 1000.0;
}

TSimAnswer TSimInstruments::Answer(const TSimFrame& frame, const std::string& misheard) {
  TSimAnswer a;
  if (frame.Kind != TSimFrameKind::Modbus || frame.Bytes.empty()) {
    a.Refused = "not a request";
    return a;
  }
  const std::uint8_t addr = frame.Bytes[0];
  auto d = Modbus(addr);
  if (!d) {
    a.Refused = "no instrument at " + std::to_string(addr);
    return a;
  }
  if (!misheard.empty()) {
    a.Refused = misheard;
    return a;
  }
  a.Out = d->Handle(frame.Bytes);
  return a;
}

std::string TSimInstruments::LastError() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FLastError;
}

void TSimInstruments::SetLastError(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FLastError = text;
}

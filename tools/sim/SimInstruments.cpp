/*
 * Keeps one line's instruments in a map ordered by address, and runs a model clock that is a base
 * time plus the real time since an anchor. Every call takes the one recursive lock. Held moves
 * that lock into the handle it returns, so the lock stays taken until the handle goes. Answer
 * sends a recognised frame to its addressee by the address byte and returns that instrument's
 * reply, or a reason why nobody answers.
 */
#include "SimInstruments.h"

#include "qvmZetFrame.h"

TSimInstruments::TSimInstruments() = default;
TSimInstruments::~TSimInstruments() = default;

bool TSimInstruments::AddDevice(std::uint8_t addr, const std::string& profile) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (addr > kSimMaxAddress) {
    FLastError = "address " + std::to_string(addr) + " is outside 0.." + std::to_string(kSimMaxAddress);
    return false;
  }
  const TSimProfile* modbus = SimFindProfile(profile);
  const TSimMeterProfile* meter = SimFindMeterProfile(profile);
  // A Modbus profile of the same name takes precedence over a meter profile.
  if (modbus == nullptr && meter == nullptr) {
    std::string names;
    for (const auto& n : SimProfileNames()) names += (names.empty() ? "" : ", ") + n;
    for (const auto& n : SimMeterProfileNames()) names += ", " + n;
    FLastError = "unknown profile \"" + profile + "\" (one of: " + names + ")";
    return false;
  }
  if (FDevices.count(addr) != 0) {
    FLastError = "address " + std::to_string(addr) + " already has an instrument";
    return false;
  }
  // The new instrument's live values count from the current model time.
  if (modbus != nullptr) FDevices[addr] = std::make_unique<TSimDevice>(addr, *modbus, ModelNow());
  else FDevices[addr] = std::make_unique<TSimMeter>(addr, *meter, ModelNow());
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
  return it != FDevices.end() ? it->second->ProfileName() : std::string();
}

bool TSimInstruments::Listens(TSimFrameKind protocol, std::uint8_t addr) const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  const auto it = FDevices.find(addr);
  return it != FDevices.end() && it->second->Protocol() == protocol;
}

template <class T>
TSimHeld<T> TSimInstruments::Held(std::uint8_t addr) {
  // Recursive, so one thread may hold several handles at once.
  std::unique_lock<std::recursive_mutex> lock(FLock);
  const auto it = FDevices.find(addr);
  // An instrument of the other kind yields null, so Modbus(5) on a meter gives an empty handle.
  T* d = it != FDevices.end() ? dynamic_cast<T*>(it->second.get()) : nullptr;
  if (d != nullptr) d->AdvanceTo(ModelNow());
  return TSimHeld<T>(std::move(lock), d);
}

TSimHeld<TSimInstrument> TSimInstruments::Instrument(std::uint8_t addr) { return Held<TSimInstrument>(addr); }
TSimHeld<TSimDevice> TSimInstruments::Modbus(std::uint8_t addr) { return Held<TSimDevice>(addr); }
TSimHeld<TSimMeter> TSimInstruments::Meter(std::uint8_t addr) { return Held<TSimMeter>(addr); }

// Caller holds FLock. With a base of 10 s and the anchor 2.5 s ago, this gives 12.5 s.
double TSimInstruments::ModelNow() const {
  if (FFrozen) return FModelBase;
  return FModelBase + std::chrono::duration<double>(Clock::now() - FAnchor).count();
}

void TSimInstruments::Freeze(bool frozen) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (frozen == FFrozen) return;
  if (frozen) {
    // Fixes the base at the current model time, so the clock stops where it was.
    FModelBase = ModelNow();
    FFrozen = true;
  } else {
    // Resets the anchor, so the time spent frozen never enters the model clock.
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
  // Adding 1500 ms moves the base on by 1.5 s. While unfrozen, this also pushes the running clock
  // ahead.
  FModelBase += ms / 1000.0;
}

TSimAnswer TSimInstruments::Answer(const TSimFrame& frame, const std::string& misheard) {
  TSimAnswer a;
  // Meter frames carry the address at QvmZet::kAddrPos, Modbus frames in their first byte.
  const std::size_t at = frame.Kind == TSimFrameKind::Meter ? QvmZet::kAddrPos : 0;
  if (frame.Kind == TSimFrameKind::None || frame.Bytes.size() <= at) {
    a.Refused = "not a request";
    return a;
  }
  const std::uint8_t addr = frame.Bytes[at];
  // The handle holds the lock through Handle and brings the live values up to date first.
  auto d = Instrument(addr);
  if (!d || d->Protocol() != frame.Kind) {
    a.Refused = (frame.Kind == TSimFrameKind::Meter ? "no meter at " : "no instrument at ") + std::to_string(addr);
    return a;
  }
  // Checked only after an addressee is found, so an empty address reports "no instrument" rather
  // than the misheard reason.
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

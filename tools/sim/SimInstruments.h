// The instruments on one simulated line, by address, and the model clock that
// moves their live values. Thread-safe: one lock guards them all, and every
// access to an instrument goes through a handle that holds it:
//
//   sim.Modbus(1)->SetFloat(0, 1.5f);              // one statement, one lock
//   sim.Meter(5)->Unlock();                          // a meter at 5
//   sim.Instrument(5)->Faults().Set(...);            // either kind
//   if (auto d = sim.Modbus(9)) ...                 // empty: no Modbus instrument at 9
//
// The line answers no request while a handle lives, so hold one only for the
// statement that needs it. Several handles in one statement are fine (the
// lock is taken again by the same thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimFault.h"
#include "SimFraming.h"
#include "SimInstrument.h"
#include "SimMeter.h"

// Exclusive access to one instrument for the handle's life.
template <class T>
class TSimHeld {
 public:
  TSimHeld(std::unique_lock<std::recursive_mutex> lock, T* item) : FLock(std::move(lock)), FItem(item) {}
  explicit operator bool() const { return FItem != nullptr; }
  T* operator->() const { return &Get(); }
  T& operator*() const { return Get(); }

 private:
  T& Get() const {
    if (FItem == nullptr) {
      std::fputs("simulator: no such instrument at this address\n", stderr);
      std::abort();
    }
    return *FItem;
  }
  std::unique_lock<std::recursive_mutex> FLock;
  T* FItem;
};

// What the line does with one recognised frame.
struct TSimAnswer {
  std::string Refused;  // why nobody answers (empty: an instrument handled it)
  TSimTransmission Out;
};

class TSimInstruments {
 public:
  TSimInstruments();
  ~TSimInstruments();
  TSimInstruments(const TSimInstruments&) = delete;
  TSimInstruments& operator=(const TSimInstruments&) = delete;

  // ADDR 0..127 (0 is an ordinary address), one instrument an address;
  // PROFILE one of SimProfileNames() (Modbus) or SimMeterProfileNames()
  // (meter protocol). False (with LastError) for a bad address or profile or
  // a taken address.
  bool AddDevice(std::uint8_t addr, const std::string& profile);
  bool HasDevice(std::uint8_t addr) const;
  std::vector<std::uint8_t> Addresses() const;
  std::string Profile(std::uint8_t addr) const;  // empty when there is none
  // True when the instrument at ADDR speaks that protocol.
  bool Listens(TSimFrameKind protocol, std::uint8_t addr) const;

  // The instrument at ADDR with its live values brought up to the model
  // time: of either kind, a Modbus instrument, a meter; an empty handle when
  // there is none of that kind.
  TSimHeld<TSimInstrument> Instrument(std::uint8_t addr);
  TSimHeld<TSimDevice> Modbus(std::uint8_t addr);
  TSimHeld<TSimMeter> Meter(std::uint8_t addr);

  // Frozen: totals, counters and the dosing run stand still except for
  // Advance(). Not frozen (default): they follow the real clock.
  void Freeze(bool frozen);
  bool Frozen() const;
  void Advance(std::uint32_t ms);

  // The instrument the frame is addressed to handles it. Misheard: why the
  // addressee cannot understand the frame (e.g. sent at another speed), or
  // empty.
  TSimAnswer Answer(const TSimFrame& frame, const std::string& misheard = {});

  std::string LastError() const;

 protected:
  void SetLastError(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  double ModelNow() const;  // with FLock held
  template <class T>
  TSimHeld<T> Held(std::uint8_t addr);

  mutable std::recursive_mutex FLock;
  std::map<std::uint8_t, std::unique_ptr<TSimInstrument>> FDevices;
  std::string FLastError;
  bool FFrozen = false;
  double FModelBase = 0;
  Clock::time_point FAnchor = Clock::now();
};

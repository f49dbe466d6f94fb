// What every simulated instrument on the line has, whichever protocol it
// speaks: an address, a profile, an identification text, fault switches and
// a record of the requests sent to it. Not thread-safe by itself: the line
// serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SimFault.h"
#include "SimFraming.h"

class TSimInstrument {
 public:
  virtual ~TSimInstrument() = default;
  TSimInstrument(const TSimInstrument&) = delete;
  TSimInstrument& operator=(const TSimInstrument&) = delete;

  std::uint8_t Address() const { return FAddress; }
  virtual const char* ProfileName() const = 0;
  // The requests it answers.
  virtual TSimFrameKind Protocol() const = 0;
  // Whether a fault of this kind can act on its replies.
  virtual bool TakesFault(TSimFaultKind kind) const = 0;

  // Moves the live values on to this model time (seconds).
  virtual void AdvanceTo(double modelSeconds) = 0;
  // A complete request of its protocol with a good checksum, addressed to
  // it: the answer with the active faults applied.
  virtual TSimTransmission Handle(const std::vector<std::uint8_t>& request) = 0;

  // Identification text: SetIdText takes UTF-8 and stores code page 1251
  // (characters outside it become '?'); SetIdTextRaw stores the bytes as
  // given, at most as many as the protocol's reply carries.
  void SetIdText(const std::string& utf8);
  void SetIdTextRaw(const std::vector<std::uint8_t>& cp1251);
  const std::vector<std::uint8_t>& IdText() const { return FIdText; }

  TSimFaults& Faults() { return FFaults; }
  const TSimFaults& Faults() const { return FFaults; }

  // Requests handled since construction, and the last of them.
  std::uint64_t RequestCount() const { return FRequests; }
  const std::vector<std::uint8_t>& LastRequest() const { return FLastRequest; }

 protected:
  TSimInstrument(std::uint8_t address, std::size_t maxIdText, const char* idTextUtf8);
  // Counts a request and keeps it as the last one.
  void Record(const std::vector<std::uint8_t>& request);

  TSimFaults FFaults;

 private:
  std::uint8_t FAddress;
  std::size_t FMaxIdText;
  std::vector<std::uint8_t> FIdText;
  std::uint64_t FRequests = 0;
  std::vector<std::uint8_t> FLastRequest;
};

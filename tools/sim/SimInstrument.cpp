/*
 * Stores each instrument's identification text, cut to the length its protocol's reply carries,
 * and counts the requests it handles, keeping the last one.
 */
#include "SimInstrument.h"

#include <algorithm>

#include "QvmCp1251.h"

TSimInstrument::TSimInstrument(std::uint8_t address, std::size_t maxIdText, const char* idTextUtf8)
    : FAddress(address), FMaxIdText(maxIdText) {
  SetIdText(idTextUtf8);
}

void TSimInstrument::SetIdText(const std::string& utf8) { SetIdTextRaw(QvmCp1251::FromUtf8(utf8)); }

void TSimInstrument::SetIdTextRaw(const std::vector<std::uint8_t>& cp1251) {
  // Keeps at most FMaxIdText bytes: with a limit of 8, a 12-byte text keeps its first 8, and a
  // shorter one is kept whole.
  FIdText.assign(cp1251.begin(), cp1251.begin() + static_cast<std::ptrdiff_t>(std::min(cp1251.size(), FMaxIdText)));
}

void TSimInstrument::Record(const std::vector<std::uint8_t>& request) {
  ++FRequests;
  FLastRequest = request;
}

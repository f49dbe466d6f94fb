// The simulator's state file: any bytes as its content. A file refused leaves
// the instruments as they were; a file taken, saved and taken again by fresh
// instruments saves the same text (nothing read is lost or changed on the
// way round).

#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "QvmClock.h"
#include "SimInstruments.h"
#include "SimStateFile.h"

namespace {


// The instruments present before a load, on a line frozen before they are
// made: every set starts at model time 0 and saves the same text.
void AddPresent(TSimInstruments& sim) {
  sim.Freeze(true);
  FUZZ_CHECK(sim.AddDevice(1, "tdal2") && sim.AddDevice(5, "zor360"), "instruments: %s", sim.LastError().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QvmClock::TFixedClock fixedTime({2026, 3, 14, 6, 15, 9, 26, 0});
  static const std::string before = [] {
    TSimInstruments sim;
    AddPresent(sim);
    return SimStateFile::Text(sim);
  }();
  const std::string file = FuzzFolder("sim-state") + "/in.state", out = FuzzFolder("sim-state") + "/out.state";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", file.c_str());
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  // A refused file leaves the instruments alone.
  TSimInstruments sim;
  AddPresent(sim);
  std::string why;
  if (!SimStateFile::Load(sim, file, &why)) {
    FUZZ_CHECK(!why.empty(), "a refusal without a reason");
    FUZZ_CHECK(SimStateFile::Text(sim) == before, "a refused file changed the instruments (%s)", why.c_str());
    return 0;
  }
  // A file taken, saved and taken again by fresh instruments.
  FUZZ_CHECK(SimStateFile::Save(sim, out, &why), "save: %s", why.c_str());
  const std::string first = SimStateFile::Text(sim);
  TSimInstruments again;
  again.Freeze(true);
  FUZZ_CHECK(SimStateFile::Load(again, out, &why), "its own file refused: %s", why.c_str());
  const std::string second = SimStateFile::Text(again);
  FUZZ_CHECK(first == second, "the state changes on the way round:\n%s\n---\n%s", first.c_str(), second.c_str());
  return 0;
}

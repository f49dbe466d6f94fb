// The simulator's state file: any bytes as its content. A file refused leaves
// the instruments as they were; a file taken, saved and taken again by fresh
// instruments saves the same text (nothing read is lost or changed on the
// way round).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "QvmClock.h"
#include "SimInstruments.h"
#include "SimStateFile.h"

namespace {

std::string Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/dev/shm/qvm-sim-state-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) {
      char tmpl2[] = "/tmp/qvm-sim-state-fuzz-XXXXXX";
      d = ::mkdtemp(tmpl2);
    }
    FUZZ_CHECK(d != nullptr, "no temporary folder");
    return std::string(d);
  }();
  return dir;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Saved(TSimInstruments& sim, const std::string& path) {
  std::string why;
  FUZZ_CHECK(SimStateFile::Save(sim, path, &why), "save: %s", why.c_str());
  return Slurp(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QvmClock::TFixedClock fixedTime({2026, 3, 14, 6, 15, 9, 26, 0});
  const std::string file = Folder() + "/in.state", out1 = Folder() + "/out1.state", out2 = Folder() + "/out2.state";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", file.c_str());
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  // Instruments present before the load: a refused file leaves them alone.
  TSimInstruments sim;
  sim.AddDevice(1, "tdal2");
  sim.AddDevice(5, "zor360");
  sim.Freeze(true);
  const std::string before = Saved(sim, out1);
  std::string why;
  if (!SimStateFile::Load(sim, file, &why)) {
    FUZZ_CHECK(!why.empty(), "a refusal without a reason");
    FUZZ_CHECK(Saved(sim, out1) == before, "a refused file changed the instruments (%s)", why.c_str());
    return 0;
  }
  const std::string first = Saved(sim, out1);
  TSimInstruments again;
  again.Freeze(true);
  FUZZ_CHECK(SimStateFile::Load(again, out1, &why), "its own file refused: %s", why.c_str());
  const std::string second = Saved(again, out2);
  FUZZ_CHECK(first == second, "the state changes on the way round:\n%s\n---\n%s", first.c_str(), second.c_str());
  return 0;
}

// The simulator's state file: the memory of every instrument on the line
// (registers, identification texts, archive blocks written to it; a meter's
// cfg memory, clock memory and clock) as plain text, so that a session's
// writes survive a restart.
//
//   # modbus-test-sim state 1
//   device 1 tdal2
//   text 1 54 44 41 4C 32 ...
//   regs 1 2200 0000 007B ...        16 registers a line, run-time ones left out
//   archive 1 9 A7 A7 ...            128 bytes
//   device 5 zor360
//   cfg 5 1504 00 00 00 00 ...       32 bytes a line
//   clock 5 10 26 02 ...             clock memory from 10 on (0..9: the time)
//   rtc 5 -3600                      seconds the clock runs ahead of the computer's
#pragma once

#include <string>

class TSimInstruments;

namespace SimStateFile {

// The file's text for the instruments as they are now.
std::string Text(TSimInstruments& instruments);

// Text(), written to PATH.tmp, then renamed over PATH. False with the reason in *error.
bool Save(TSimInstruments& instruments, const std::string& path, std::string* error = nullptr);

// Restores the instruments already present at their address with the same
// profile and, with AddMissing, adds those not yet present (before the line
// starts). A bad file leaves everything untouched and explains in *error
// (file, line number, reason); on success *error holds notes, e.g. an address
// stored with another profile, whose memory is then not used.
bool Load(TSimInstruments& instruments, const std::string& path, std::string* error = nullptr,
          bool addMissing = true);

}  // namespace SimStateFile

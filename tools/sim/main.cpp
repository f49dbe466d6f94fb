// modbus-test-sim: instruments on a pseudo-terminal, for trying the service
// tool (or any Modbus master) without hardware.
#include <iostream>

#include "QvmVersion.h"
#include "SimOptions.h"
#include "SimProgram.h"

int main(int argc, char** argv) {
  TSimOptions options;
  std::string why;
  if (!SimParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &why)) {
    std::cerr << "modbus-test-sim: " << why << "\n(see modbus-test-sim --help)\n";
    return kSimExitUsage;
  }
  if (options.Action == TSimOptions::ShowHelp) {
    std::cout << SimUsageText();
    return 0;
  }
  if (options.Action == TSimOptions::ShowVersion) {
    std::cout << "modbus-test-sim " << kQvmVersion << "\n";
    return 0;
  }
  if (options.Action == TSimOptions::ListProfiles) {
    std::cout << SimProfileList();
    return 0;
  }
  return TSimProgram(options).Run();
}

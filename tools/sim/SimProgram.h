// modbus-test-sim as a running program: the line built from the options, the
// console (standard input and the control FIFO), the log of the traffic, and
// the signals that end it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "SimControl.h"
#include "SimLine.h"
#include "SimNetServer.h"
#include "SimOptions.h"

class TSimProgram {
 public:
  explicit TSimProgram(const TSimOptions& options);
  ~TSimProgram();
  TSimProgram(const TSimProgram&) = delete;
  TSimProgram& operator=(const TSimProgram&) = delete;

  // Serves until "quit" or a signal; the exit status (SimOptions.h).
  int Run();

 private:
  int Prepare();  // instruments, state file, line settings, faults, log
  int Open();     // signals, the pseudo-terminal, links, control FIFO
  void Console();
  int Finish(int status);
  // Runs the complete lines at the front of Buf.
  void RunLines(std::string& buf, const char* source);
  void Log(const std::string& text);

  TSimOptions FOptions;
  TSimLine FLine;
  TSimControl FControl;
  std::unique_ptr<TSimNetServer> FTcp, FModbusTcp;
  std::mutex FLogLock;
  std::FILE* FLogFile = nullptr;
  int FControlFd = -1;
  bool FMadeFifo = false;
};

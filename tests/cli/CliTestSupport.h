// Helpers of the tests that run modbus-test-cli (and Python peers) as child
// processes: the run in a known locale, its output as lines, JSON checked by
// Python's parser.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"

inline const char* const kPython = "/usr/bin/python3";

// Runs a program (the tool, or a peer) in the C.UTF-8 locale unless the test
// runs in another one or Env names one; kills it after 30 s.
inline TRunResult RunChild(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {},
                           const std::string& input = {}, const std::function<void(pid_t)>& started = {}) {
  if (!env.count("LC_ALL") && std::getenv("LC_ALL") == nullptr) env["LC_ALL"] = "C.UTF-8";
  return RunProgram(argv, env, input, started);
}

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    const std::size_t e = s.find('\n', p);
    if (e == std::string::npos) {
      out.push_back(s.substr(p));
      break;
    }
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// Checks a JSON text with Python's parser and prints the named fields, one a line.
inline std::vector<std::string> JsonFields(const std::string& json, const std::vector<std::string>& keys) {
  std::string script =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "assert isinstance(d, dict)\n"
      "for k in sys.argv[1:]: print(json.dumps(d.get(k), ensure_ascii=False))\n";
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), keys.begin(), keys.end());
  const TRunResult r = RunChild(argv, {}, json);
  EXPECT_EQ(r.Exit, 0) << "not JSON: " << json << "\n" << r.Err;
  return SplitLines(r.Out);
}

// The check the argument-parser tests share: the arguments are refused as a
// usage error whose text holds the expected words.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliParse.h"

inline void ExpectUsageError(const std::vector<std::string>& args, const std::string& errHas) {
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  SCOPED_TRACE(shown);
  try {
    ParseCliArgs(args, ".");
    ADD_FAILURE() << "accepted";
  } catch (const TUsageError& e) {
    EXPECT_NE(std::string(e.what()).find(errHas), std::string::npos) << e.what();
  }
}

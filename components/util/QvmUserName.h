// The name of the account the program runs as: from the user database, else
// $USER (Windows: %USERNAME%), else the account's number.
#pragma once

#include <string>

std::string QvmUserName();

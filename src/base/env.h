// The process's environment, home folder, host name and working folder.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tolvo::base {

// The variable's value, "" when it is unset.
std::string getEnv(const char* name);
// The variable's value, nullopt when it is unset (set but empty gives "").
std::optional<std::string> lookupEnv(const char* name);
// $HOME; an empty or unset $HOME is an error ("$HOME is not defined"), never a guess.
Result<std::string> homeDir();
Result<std::string> hostName();
Result<std::string> workingDir();

}  // namespace tolvo::base

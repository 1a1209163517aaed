#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

// Where the program `name` is found in the search path pathList (the value
// of PATH): the first directory holding an executable file of that name. An
// error when there is none, or when that directory is relative (an empty
// entry or a path such as "."): such a find is never run.
Result<std::string> findInPath(std::string_view name, std::string_view pathList);

// Runs `name` with args, found through PATH, with the environment unchanged
// and standard input, output and error on /dev/null; no shell. Waits for it
// without a time limit. An error when it cannot be found or started, ends
// with a non-zero status or is ended by a signal.
Status runTool(std::string_view name, const std::vector<std::string>& args);

}  // namespace common

#pragma once

#include <string>

namespace program {

// Fixed when the program is built; "unknown" when the build sets nothing.
extern const std::string Version;
extern const std::string BuildTime;

}  // namespace program

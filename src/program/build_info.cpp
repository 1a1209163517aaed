#include "program/build_info.h"

#ifndef BRIDGE_VERSION
#define BRIDGE_VERSION ""
#endif
#ifndef BRIDGE_BUILD_TIME
#define BRIDGE_BUILD_TIME ""
#endif

namespace program {

namespace {

std::string orUnknown(const char* text) {
    return *text == '\0' ? std::string("unknown") : std::string(text);
}

}  // namespace

const std::string Version = orUnknown(BRIDGE_VERSION);
const std::string BuildTime = orUnknown(BRIDGE_BUILD_TIME);

}  // namespace program

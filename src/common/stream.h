#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"

namespace common {

// Outcome of one read or write: bytes moved and, beside them, an error.
// As with a Unix read, both may be set: count bytes arrived, then the error.
struct IoResult {
    std::size_t count = 0;
    std::optional<Error> error;
};

}  // namespace common

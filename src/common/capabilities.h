#pragma once

#include "common/result.h"

namespace common {

// Gives up CAP_NET_ADMIN for good: out of the effective, permitted and
// inheritable sets of the calling thread, and its ambient set cleared, so
// that nothing it runs later gets it either. Capabilities belong to threads:
// call it while the calling thread is the only one that holds any (a thread
// made later inherits the dropped sets). Nothing happens to a thread that does
// not hold it.
Status dropNetAdmin();

// Gives up every capability of the calling thread, for a thread that needs
// none and may have been made before dropNetAdmin() ran. Best effort.
void dropThreadCapabilities() noexcept;

}  // namespace common

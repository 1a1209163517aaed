#pragma once

#include <cstddef>

namespace benchsupport {

// Heap allocations through operator new since the program started; a bench
// that links this library counts every one of them.
std::size_t allocationCount() noexcept;

}  // namespace benchsupport

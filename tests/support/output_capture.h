#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// Sends fd 1 to a temporary file until finish(), which gives back what was
// written and restores fd 1. The destructor restores it too.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish();

  private:
    std::FILE* tmp_ = nullptr;
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace testsupport

/*
 * Swaps fd 1 for a temporary file and later swaps it back, flushing stdout before each swap so
 * that buffered text lands on the right side.
 */
#include "support/output_capture.h"

#include <unistd.h>

#include <cstdio>

namespace testsupport {

StdoutCapture::StdoutCapture() {
    (void)std::fflush(stdout);
    tmp_ = std::tmpfile();
    if (tmp_ == nullptr) {
        return;
    }
    file_ = ::fileno(tmp_);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    finish();
}

std::string StdoutCapture::finish() {
    std::string text;
    // Negative after a failed tmpfile or an earlier finish(), which makes the destructor's call
    // harmless.
    if (file_ < 0) {
        return text;
    }
    (void)std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    (void)std::fclose(tmp_);
    tmp_ = nullptr;
    file_ = -1;
    saved_ = -1;
    return text;
}

}  // namespace testsupport

#include "common/write_all.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"

namespace common {

void writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool writeAllWithin(int fd, std::string_view bytes, common::Clock::time_point deadline) noexcept {
    while (!bytes.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - common::Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLOUT, 0};
        int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace common

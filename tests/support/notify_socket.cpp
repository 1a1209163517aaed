#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"

namespace testsupport {

NotifySocket::NotifySocket() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-notify-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    // Set only once the directory exists, since the destructor removes whatever dir_ names.
    dir_ = pattern;
    const std::string path = dir_ + "/notify";
    sockaddr_un addr{};
    // sun_path must also hold the closing zero, so a path of exactly its size is already too long.
    if (path.size() >= sizeof addr.sun_path) {
        return;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        path_ = path;
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    if (!dir_.empty()) {
        ::rmdir(dir_.c_str());
    }
}

bool NotifySocket::readOne(common::Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - common::Clock::now());
        if (fd_ < 0 || left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got >= 0) {
            messages_.emplace_back(buf, static_cast<std::size_t>(got));
            return true;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

std::optional<std::size_t> NotifySocket::waitFor(
    const std::function<bool(const std::string&)>& match, std::size_t from,
    std::chrono::milliseconds limit) {
    const auto deadline = common::Clock::now() + limit;
    for (std::size_t i = from;; ++i) {
        while (i >= messages_.size()) {
            if (!readOne(deadline)) {
                return std::nullopt;
            }
        }
        if (match(messages_[i])) {
            return i;
        }
    }
}

void NotifySocket::readFor(std::chrono::milliseconds limit) {
    const auto deadline = common::Clock::now() + limit;
    while (readOne(deadline)) {
    }
}

void NotifySocket::drain() {
    char buf[4096];
    for (;;) {
        const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got >= 0) {
            messages_.emplace_back(buf, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            return;
        }
    }
}

}  // namespace testsupport

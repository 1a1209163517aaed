/*
 * One reader thread splits the descriptor's bytes into lines and sorts them under mu_ into two
 * counters and a list, while the query methods take the same mutex and so can run alongside it.
 * The thread owns the descriptor and closes it when reading ends or fails.
 */
#include "support/stand_in_counter.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace benchsupport {

StandInCounter::StandInCounter(int fd) {
    // Started in the body, not the initializer list: reader_ is declared before mu_ and the
    // counters, which the thread uses at once.
    reader_ = std::thread([this, fd] { readLines(fd); });
    if (::pthread_getcpuclockid(reader_.native_handle(), &readerClock_) != 0) {
        readerClock_ = CLOCK_THREAD_CPUTIME_ID;  // reads as the caller's: a figure off, no harm
    }
}

// Blocks until read() reports the end or an error.
StandInCounter::~StandInCounter() {
    if (reader_.joinable()) {
        reader_.join();
    }
}

void StandInCounter::readLines(int fd) {
    char buf[65536];
    std::string partial;
    partial.reserve(2 * sizeof buf);  // no allocation while a bench counts them
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        // Taken once per chunk, after the blocking read, so queries don't wait for output.
        std::lock_guard lock(mu_);
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            const std::string_view line(partial.data() + start, nl - start);
            if (line.starts_with("value ")) {
                ++values_;
            } else if (line.starts_with("stray-value ")) {
                ++strayValues_;
            } else {
                lines_.emplace_back(line);
            }
        }
        // An unfinished line stays for the next read: "val" then "ue 1\n" counts once. One still
        // unfinished at the end is dropped.
        partial.erase(0, start);
    }
    ::close(fd);
}

bool StandInCounter::hasLine(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
        if (line.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::size_t StandInCounter::values() const {
    std::lock_guard lock(mu_);
    return values_;
}

std::size_t StandInCounter::strayValues() const {
    std::lock_guard lock(mu_);
    return strayValues_;
}

std::chrono::nanoseconds StandInCounter::readerCpu() const {
    timespec ts{};
    if (::clock_gettime(readerClock_, &ts) != 0) {
        return {};
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace benchsupport

/*
 * Starts a throwaway D-Bus daemon and a Python process on it, and turns that process's text output
 * into counters and lines a bench can wait on. start() brings things up in a fixed order:
 * directory and configuration, daemon, its address into the environment, then the second process,
 * which inherits that environment, and the thread that reads its output. The reader updates lines
 * and counts under one mutex and wakes the waiting calls. A start() that fails midway leaves what
 * it made in the members, and the destructor takes it down.
 */
#include "support/private_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

extern char** environ;

namespace benchsupport {

namespace {

// Runs argv with standard input from /dev/null and standard output into a
// new pipe, whose reading end goes to *out; standard error is ours, or
// nowhere when quiet. -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, bool quiet, int* out) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started later; the dup2 below gives
    // the child a standard output without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // After this our copy of the writing end is closed whatever the outcome: while it stayed open,
    // a reader would never see end of file once the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Stops a child and reaps it, then sets pid to -1 so that a second call does nothing. The test for
// a positive pid matters: kill with -1 would signal every process we are allowed to signal.
void end(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
}

// The first line of fd, if it comes within limit.
std::string firstLine(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = text.find('\n'); nl != std::string::npos) {
            // Bytes that came after the newline are dropped.
            return text.substr(0, nl);
        }
        // The time left is worked out anew each round, so output arriving in small pieces cannot
        // stretch the limit. It is cut to whole milliseconds: with 0.6 ms left it is 0 and counts
        // as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return "";
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return "";
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

PrivateBluez::~PrivateBluez() {
    end(standIn_);  // its output ends, and with it the reader
    if (reader_.joinable()) {
        reader_.join();
    }
    end(daemon_);
    if (daemonOut_ >= 0) {
        ::close(daemonOut_);
    }
    if (!dir_.empty()) {
        ::unlink((dir_ + "/bus.conf").c_str());
        ::unlink((dir_ + "/bus").c_str());
        ::rmdir(dir_.c_str());
    }
}

std::string PrivateBluez::start() {
    const std::string python = BRIDGE_BENCH_PYTHON;
    const std::string daemon = BRIDGE_BENCH_DBUS_DAEMON;
    if (daemon.empty() || ::access(daemon.c_str(), X_OK) != 0) {
        return "dbus-daemon not found";
    }
    if (python.empty() || ::access(python.c_str(), X_OK) != 0) {
        return "no python3 with the dbus and gi modules (python3-dbus, python3-gi)";
    }
    // No other thread runs yet (see the header): getenv, strerror and setenv are safe.
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/bridge-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        return std::string("mkdtemp: ") + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    }
    dir_ = pattern;
    // The temporary stream is closed at the end of this statement, so the configuration is written
    // out before the daemon opens it.
    std::ofstream(dir_ + "/bus.conf") << "<busconfig>\n"
                                         "  <listen>unix:path="
                                      << dir_
                                      << "/bus</listen>\n"
                                         "  <auth>EXTERNAL</auth>\n"
                                         "  <policy context=\"default\">\n"
                                         "    <allow user=\"*\"/>\n"
                                         "    <allow own=\"org.bluez\"/>\n"
                                         "    <allow send_destination=\"*\"/>\n"
                                         "    <allow receive_sender=\"*\"/>\n"
                                         "  </policy>\n"
                                         "</busconfig>\n";
    daemon_ = spawn({daemon, "--nofork", "--nopidfile", "--config-file=" + dir_ + "/bus.conf",
                     "--print-address"},
                    true, &daemonOut_);
    if (daemon_ < 0) {
        return "dbus-daemon did not start";
    }
    const std::string address = firstLine(daemonOut_, std::chrono::seconds(10));
    if (address.rfind("unix:", 0) != 0) {
        return "dbus-daemon printed no address";
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

    int out = -1;
    standIn_ = spawn({python, BRIDGE_BENCH_BLUEZ_STANDIN}, false, &out);
    if (standIn_ < 0) {
        return "the BlueZ stand-in did not start";
    }
    reader_ = std::thread([this, out] { readLines(out); });
    if (::pthread_getcpuclockid(reader_.native_handle(), &readerClock_) != 0) {
        return "no CPU clock of the reader thread";
    }
    if (!waitForLine("ready", std::chrono::seconds(20))) {
        return "the BlueZ stand-in did not come up";
    }
    return "";
}

// Splits the output into lines; an unfinished tail stays in partial for the next read. Two reads
// of "value 1\nval" and "ue 2\n" thus count one value each.
void PrivateBluez::readLines(int fd) {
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
        partial.erase(0, start);
        changed_.notify_all();
    }
    ::close(fd);
}

// Lines are kept and searched from the first, so one that came before the call satisfies it at
// once, and so does a repeated wait for the same prefix.
bool PrivateBluez::waitForLine(std::string_view prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
        for (const std::string& line : lines_) {
            if (line.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    });
}

// On a timeout the result is below n. It may also exceed n, since one chunk of output can add
// several values before the waiter wakes.
std::size_t PrivateBluez::waitForValues(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return values_ + strayValues_ >= n; });
    return values_ + strayValues_;
}

std::size_t PrivateBluez::values() const {
    std::lock_guard lock(mu_);
    return values_;
}

std::size_t PrivateBluez::strayValues() const {
    std::lock_guard lock(mu_);
    return strayValues_;
}

std::chrono::nanoseconds PrivateBluez::readerCpu() const {
    timespec ts{};
    if (::clock_gettime(readerClock_, &ts) != 0) {
        return {};
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace benchsupport

#include "program/fatal.h"

#include <limits.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "common/write_all.h"
#include "log/log.h"
#include "service/service_status.h"

namespace program {

namespace {

// Each thread's own clean-up steps: a stop runs only the stopping thread's.
thread_local CleanupGuard* threadTopGuard = nullptr;

CleanupGuard* topGuard() noexcept {
    return threadTopGuard;
}

void setTopGuard(CleanupGuard* guard) noexcept {
    threadTopGuard = guard;
}

// Set by whichever comes first: a fatal stop or the normal end. Atomic: a stop
// may come from the log's writer thread while the loop thread ends too.
std::atomic<bool> ending{false};

[[noreturn]] void waitForever() {
    for (;;) {
        ::pause();
    }
}

// The stop's text until one of the two ways below takes it to write; the
// SIGALRM handler takes it too.
std::atomic<const std::string*> unwrittenText{nullptr};

// Runs when the stop has taken fatalStopLimit: the text, if standard error
// takes it at once and it has not been written yet, then the end.
void onStopLimit(int) {
    if (const std::string* text = unwrittenText.exchange(nullptr)) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
            ssize_t ignored =
                ::write(STDERR_FILENO, text->data(), std::min<std::size_t>(text->size(), PIPE_BUF));
            (void)ignored;
        }
    }
    ::_exit(2);
}

void armStopLimit() {
    struct sigaction action {};
    action.sa_handler = onStopLimit;
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGALRM, &action, nullptr);
    constexpr auto limit = std::chrono::duration_cast<std::chrono::microseconds>(fatalStopLimit);
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

CleanupGuard::CleanupGuard(std::function<void()> step)
    : step_(std::move(step)), below_(topGuard()) {
    setTopGuard(this);
}

CleanupGuard::~CleanupGuard() {
    setTopGuard(below_);
    if (step_) {
        step_();
    }
}

void runThreadCleanups() noexcept {
    while (CleanupGuard* guard = topGuard()) {
        setTopGuard(guard->below_);
        auto step = std::move(guard->step_);
        guard->step_ = nullptr;
        if (step) {
            try {
                step();
            } catch (...) {
                // A failing clean-up must not keep the process alive.
            }
        }
    }
}

void fatalStop(const common::Error& err) {
    fatalStop(err, {});
}

void fatalStop(const common::Error& err, std::string_view hint) {
    if (ending.exchange(true)) {
        waitForever();  // the first stop (or the normal end) decides the status
    }
    // One write for both lines, so that nothing comes between them.
    std::string text = err.text() + "\n";
    if (!hint.empty()) {
        text.append(hint).append("\n");
    }
    unwrittenText.store(&text);
    armStopLimit();
    runThreadCleanups();
    auto cleanedUp = common::Clock::now();
    // The log's lines come before the reason, as they happened.
    (void)logging::flushLog(cleanedUp + fatalLogFlush);
    if (unwrittenText.exchange(nullptr) != nullptr) {
        (void)common::writeAllWithin(STDERR_FILENO, text, cleanedUp + fatalTextWithin);
    }
    service::processStatus().stopping(err.text());
    ::_exit(2);
}

void fatalStopForException(std::string_view thread, const char* what) noexcept {
    fatalStop(common::Error(std::string(thread) + ": unexpected error: " +
                            (what != nullptr ? what : "not a standard exception")));
}

void exitProcess(int status) {
    (void)std::fflush(nullptr);
    if (ending.exchange(true)) {
        waitForever();
    }
    service::processStatus().stopping("exit status " + std::to_string(status));
    (void)logging::flushLog(common::Clock::now() + normalEndLogFlush);
    ::_exit(status);
}

}  // namespace program

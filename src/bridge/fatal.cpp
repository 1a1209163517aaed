#include "bridge/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bridge/service_status.h"
#include "common/write_all.h"

namespace bridge {

namespace {

thread_local CleanupGuard* topGuard = nullptr;

// Set by whichever comes first: a fatal stop or the normal end.
std::atomic<bool> ending{false};

[[noreturn]] void waitForever() {
    for (;;) {
        ::pause();
    }
}

}  // namespace

CleanupGuard::CleanupGuard(std::function<void()> step) : step_(std::move(step)), below_(topGuard) {
    topGuard = this;
}

CleanupGuard::~CleanupGuard() {
    topGuard = below_;
    if (step_) {
        step_();
    }
}

void runThreadCleanups() noexcept {
    while (CleanupGuard* guard = topGuard) {
        topGuard = guard->below_;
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
    if (ending.exchange(true)) {
        waitForever();  // the first stop (or the normal end) decides the status
    }
    runThreadCleanups();
    common::writeAll(STDERR_FILENO, err.text() + "\n");
    serviceStatus().stopping(err.text());
    ::_exit(2);
}

void exitProcess(int status) {
    (void)std::fflush(nullptr);
    if (ending.exchange(true)) {
        waitForever();
    }
    serviceStatus().stopping("exit status " + std::to_string(status));
    ::_exit(status);
}

}  // namespace bridge

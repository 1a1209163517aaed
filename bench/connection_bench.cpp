// Cost of handing work to the bus connection: invoke() from a fiber of the
// connection's own loop (direct, no allocation expected) and from a plain
// thread (posted to the loop and waited for). Runs on a private bus daemon.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "ble/connection.h"
#include "loop/loop.h"
#include "support/allocation_count.h"

namespace {

// A dbus-daemon of its own for the run, found through PATH; the connection
// finds it through DBUS_SYSTEM_BUS_ADDRESS.
class PrivateBus {
  public:
    PrivateBus() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // Its complaints (no fd limit to be raised here) are not the bench's.
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) {
                ::dup2(devNull, STDERR_FILENO);
            }
            const std::string printTo = "--print-address=" + std::to_string(fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     printTo.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            address_.push_back(c);
        }
        ::close(fds[0]);
        if (!address_.empty()) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return !address_.empty(); }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// One daemon for the whole run: a bench function runs many times.
const PrivateBus& privateBus() {
    static const PrivateBus bus;
    return bus;
}

void report(benchmark::State& state, std::size_t before) {
    state.counters["allocs/invoke"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void InvokeOnTheLoop(benchmark::State& state) {
    const PrivateBus& bus = privateBus();
    std::shared_ptr<loop::Loop> loop = loop::Loop::create();
    if (!bus.up() || !loop) {
        state.SkipWithError("no dbus-daemon or loop");
        return;
    }
    std::size_t before = 0;
    bool opened = false;
    loop->spawn([&] {
        auto conn = ble::Connection::openSystemBus();
        if (conn) {
            opened = true;
            int n = 0;
            before = benchsupport::allocationCount();
            for (auto _ : state) {
                (*conn)->invoke([&n](sd_bus*) { ++n; });
            }
            report(state, before);
            benchmark::DoNotOptimize(n);
        }
        loop->stop();
    });
    loop->run();
    if (!opened) {
        state.SkipWithError("cannot open the bus");
    }
}
BENCHMARK(InvokeOnTheLoop);

void InvokeFromAThread(benchmark::State& state) {
    const PrivateBus& bus = privateBus();
    auto conn =
        bus.up()
            ? ble::Connection::openSystemBus()
            : common::Result<std::shared_ptr<ble::Connection>>(common::Error("no dbus-daemon"));
    if (!conn) {
        state.SkipWithError(conn.error().text().c_str());
        return;
    }
    int n = 0;
    const std::size_t before = benchsupport::allocationCount();
    for (auto _ : state) {
        (*conn)->invoke([&n](sd_bus*) { ++n; });
    }
    report(state, before);
    benchmark::DoNotOptimize(n);
}
BENCHMARK(InvokeFromAThread);

}  // namespace

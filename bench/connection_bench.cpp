// Cost of one call on the bus connection and its reply on the loop: the call
// is built and sent, the loop runs until the reply's callback has run. The
// bus daemon answers (Peer.Ping of the daemon itself); runs on a private bus.
#include <benchmark/benchmark.h>

#include <string>

#include "common/event.h"
#include "dbus/connection.h"
#include "private_bluez.h"
#include "support/allocation_count.h"

namespace {

// One daemon for the whole run: a bench function runs many times.
testbus::PrivateBluez& privateBus() {
    static testbus::PrivateBluez bus;
    static const bool started = !testbus::PrivateBluez::missingComponent() && bus.startBus();
    (void)started;
    return bus;
}

void CallAndReplyOnTheLoop(benchmark::State& state) {
    if (privateBus().address().empty()) {
        state.SkipWithError("dbus-daemon not found");
        return;
    }
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) {
        state.SkipWithError("no event loop");
        return;
    }
    common::EventLoopPtr loop(raw);
    auto conn = dbus::Connection::openSystemBus(loop.get());
    if (!conn) {
        state.SkipWithError(conn.error().text().c_str());
        return;
    }
    int replies = 0;
    bool failed = false;
    auto appendNothing = [](sd_bus_message*) { return 0; };
    const std::size_t before = benchsupport::allocationCount();
    for (auto _ : state) {
        const int expected = replies + 1;
        auto call = (*conn)->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"},
            appendNothing, [&](sd_bus_message*, const dbus::CallError* error) {
                failed = failed || error;
                ++replies;
            });
        if (!call) {
            state.SkipWithError(call.error().text().c_str());
            return;
        }
        while (replies < expected) {
            if (sd_event_run(loop.get(), UINT64_MAX) < 0) {
                state.SkipWithError("the loop failed");
                return;
            }
        }
    }
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    if (failed) {
        state.SkipWithError("a call failed");
    }
}
BENCHMARK(CallAndReplyOnTheLoop);

}  // namespace

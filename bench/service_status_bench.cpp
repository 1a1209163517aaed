// Per-page cost of telling the service manager: the listener's reading(),
// with and without NOTIFY_SOCKET, on a loop that is not run (a page within a
// gap). Reports heap allocations and notification texts sent per page (the
// texts are rate-limited, so both stay near zero).
#include <benchmark/benchmark.h>

#include "service/service_status.h"
#include "support/allocation_count.h"

namespace {

void OnePage(benchmark::State& state) {
    std::size_t sent = 0;
    service::ServiceStatus::Options options;
    options.notify = state.range(0) != 0;
    options.watchdog = std::chrono::seconds(30);
    service::ServiceStatus status(options, [&](const char*) { ++sent; });
    sd_event* loop = nullptr;
    if (sd_event_new(&loop) < 0) {
        state.SkipWithError("no event loop");
        return;
    }
    common::EventLoopPtr owned(loop);
    (void)status.attach(loop);
    status.bluetoothReady();
    std::uint16_t power = 0;
    const std::size_t before = benchsupport::allocationCount();
    const std::size_t sentBefore = sent;
    for (auto _ : state) {
        status.reading(12345, ++power, 90);
    }
    const auto pages = static_cast<double>(state.iterations());
    state.counters["allocs/page"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - before) / pages);
    state.counters["sent/page"] =
        benchmark::Counter(static_cast<double>(sent - sentBefore) / pages);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OnePage)->ArgName("notify")->Arg(0)->Arg(1);

}  // namespace

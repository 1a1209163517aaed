// Per-page cost of telling the service manager: the listener's reading() and
// a busy mark around the page, with and without NOTIFY_SOCKET. Reports heap
// allocations and notification texts sent per page (the status thread's
// texts are rate-limited, so both stay near zero).
#include <benchmark/benchmark.h>

#include <atomic>

#include "bridge/service_status.h"
#include "support/allocation_count.h"

namespace {

void OnePage(benchmark::State& state) {
    std::atomic<std::size_t> sent{0};
    bridge::ServiceStatus::Options options;
    options.notify = state.range(0) != 0;
    options.watchdog = std::chrono::seconds(30);
    bridge::ServiceStatus status(options, [&](const char*) { sent.fetch_add(1); });
    status.bluetoothReady();
    std::uint16_t power = 0;
    const std::size_t before = benchsupport::allocationCount();
    const std::size_t sentBefore = sent.load();
    for (auto _ : state) {
        bridge::ServiceStatus::BusyMark busy(status, bridge::ServiceStatus::Side::Ant);
        status.reading(12345, ++power, 90);
    }
    const auto pages = static_cast<double>(state.iterations());
    state.counters["allocs/page"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - before) / pages);
    state.counters["sent/page"] =
        benchmark::Counter(static_cast<double>(sent.load() - sentBefore) / pages);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OnePage)->ArgName("notify")->Arg(0)->Arg(1);

}  // namespace

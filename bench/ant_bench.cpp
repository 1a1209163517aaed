// Per-event cost of the ANT side: framing one 18-byte extended broadcast fed
// from memory and decoding its power page, as the session does for every
// broadcast. Reports heap allocations per event too.
#include <benchmark/benchmark.h>

#include <optional>

#include "ant/framer.h"
#include "ant/message.h"
#include "ant/power_profile.h"
#include "support/allocation_count.h"

namespace {

void ReadAndDecodeOneBroadcast(benchmark::State& state) {
    // 34 12 0B 51: device 332340, 300 W, 90 rpm.
    const std::uint8_t payload[] = {0x00, 0x10, 0x01, 0xFF, 0x5A, 0x00, 0x00,
                                    0x2C, 0x01, 0x80, 0x34, 0x12, 0x0B, 0x51};
    const ant::Packet page = ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
    ant::Framer framer;
    const std::size_t before = benchsupport::allocationCount();
    for (auto _ : state) {
        framer.feed(page.bytes());
        const std::optional<ant::Frame> frame = framer.next();
        const ant::BroadcastMessage msg{ant::Packet(frame->bytes)};
        ant::PageReading reading = ant::decodeBroadcast(msg, 332340);
        benchmark::DoNotOptimize(reading);
    }
    state.counters["allocs/event"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadAndDecodeOneBroadcast);

}  // namespace

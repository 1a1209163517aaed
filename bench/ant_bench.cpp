// Per-event cost of the ANT side: framing one 18-byte extended broadcast off a
// buffered in-memory stream and decoding its power page, as the pump and the
// listener do for every broadcast. Reports heap allocations per event too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ant/framer.h"
#include "ant/message.h"
#include "ant/power_profile.h"
#include "support/allocation_count.h"

namespace {

// Serves the same bytes over and over from memory, like the transport's
// 4096-byte buffer once filled: no read blocks or copies more than asked.
class RepeatingStream : public common::Stream {
  public:
    explicit RepeatingStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    common::IoResult Read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
        std::memcpy(buf.data(), bytes_.data() + at_, n);
        at_ = (at_ + n) % bytes_.size();
        return {n, std::nullopt};
    }
    common::IoResult ReadWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds) override {
        return Read(buf);
    }
    common::IoResult Write(std::span<const std::uint8_t> buf) override {
        return {buf.size(), std::nullopt};
    }
    common::IoResult WriteWithin(std::span<const std::uint8_t> buf,
                                 std::chrono::milliseconds) override {
        return Write(buf);
    }
    void Close() override {}

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

void ReadAndDecodeOneBroadcast(benchmark::State& state) {
    // 34 12 0B 51: device 332340, 300 W, 90 rpm.
    const std::uint8_t payload[] = {0x00, 0x10, 0x01, 0xFF, 0x5A, 0x00, 0x00,
                                    0x2C, 0x01, 0x80, 0x34, 0x12, 0x0B, 0x51};
    const ant::Packet page = ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
    RepeatingStream stream({page.bytes().begin(), page.bytes().end()});
    ant::Framer framer;
    const std::size_t before = benchsupport::allocationCount();
    for (auto _ : state) {
        ant::ReadResult r = ant::ReadMsg(stream, framer);
        const ant::BroadcastMessage msg(std::move(*r.packet));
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

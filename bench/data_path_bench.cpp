// Per-page cost of the data path up to the bus, on one thread: the stick
// session fed the stick's bytes as the USB transport hands them out (64-byte
// packets), framing each message and handling every broadcast (its power line
// goes to /dev/null through the log's writer), and the notifier's crank
// integration and 8-byte value for every power page. The recording mixes in what a stick
// in scan mode hears beside a trainer's power pages: other pages of the power
// sensor, a fitness machine's broadcasts and a channel event. One iteration is
// one power page, with the other messages before it. Reports heap allocations
// and transfers per page. The heart-rate case plays the same recording with a
// strap's pages in place of the power-only ones, the strap followed and every
// page a new beat (the most a page can bring: an interval and a value each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "ant/message.h"
#include "ble/heart_rate_measurement.h"
#include "ble/measurement.h"
#include "common/event.h"
#include "log/log.h"
#include "stick/session.h"
#include "support/allocation_count.h"

namespace {

constexpr std::uint32_t trainer = 12345;
constexpr std::uint32_t fitnessMachine = 54321;
constexpr std::uint32_t strap = 48879;
constexpr std::size_t usbPacketSize = 64;

// An 18-byte extended broadcast on channel 0 with the sender's channel ID.
void appendBroadcast(std::vector<std::uint8_t>& out, std::uint32_t deviceNumber,
                     std::uint8_t deviceType, const std::array<std::uint8_t, 8>& content) {
    std::vector<std::uint8_t> payload{0x00};
    payload.insert(payload.end(), content.begin(), content.end());
    payload.push_back(ant::EXT_FLAG_CHANNEL_ID);
    payload.push_back(static_cast<std::uint8_t>(deviceNumber & 0xFF));
    payload.push_back(static_cast<std::uint8_t>((deviceNumber >> 8) & 0xFF));
    payload.push_back(deviceType);
    payload.push_back(static_cast<std::uint8_t>(((deviceNumber >> 16) & 0x0F) << 4 | 0x05));
    const ant::Packet packet = ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
    out.insert(out.end(), packet.bytes().begin(), packet.bytes().end());
}

void appendPowerPage(std::vector<std::uint8_t>& out, std::uint16_t power, std::uint8_t cadence,
                     std::uint8_t page = 0x10) {
    appendBroadcast(out, trainer, ant::DEVICE_TYPE_POWER,
                    {page, 0x01, 0xFF, cadence, 0x00, 0x00, static_cast<std::uint8_t>(power & 0xFF),
                     static_cast<std::uint8_t>(power >> 8)});
}

struct Recording {
    std::vector<std::uint8_t> bytes;
    std::size_t powerPages = 0;
    std::size_t messages = 0;
};

// Page 4 of the strap (page 0 every fourth), its n-th beat 0.42 s after the one before.
void appendHeartRatePage(std::vector<std::uint8_t>& out, int n) {
    const auto at = static_cast<std::uint16_t>(n * 430);
    const auto before = static_cast<std::uint16_t>(at - 430);
    const bool page4 = n % 4 != 3;
    appendBroadcast(out, strap, ant::DEVICE_TYPE_HEART_RATE,
                    {static_cast<std::uint8_t>((page4 ? 0x04 : 0x00) | (n / 4 % 2 ? 0x80 : 0)),
                     0xFF, page4 ? static_cast<std::uint8_t>(before & 0xFF) : std::uint8_t{0xFF},
                     page4 ? static_cast<std::uint8_t>(before >> 8) : std::uint8_t{0xFF},
                     static_cast<std::uint8_t>(at & 0xFF), static_cast<std::uint8_t>(at >> 8),
                     static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(130 + n % 20)});
}

// 64 rounds of: 12 power-only pages (or the strap's pages), a crank torque
// page and a manufacturer's page of the power sensor, a fitness machine's
// general page, and an RX fail event. Power and cadence vary so that no two
// rounds are the same.
Recording recordScanMode(bool strapPages = false) {
    Recording r;
    for (int round = 0; round < 64; ++round) {
        for (int i = 0; i < 12; ++i) {
            const int n = round * 12 + i;
            if (strapPages) {
                appendHeartRatePage(r.bytes, n);
                continue;
            }
            appendPowerPage(r.bytes, static_cast<std::uint16_t>(150 + n % 200),
                            static_cast<std::uint8_t>(70 + n % 40));
        }
        appendPowerPage(r.bytes, 0, 0, 0x12);
        appendBroadcast(r.bytes, trainer, ant::DEVICE_TYPE_POWER,
                        {0x50, 0xFF, 0xFF, 0x01, 0x0F, 0x00, 0x85, 0x83});
        appendBroadcast(r.bytes, fitnessMachine, ant::DEVICE_TYPE_FE,
                        {0x10, 0x19, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x24});
        const std::uint8_t rxFail[] = {0x00, ant::MESSAGE_RF, 0x02};
        const ant::Packet event = ant::MakeAntPacket(ant::MESSAGE_CHANNEL_EVENT, rxFail);
        r.bytes.insert(r.bytes.end(), event.bytes().begin(), event.bytes().end());
        r.powerPages += 12;
        r.messages += 16;
    }
    return r;
}

// A stick that takes every write at once.
class TakingStick : public stick::StickIo {
  public:
    void write(std::span<const std::uint8_t>, std::chrono::milliseconds,
               usb::Transport::WriteDone done) override {
        done(std::nullopt);
    }
};

// The Bluetooth side's work on a reading: the crank integration and the value.
class CrankSink : public stick::ReadingSink {
  public:
    void reading(const stick::Event& event) override {
        const ble::CrankIntegrator::Measurement m =
            crank_.add(event.Power, event.Cadence, common::Clock::now());
        benchmark::DoNotOptimize(m.payload);
        ++waiting_;
    }
    // The heart-rate side's work: the value.
    void heartRate(const stick::HeartRateEvent& event) override {
        const ble::HeartRateValue v = ble::encodeHeartRate(
            event.bpm, std::span<const std::uint16_t>(event.intervals.data(), event.intervalCount));
        benchmark::DoNotOptimize(v.bytes);
        ++waiting_;
    }
    // One reading of those handed on, if any is left to count.
    bool take() noexcept {
        if (waiting_ == 0) {
            return false;
        }
        --waiting_;
        return true;
    }

  private:
    ble::CrankIntegrator crank_{common::Clock::now()};
    std::size_t waiting_ = 0;
};

// Points standard output at /dev/null, with the log's writer looking at it.
class LogToDevNull {
  public:
    LogToDevNull() : saved_(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        logging::startLogWriter();
    }
    ~LogToDevNull() {
        (void)logging::flushLog(common::Clock::now() + std::chrono::seconds(1));
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    LogToDevNull(const LogToDevNull&) = delete;
    LogToDevNull& operator=(const LogToDevNull&) = delete;

  private:
    int saved_;
};

// One page of the recording per iteration, up to its value; strap: the
// session follows the strap (any) too.
void pagesToValues(benchmark::State& state, std::uint32_t deviceNumber, bool strapPages) {
    const Recording recording = recordScanMode(strapPages);
    LogToDevNull quiet;
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) {
        state.SkipWithError("no event loop");
        return;
    }
    common::EventLoopPtr loop(raw);
    TakingStick io;
    CrankSink sink;
    bool failed = false;
    stick::Session session(loop.get(), io, deviceNumber, sink,
                           {[&](const common::Error&) { failed = true; }}, {},
                           strapPages ? std::optional<std::uint32_t>(0) : std::nullopt);
    // The stick's answers to the reset and the six set-up messages.
    session.start();
    session.received(
        ant::MakeAntPacket(ant::MESSAGE_STARTUP, std::array<std::uint8_t, 1>{0x20}).bytes());
    for (std::uint8_t id : {ant::MESSAGE_NETWORK_KEY, ant::MESSAGE_CHANNEL_ASSIGN,
                            ant::MESSAGE_CHANNEL_ID, ant::MESSAGE_CHANNEL_FREQUENCY,
                            ant::MESSAGE_ENABLE_EXT_RX_MESSAGES, ant::OPEN_RX_SCAN_MODE}) {
        const std::uint8_t ack[] = {0x00, id, 0x00};
        session.received(ant::MakeAntPacket(ant::MESSAGE_CHANNEL_EVENT, ack).bytes());
    }
    if (session.phase() != stick::Session::Phase::Listening) {
        state.SkipWithError("the session did not get to listening");
        return;
    }
    // The recording as the transport hands it out: cut into 64-byte USB
    // packets, each one transfer, played over and over. A transfer may bring
    // several pages: an iteration counts one of them.
    std::size_t at = 0;
    std::size_t transfers = 0;

    const std::size_t allocsBefore = benchsupport::allocationCount();
    for (auto _ : state) {
        while (!sink.take()) {
            if (at == recording.bytes.size()) {
                at = 0;
            }
            const std::size_t n = std::min(usbPacketSize, recording.bytes.size() - at);
            session.received(std::span<const std::uint8_t>(recording.bytes.data() + at, n));
            at += n;
            ++transfers;
        }
    }
    const auto pages = static_cast<double>(state.iterations());
    state.counters["allocs/page"] = benchmark::Counter(
        static_cast<double>(benchsupport::allocationCount() - allocsBefore) / pages);
    state.counters["transfers/page"] = benchmark::Counter(static_cast<double>(transfers) / pages);
    state.SetItemsProcessed(state.iterations());
    if (failed) {
        state.SkipWithError("the session failed");
    }
}
// deviceNumber 0 follows any sensor, as without --device; otherwise the trainer.
void PowerPageFromUsbBytesToPayload(benchmark::State& state) {
    pagesToValues(state, static_cast<std::uint32_t>(state.range(0)), false);
}
BENCHMARK(PowerPageFromUsbBytesToPayload)->ArgName("device")->Arg(0)->Arg(trainer)->UseRealTime();

// A strap's page instead, with --hr any beside any power sensor.
void HeartRatePageFromUsbBytesToValue(benchmark::State& state) {
    pagesToValues(state, 0, true);
}
BENCHMARK(HeartRatePageFromUsbBytesToValue)->UseRealTime();

}  // namespace

// Per-reading cost of the peripheral's notify path: crank, payload, emit and
// log line. Once with an emit that takes the bytes and does nothing, once
// through the Measurement characteristic's write on a private dbus-daemon with
// the BlueZ stand-in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ble/gatt.h"
#include "ble/notifier.h"
#include "ble/peripheral.h"
#include "common/event.h"
#include "dbus/connection.h"
#include "private_bluez.h"
#include "support/stand_in_counter.h"

namespace {

// Sends fd 1 to /dev/null while the loop logs.
class QuietStdout {
  public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

// After each reading the loop (when there is one) takes its turn, as the
// program's does after a page.
void runReadings(benchmark::State& state, const ble::Notifier::Emit& emit, sd_event* loop) {
    const auto n = static_cast<std::size_t>(state.range(0));
    QuietStdout quiet;
    ble::Notifier notifier(common::Clock::now, emit);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            notifier.reading(static_cast<std::uint16_t>(i), 90);
            if (loop) {
                (void)sd_event_run(loop, 0);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NotifierEventWithoutBus(benchmark::State& state) {
    runReadings(
        state,
        [](std::span<const std::uint8_t> value) {
            benchmark::DoNotOptimize(value.data());
            return common::Status{};
        },
        nullptr);
}
BENCHMARK(BM_NotifierEventWithoutBus)->Arg(1000);

void BM_NotifierEventOnPrivateBus(benchmark::State& state) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    std::unique_ptr<benchsupport::StandInCounter> counter;  // goes after the stand-in
    testbus::PrivateBluez bluez;
    sd_event* raw = nullptr;
    if (!bluez.start() || sd_event_new(&raw) < 0) {
        state.SkipWithError("no BlueZ stand-in or no event loop");
        return;
    }
    counter = std::make_unique<benchsupport::StandInCounter>(bluez.standIn().takeOutput());
    common::EventLoopPtr loop(raw);
    auto conn = dbus::Connection::openSystemBus(loop.get());
    auto app = conn ? ble::Application::exportOn(**conn, ble::cyclingPowerProfile().service)
                    : common::Result<std::unique_ptr<ble::Application>>(conn.error());
    if (!app) {
        state.SkipWithError(app.error().text().c_str());
        return;
    }
    std::optional<bool> registered;
    auto call = (*conn)->call(
        {"org.bluez", "/org/bluez/hci0", "org.bluez.GattManager1", "RegisterApplication"},
        [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "oa{sv}", (*app)->root().c_str(), 0);
        },
        [&](sd_bus_message*, const dbus::CallError* error) { registered = !error; });
    const auto deadline = common::Clock::now() + std::chrono::seconds(20);
    while (call && !registered && common::Clock::now() < deadline) {
        (void)sd_event_run(loop.get(), 10'000);
    }
    if (!registered || !*registered) {
        state.SkipWithError("the BlueZ stand-in did not take the service");
        return;
    }
    const std::size_t measurement = ble::cyclingPowerProfile().measurement;
    runReadings(
        state,
        [&](std::span<const std::uint8_t> value) { return (*app)->write(measurement, value); },
        loop.get());
}
BENCHMARK(BM_NotifierEventOnPrivateBus)->Arg(1000)->UseRealTime();

}  // namespace

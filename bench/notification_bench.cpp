// One Measurement notification on a private dbus-daemon with the BlueZ
// stand-in subscribed to it, two ways in the same run: our path (the adapter
// set up as the bridge's Bluetooth side does it, in a fiber on the program's
// event loop, then a write of the characteristic there, which emits at once)
// and a bare sd-bus connection on the calling thread that exports one object
// with a Value property and emits PropertiesChanged of the same 8 bytes.
//
// Time is wall time; CPU is the calling thread's (CLOCK_THREAD_CPUTIME_ID).
// Counters per notification: the process's CPU (every thread of it but the
// one that reads the stand-in's output), the median and 99th percentile of
// the wall time of one notification, heap allocations through operator new
// (sd-bus allocates with malloc, which is not counted), and the share of the
// notifications the stand-in had recorded when the run was over. The Sustained
// cases write back to back for 2 s and report notifications per second.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/adapter.h"
#include "ble/connection.h"
#include "loop/condition.h"
#include "loop/loop.h"
#include "support/allocation_count.h"
#include "support/private_bluez.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* barePath = "/bench/bare";
constexpr auto sustained = std::chrono::seconds(2);

std::chrono::nanoseconds cpuClock(clockid_t clock) {
    timespec ts{};
    (void)::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A second connection of the bench's own, used on the calling thread only.
class BareConnection {
  public:
    // Empty when it exports its object, else why not.
    std::string open() {
        sd_bus* raw = nullptr;
        if (sd_bus_open_system(&raw) < 0) {
            return "no bare connection to the private bus";
        }
        bus_.reset(raw);
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus_.get(), &slot, barePath, characteristicInterface, vtable,
                                     &value_) < 0) {
            return "the bare object was not exported";
        }
        slot_.reset(slot);
        return "";
    }

    // The new value announced; what the socket does not take at once is
    // written before it returns.
    int emit(const std::array<std::uint8_t, 8>& value) {
        value_ = value;
        const int r = sd_bus_emit_properties_changed(bus_.get(), barePath, characteristicInterface,
                                                     "Value", nullptr);
        return r < 0 ? r : sd_bus_flush(bus_.get());
    }

  private:
    static int getValue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
        const auto* value = static_cast<const std::array<std::uint8_t, 8>*>(userdata);
        return sd_bus_message_append_array(reply, 'y', value->data(), value->size());
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Value", "ay", getValue, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END,
    };
    struct BusCloser {
        void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
    };
    struct SlotUnref {
        void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
    };

    std::array<std::uint8_t, 8> value_{};
    std::unique_ptr<sd_bus, BusCloser> bus_;
    std::unique_ptr<sd_bus_slot, SlotUnref> slot_;  // declared last: goes before the bus
};

// The bus, the stand-in and both paths, set up once for every case of the run.
struct Setup {
    benchsupport::PrivateBluez bluez;
    // Never destroyed: its connection lives on a loop that no longer runs
    // when the process ends (the private bus goes with the process).
    ble::Adapter& adapter = *new ble::Adapter("hci0");
    ble::Characteristic measurement;
    BareConnection bare;
    std::string failure;     // why the cases cannot run
    std::string firstError;  // of a write on our path

    // Made in the fiber that runs the cases, on the program's loop.
    Setup() { failure = setUp(); }

    std::uint64_t queuedWrites() {
        std::uint64_t queued = 0;
        (void)adapter.connection()->invoke(
            [&](sd_bus* bus) { (void)sd_bus_get_n_queued_write(bus, &queued); });
        return queued;
    }

    std::string setUp() {
        if (std::string why = bluez.start(); !why.empty()) {
            return why;
        }
        // As the Bluetooth side of the bridge does it.
        if (!adapter.enable() ||
            !adapter.watchStack({[] {}, [](const std::string&, bool) {}, [](std::size_t) {}})) {
            return "the adapter was not enabled";
        }
        if (!adapter.addService(ble::Service{
                ble::Uuid::fromShort(0x1818),
                {
                    {nullptr,
                     ble::Uuid::fromShort(0x2A65),
                     {0x00, 0x00, 0x00, 0x00},
                     ble::permissionRead},
                    {&measurement, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify},
                }})) {
            return "the BlueZ stand-in did not take the service";
        }
        ble::Advertisement& advertisement = adapter.defaultAdvertisement();
        if (!advertisement.configure({"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}}) ||
            !advertisement.start()) {
            return "the BlueZ stand-in did not take the advertisement";
        }
        // Its last step as a central, after StartNotify on the Measurement.
        if (!bluez.waitForLine("set-value ", std::chrono::seconds(20))) {
            return "the BlueZ stand-in did not subscribe";
        }
        return bare.open();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

enum class Path { Ours, Bare };

// One notification of the power in the payload.
bool notify(Setup& s, Path path, std::uint16_t power) {
    const std::array<std::uint8_t, 8> payload{0x20,
                                              0x00,
                                              static_cast<std::uint8_t>(power & 0xFF),
                                              static_cast<std::uint8_t>(power >> 8),
                                              0x01,
                                              0x00,
                                              0x00,
                                              0x04};
    // Each gives the loop its turn, as the notifier does when it waits for
    // the next reading: the connection's incoming work is served meanwhile.
    bool sent = false;
    if (path == Path::Ours) {
        const common::IoResult r = s.measurement.write(payload);
        sent = !r.error;
        if (r.error && s.firstError.empty()) {
            s.firstError = r.error->text();
        }
    } else {
        sent = s.bare.emit(payload) >= 0;
    }
    loop::yield();
    return sent;
}

std::size_t recorded(const Setup& s, Path path) {
    return path == Path::Ours ? s.bluez.values() : s.bluez.strayValues();
}

// What the process spent, the reader of the stand-in's output left out.
std::chrono::nanoseconds processCpu(const Setup& s) {
    return cpuClock(CLOCK_PROCESS_CPUTIME_ID) - s.bluez.readerCpu();
}

// Waits for the stand-in to catch up with the sent notifications, so that the
// next case does not run beside its backlog, and reports how many it had.
void countRecorded(benchmark::State& state, Setup& s, Path path, std::size_t before,
                   std::size_t sent) {
    const std::size_t other = path == Path::Ours ? s.bluez.strayValues() : s.bluez.values();
    // The loop sends what the connection still holds meanwhile.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (s.bluez.values() + s.bluez.strayValues() < before + other + sent &&
           Clock::now() < deadline) {
        loop::sleepFor(std::chrono::milliseconds(10));
    }
    const std::size_t got = recorded(s, path) - before;
    state.counters["recorded"] =
        benchmark::Counter(static_cast<double>(got) / static_cast<double>(sent));
    if (got == 0) {
        state.SkipWithError("the BlueZ stand-in recorded no notification");
    }
}

void oneNotification(benchmark::State& state, Path path) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const std::size_t recordedBefore = recorded(s, path);
    std::vector<double> walls;
    walls.reserve(static_cast<std::size_t>(state.max_iterations));
    std::uint16_t power = 0;
    bool failed = false;

    const std::size_t allocsBefore = benchsupport::allocationCount();
    const auto threadBefore = cpuClock(CLOCK_THREAD_CPUTIME_ID);
    const auto processBefore = processCpu(s);
    for (auto _ : state) {
        const auto start = Clock::now();
        failed = !notify(s, path, ++power) || failed;
        walls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto processUsed = processCpu(s) - processBefore;
    const auto threadUsed = cpuClock(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
    const std::size_t allocs = benchsupport::allocationCount() - allocsBefore;

    const auto n = static_cast<double>(state.iterations());
    auto perNotification = [&](std::chrono::nanoseconds t) {
        return benchmark::Counter(std::chrono::duration<double, std::micro>(t).count() / n);
    };
    state.counters["thread_cpu_us"] = perNotification(threadUsed);
    state.counters["process_cpu_us"] = perNotification(processUsed);
    std::sort(walls.begin(), walls.end());
    state.counters["wall_p50_us"] = walls[walls.size() / 2];
    state.counters["wall_p99_us"] = walls[std::min(walls.size() - 1, walls.size() * 99 / 100)];
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / n);
    state.SetItemsProcessed(state.iterations());
    if (failed) {
        state.SkipWithError("a notification failed");
        return;
    }
    countRecorded(state, s, path, recordedBefore, static_cast<std::size_t>(state.iterations()));
}

void OneNotificationOurPath(benchmark::State& state) {
    oneNotification(state, Path::Ours);
}
BENCHMARK(OneNotificationOurPath)->UseRealTime();

void OneNotificationBarePath(benchmark::State& state) {
    oneNotification(state, Path::Bare);
}
BENCHMARK(OneNotificationBarePath)->UseRealTime();

// Notifications back to back for 2 s: the most each path sustains.
void sustainedNotifications(benchmark::State& state, Path path) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const std::size_t recordedBefore = recorded(s, path);
    std::size_t sent = 0;
    bool failed = false;
    const auto processBefore = processCpu(s);
    for (auto _ : state) {
        const auto end = Clock::now() + sustained;
        std::uint16_t power = 0;
        do {
            for (int i = 0; i < 64; ++i) {
                failed = !notify(s, path, ++power) || failed;
            }
            sent += 64;
            if (path == Path::Ours) {
                // Our connection never waits for the socket: what the daemon
                // has not taken yet waits in it. Kept short, so that the rate
                // is the daemon's (the bare path waits for it on each flush).
                while (s.queuedWrites() > 256) {
                    loop::sleepFor(std::chrono::microseconds(100));
                }
            }
        } while (Clock::now() < end);
    }
    state.counters["process_cpu_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(processCpu(s) - processBefore).count() /
        static_cast<double>(sent));
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    if (failed) {
        const std::string why = "a notification failed: " + s.firstError;
        state.SkipWithError(why.c_str());
        return;
    }
    countRecorded(state, s, path, recordedBefore, sent);
}

void SustainedNotificationsOurPath(benchmark::State& state) {
    sustainedNotifications(state, Path::Ours);
}
BENCHMARK(SustainedNotificationsOurPath)->Iterations(1)->UseRealTime();

void SustainedNotificationsBarePath(benchmark::State& state) {
    sustainedNotifications(state, Path::Bare);
}
BENCHMARK(SustainedNotificationsBarePath)->Iterations(1)->UseRealTime();

}  // namespace

// The cases run in a fiber on an event loop of the program's kind, as the
// bridge's Bluetooth side does, with the loop serving the bus around them.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::shared_ptr<loop::Loop> mainLoop = loop::Loop::create();
    if (!mainLoop) {
        return 1;
    }
    mainLoop->spawn([&] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        mainLoop->stop();
    });
    return mainLoop->run();
}

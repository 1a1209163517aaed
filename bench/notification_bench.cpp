// One Measurement notification on a private dbus-daemon with the BlueZ
// stand-in subscribed to it, two ways in the same run: our path (the Cycling
// Power application exported and registered on a connection on an event loop
// of the program's kind, then a write of the Measurement characteristic,
// which emits at once, as the peripheral's notify path does) and a bare
// sd-bus connection that exports one object with a Value property and emits
// PropertiesChanged of the same 8 bytes.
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

#include "ble/gatt.h"
#include "ble/peripheral.h"
#include "common/event.h"
#include "dbus/connection.h"
#include "private_bluez.h"
#include "support/allocation_count.h"
#include "support/stand_in_counter.h"

namespace {

using Clock = common::Clock;

constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* barePath = "/bench/bare";
constexpr auto sustained = std::chrono::seconds(2);
// The set-up waits for the stand-in's answers themselves; the limit only ends
// a hang, and is long enough for a machine busy with much else (the stand-in
// is Python, its replies wait for a turn on a loaded CPU).
constexpr auto setUpLimit = std::chrono::seconds(120);
// How long the stand-in may record nothing while notifications are still due
// before it counts as stopped.
constexpr auto stallLimit = std::chrono::seconds(30);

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
    std::unique_ptr<benchsupport::StandInCounter> counter;  // goes after the stand-in
    testbus::PrivateBluez bluez;
    common::EventLoopPtr loop;
    std::unique_ptr<dbus::Connection> conn;
    std::unique_ptr<ble::Application> app;
    std::size_t measurement = ble::cyclingPowerProfile().measurement;
    BareConnection bare;
    std::string failure;     // why the cases cannot run
    std::string firstError;  // of a write on our path
    int sinceTurn = 0;       // notifications since the loop's last turn

    Setup() { failure = setUp(); }

    std::uint64_t queuedWrites() {
        std::uint64_t queued = 0;
        (void)sd_bus_get_n_queued_write(conn->bus(), &queued);
        return queued;
    }

    // Runs the loop until done() holds or limit has passed.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            // In slices: the stand-in's lines come in on another thread.
            if (Clock::now() >= deadline || sd_event_run(loop.get(), 10'000) < 0) {
                return false;
            }
        }
        return true;
    }

    std::size_t recordedInAll() const { return counter->values() + counter->strayValues(); }

    // Runs the loop until the stand-in has recorded total values in all, for
    // as long as it goes on recording: a busy machine only slows it down.
    bool runUntilRecorded(std::size_t total) {
        std::size_t seen = recordedInAll();
        auto stalledAt = Clock::now() + stallLimit;
        while (seen < total) {
            if (sd_event_run(loop.get(), 10'000) < 0) {
                return false;
            }
            if (const std::size_t now = recordedInAll(); now != seen) {
                seen = now;
                stalledAt = Clock::now() + stallLimit;
            } else if (Clock::now() >= stalledAt) {
                return false;
            }
        }
        return true;
    }

    std::string setUp() {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            return *missing;
        }
        if (!bluez.start()) {
            return "the BlueZ stand-in did not come up";
        }
        counter = std::make_unique<benchsupport::StandInCounter>(bluez.standIn().takeOutput());
        sd_event* raw = nullptr;
        if (sd_event_new(&raw) < 0) {
            return "no event loop";
        }
        loop.reset(raw);
        auto opened = dbus::Connection::openSystemBus(loop.get());
        if (!opened) {
            return opened.error().text();
        }
        conn = std::move(*opened);
        // As the peripheral registers its application.
        auto exported = ble::Application::exportOn(*conn, ble::cyclingPowerProfile().service);
        if (!exported) {
            return exported.error().text();
        }
        app = std::move(*exported);
        std::optional<bool> registered;
        auto call = conn->call(
            {"org.bluez", "/org/bluez/hci0", "org.bluez.GattManager1", "RegisterApplication"},
            [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "oa{sv}", app->root().c_str(), 0);
            },
            [&](sd_bus_message*, const dbus::CallError* error) { registered = !error; },
            setUpLimit);
        if (!call || !runUntil([&] { return registered.has_value(); }, setUpLimit) ||
            !*registered) {
            return "the BlueZ stand-in did not take the service";
        }
        // Its last step as a central, after StartNotify on the Measurement.
        if (!runUntil([&] { return counter->hasLine("set-value "); }, setUpLimit)) {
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
    bool sent = false;
    if (path == Path::Ours) {
        const common::Status r = s.app->write(s.measurement, payload);
        sent = r.ok();
        if (!r && s.firstError.empty()) {
            s.firstError = r.error().text();
        }
    } else {
        sent = s.bare.emit(payload) >= 0;
    }
    // The loop takes a turn now and then, so that the connection's incoming
    // work is served; its turn for each page is the page's cost (the floor
    // program pays it too), not the notification's.
    if (++s.sinceTurn == 64) {
        s.sinceTurn = 0;
        (void)sd_event_run(s.loop.get(), 0);
    }
    return sent;
}

std::size_t recorded(const Setup& s, Path path) {
    return path == Path::Ours ? s.counter->values() : s.counter->strayValues();
}

// What the process spent, the reader of the stand-in's output left out.
std::chrono::nanoseconds processCpu(const Setup& s) {
    return cpuClock(CLOCK_PROCESS_CPUTIME_ID) - s.counter->readerCpu();
}

// Waits for the stand-in to catch up with the sent notifications, so that the
// next case does not run beside its backlog, and reports how many it had.
void countRecorded(benchmark::State& state, Setup& s, Path path, std::size_t before,
                   std::size_t sent) {
    const std::size_t other = path == Path::Ours ? s.counter->strayValues() : s.counter->values();
    // The loop sends what the connection still holds meanwhile.
    (void)s.runUntilRecorded(before + other + sent);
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
                (void)s.runUntil([&] { return s.queuedWrites() <= 256; }, std::chrono::seconds(30));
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

// The floor of a notification over D-Bus: one sd-event loop that exports a
// GattCharacteristic1 Value and emits PropertiesChanged of the 8-byte Cycling
// Power Measurement on a timer, on the bus in DBUS_SYSTEM_BUS_ADDRESS.
//
// Usage: bare_emit [--rate HZ]   (0: no timer, for the idle count)
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPath = "/org/bluez/example/service0/char0";
constexpr const char* kInterface = "org.bluez.GattCharacteristic1";

struct State {
    sd_bus* bus = nullptr;
    std::uint64_t periodUs = 0;
    std::uint16_t revs = 0;
    std::uint16_t lastEvent = 0;  // 1/1024 s
    std::array<std::uint8_t, 8> value{};
};

void fill(State& s) {
    const std::uint16_t watts = 250;
    s.value = {0x20,
               0x00,
               static_cast<std::uint8_t>(watts & 0xFF),
               static_cast<std::uint8_t>(watts >> 8),
               static_cast<std::uint8_t>(s.revs & 0xFF),
               static_cast<std::uint8_t>(s.revs >> 8),
               static_cast<std::uint8_t>(s.lastEvent & 0xFF),
               static_cast<std::uint8_t>(s.lastEvent >> 8)};
}

int getValue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
             sd_bus_error*) {
    auto* s = static_cast<State*>(data);
    return sd_bus_message_append_array(reply, 'y', s->value.data(), s->value.size());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Value", "ay", getValue, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

int onTick(sd_event_source* source, std::uint64_t usec, void* data) {
    auto* s = static_cast<State*>(data);
    // 90 rpm: one revolution each 2/3 s, counted as the bridge counts it.
    s->revs = static_cast<std::uint16_t>(s->revs + 1);
    s->lastEvent = static_cast<std::uint16_t>(s->lastEvent + 683);
    fill(*s);
    int r = sd_bus_emit_properties_changed(s->bus, kPath, kInterface, "Value", nullptr);
    if (r < 0) {
        std::fprintf(stderr, "bare_emit: emit: %s\n", std::strerror(-r));
    }
    r = sd_event_source_set_time(source, usec + s->periodUs);
    return r < 0 ? r : sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
}

}  // namespace

int main(int argc, char** argv) {
    double hz = 4;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            hz = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: bare_emit [--rate HZ]\n");
            return 1;
        }
    }
    State s;
    fill(s);
    sd_event* event = nullptr;
    int r = sd_event_default(&event);
    if (r >= 0) {
        r = sd_bus_open_system(&s.bus);
    }
    if (r >= 0) {
        r = sd_bus_add_object_vtable(s.bus, nullptr, kPath, kInterface, kVtable, &s);
    }
    if (r >= 0) {
        r = sd_bus_attach_event(s.bus, event, SD_EVENT_PRIORITY_NORMAL);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (r >= 0) {
        r = sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
    }
    if (r >= 0) {
        r = sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);
    }
    if (r >= 0 && hz > 0) {
        s.periodUs = static_cast<std::uint64_t>(1e6 / hz);
        std::uint64_t start = 0;
        sd_event_now(event, CLOCK_MONOTONIC, &start);
        // 1 µs accuracy: sd-event's default would batch the ticks by up to 250 ms.
        r = sd_event_add_time(event, nullptr, CLOCK_MONOTONIC, start + s.periodUs, 1, onTick, &s);
    }
    if (r < 0) {
        std::fprintf(stderr, "bare_emit: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    r = sd_event_loop(event);
    sd_bus_flush_close_unref(s.bus);
    sd_event_unref(event);
    return r < 0 ? 1 : 0;
}

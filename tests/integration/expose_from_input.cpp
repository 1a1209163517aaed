/*
 * Runs the program's peripheral set-up on a fresh event loop for the integration tests, either
 * alone or fed with readings from a file descriptor. In the second case the same loop watches the
 * input, but the watch stays off until a hook reports that the set-up is done or that a wait for
 * bluetoothd has begun. From then on onInput turns complete lines into readings, and the end of
 * input asks the loop to stop with 0. Neither entry point returns, so the objects on their stack
 * stay valid for the callbacks.
 */
#include "expose_from_input.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/event.h"
#include "program/bluetooth.h"
#include "program/bluetooth_status.h"

namespace program {

namespace {

// Status 3 sets a failure of this helper apart from the status 2 that the tests expect of a fatal
// stop.
common::EventLoopPtr newLoop() {
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) {
        std::fprintf(stderr, "no event loop\n");
        std::exit(3);  // NOLINT(concurrency-mt-unsafe)
    }
    return common::EventLoopPtr(raw);
}

// The lines read so far and the peripheral they go to.
struct Input {
    sd_event* loop;
    ble::Peripheral* peripheral;
    std::string pending;
};

// A read can end in the middle of a line, so the rest stays in pending: after "250 0\n0" the first
// reading is passed on and "0" waits for more. At the end of input, or on a read error, an
// unfinished line is dropped.
int onInput(sd_event_source*, int fd, std::uint32_t, void* userdata) noexcept {
    auto* input = static_cast<Input*>(userdata);
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        sd_event_exit(input->loop, 0);
        return 0;
    }
    input->pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = input->pending.find('\n')) != std::string::npos;) {
        unsigned power = 0, cadence = 0;
        if (std::sscanf(input->pending.c_str(), "%u %u", &power, &cadence) == 2) {
            input->peripheral->reading(stick::Event{static_cast<std::uint16_t>(power),
                                                    static_cast<std::uint8_t>(cadence)});
        }
        input->pending.erase(0, end + 1);
    }
    return 0;
}

}  // namespace

void exposeOnALoop() {
    common::EventLoopPtr loop = newLoop();
    std::unique_ptr<Bluetooth> bluetooth =
        ExposeBluetooth(loop.get(), {"hci0", "Kolvarincranklet"});
    bluetooth->peripheral->start();
    runUntilEnd(loop.get());
}

void exposeWithEventsFrom(int inputFd) {
    common::EventLoopPtr loop = newLoop();
    std::unique_ptr<Bluetooth> bluetooth =
        ExposeBluetooth(loop.get(), {"hci0", "Kolvarincranklet"});
    bluetooth->peripheral->start();
    Input input{loop.get(), bluetooth->peripheral.get(), {}};
    sd_event_source* source = nullptr;
    if (sd_event_add_io(loop.get(), &source, inputFd, EPOLLIN, &onInput, &input) < 0) {
        std::fprintf(stderr, "cannot watch the input\n");
        std::exit(3);  // NOLINT(concurrency-mt-unsafe)
    }
    common::EventSourcePtr watch(source);
    // Read from the first "bt: BLE advertising..." on (or from the first wait
    // for a bluetoothd that was not there), as a sender that waits for the
    // set-up would write.
    (void)sd_event_source_set_enabled(source, SD_EVENT_OFF);
    // Both hooks first call what was installed before them, so that handling is kept, and then
    // switch the watch on. Without the second hook, readings sent while bluetoothd is absent would
    // stay unread.
    bluetoothStatusHooks.setUpDone = [source, before = bluetoothStatusHooks.setUpDone] {
        if (before) {
            before();
        }
        (void)sd_event_source_set_enabled(source, SD_EVENT_ON);
    };
    bluetoothStatusHooks.waiting = [source, before = bluetoothStatusHooks.waiting](
                                       BluetoothAbsence absence, const std::string& adapter) {
        if (before) {
            before(absence, adapter);
        }
        (void)sd_event_source_set_enabled(source, SD_EVENT_ON);
    };
    runUntilEnd(loop.get());
}

}  // namespace program

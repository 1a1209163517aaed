// A stand-in for libusb-1.0, loaded with LD_PRELOAD under the real program:
// one ANT stick (0fcf:1008, config 1, interface 0, bulk 0x01 OUT / 0x81 IN)
// that answers the scan-mode set-up and then hears one bike power sensor.
//
// Events travel through one timerfd, the only descriptor libusb_get_pollfds
// lists. It is armed for the earliest moment something is due (a completion,
// a transfer's timeout, the next broadcast an IN transfer waits for) and
// disarmed otherwise, so a silent stick costs no wake-ups of its own.
//
// FAKE_STICK_RATE_HZ: broadcasts a second once scan mode is open (default 4,
// 0 for a stick that stays silent).
// FAKE_STICK_STRAP=1: a heart-rate strap's pages (page 4, a new beat on each)
// in place of the power sensor's.
// FAKE_STICK_OFFSET_MS: if set, the broadcasts come at whole multiples of the
// period on CLOCK_MONOTONIC plus this offset, so that two programs on two
// such sticks take their pages in turn, always the same time apart.
#include <libusb.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

// libusb.h only forward-declares these three types. Completing them as empty structs lets one
// static object of each be defined further down; the program gets nothing but their addresses, and
// all state sits in Stick.
struct libusb_context {};
struct libusb_device {};
struct libusb_device_handle {};

namespace {

constexpr std::uint8_t kSync = 0xA4;
constexpr std::uint8_t kReset = 0x4A;
constexpr std::uint8_t kStartup = 0x6F;
constexpr std::uint8_t kChannelEvent = 0x40;
constexpr std::uint8_t kBroadcast = 0x4E;
constexpr std::uint8_t kOpenScan = 0x5B;
constexpr std::uint32_t kSensor = 12345;
constexpr std::uint16_t kWatts = 250;
constexpr std::uint8_t kRpm = 90;
constexpr std::uint32_t kStrap = 48879;
// A stick's receive buffer is small: broadcasts nobody reads are lost.
constexpr std::size_t kQueueLimit = 32;

using Clock = std::int64_t;  // CLOCK_MONOTONIC nanoseconds

// The same clock the timerfd runs on, so a value from here can go straight into the absolute alarm
// that arm() sets.
Clock now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Clock>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The length byte counts the payload alone, so a frame is payload + 4 bytes. The checksum is the
// XOR of every byte before it: frame(kStartup, {0x20}) gives A4 01 6F 20 and the checksum EA.
std::vector<std::uint8_t> frame(std::uint8_t id, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 4);
    out.push_back(kSync);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(id);
    for (std::uint8_t b : payload) {
        out.push_back(b);
    }
    std::uint8_t sum = 0;
    for (std::uint8_t b : out) {
        sum ^= b;
    }
    out.push_back(sum);
    return out;
}

// An IN transfer waiting for data. The transfer stays the program's memory; only the pointer is
// kept, until settle() or a cancel moves it to done. The deadline is an absolute Clock time, not a
// duration.
struct Pending {
    libusb_transfer* transfer;
    Clock deadline;  // 0: no limit
};

// The state behind the libusb entry points. hear(), settle() and arm() take no lock themselves:
// their callers hold mu. A submitted transfer is in reads or in done, never in both, until
// handle() takes it out to run its callback.
class Stick {
  public:
    std::mutex mu;
    int fd = -1;
    unsigned users = 0;  // libusb_init calls not yet matched by libusb_exit
    // Makes arm() set the descriptor readable although no transfer has completed; handle() clears
    // it again.
    bool interrupted = false;
    // Whole frames, oldest first. An IN transfer takes one of them, even if its buffer has room
    // for more.
    std::deque<std::vector<std::uint8_t>> toHost;
    // In order of submission: the front one gets the next frame.
    std::vector<Pending> reads;
    std::vector<libusb_transfer*> done;  // completions due now, status set
    Clock period = 0;                    // 0: silent
    Clock offset = -1;                   // -1: the first broadcast a period after scan mode opens
    Clock nextBroadcast = 0;             // 0: scan mode not open
    // Goes up by one per broadcast and wraps from 255 to 0. The strap's page carries it as its
    // beat count.
    std::uint8_t eventCount = 0;
    // Running sum of the watts, modulo 65536: 65500 after 262 broadcasts of 250 W, then 214 after
    // the next.
    std::uint16_t accumulated = 0;
    bool strap = false;
    std::uint16_t beatTime = 0;  // 1/1024 s

    // An unset or empty rate means 4 Hz, a period of 250,000,000 ns. Text that is not a number
    // reads as 0 and makes the stick silent.
    Stick() {
        const char* rate = std::getenv("FAKE_STICK_RATE_HZ");
        double hz = rate && *rate ? std::strtod(rate, nullptr) : 4.0;
        period = hz > 0 ? static_cast<Clock>(1e9 / hz) : 0;
        const char* heart = std::getenv("FAKE_STICK_STRAP");
        strap = heart && std::strcmp(heart, "1") == 0;
        const char* at = std::getenv("FAKE_STICK_OFFSET_MS");
        // The test for a period above zero also keeps the modulo from dividing by zero. The offset
        // is brought within one period: 300 ms at 4 Hz becomes 50 ms.
        if (at && *at && period > 0) {
            offset = static_cast<Clock>(std::strtod(at, nullptr) * 1e6) % period;
        }
    }

    // Each page moves the beat on by one period, so the rate sets the pulse. At 4 Hz the interval
    // is 256/1024 s and the pulse 61440 / 256 = 240, where 61440 is a minute in 1/1024 s. The
    // pulse is capped at 255 to fit its byte, and an interval that rounds down to 0 gives 0
    // instead of a division by zero.
    std::vector<std::uint8_t> strapPage() {
        const auto before = beatTime;
        const auto interval = static_cast<std::uint16_t>(period * 1024 / 1000000000);
        beatTime = static_cast<std::uint16_t>(beatTime + interval);
        const auto bpm = static_cast<std::uint8_t>(interval ? std::min(61440 / interval, 255) : 0);
        // The channel, eight bytes of page, the 0x80 flag, then the sender: the number's low and
        // middle bytes, the device type, and the number's top four bits in the high nibble of the
        // last byte. 48879 is 0xBEEF, so these are EF BE 78 01.
        return frame(
            kBroadcast,
            {0x00, 0x04, 0xFF, static_cast<std::uint8_t>(before & 0xFF),
             static_cast<std::uint8_t>(before >> 8), static_cast<std::uint8_t>(beatTime & 0xFF),
             static_cast<std::uint8_t>(beatTime >> 8), eventCount, bpm, 0x80, kStrap & 0xFF,
             (kStrap >> 8) & 0xFF, 120, ((kStrap >> 16) & 0x0F) << 4 | 0x01});
    }

    // The first broadcast once scan mode opens at t.
    Clock firstBroadcast(Clock t) const {
        if (offset < 0) {
            return t + period;
        }
        // The first grid point later than t + period, so at most two periods after t. With a
        // period of 250 ms, an offset of 50 ms and t = 1000 ms: 1200 / 250 = 4, plus one is 5, and
        // 5 * 250 + 50 = 1300 ms.
        return ((t + period - offset) / period + 1) * period + offset;
    }

    // Queues one answer per frame, in the order the frames came. Only the id decides the answer;
    // the payload is stepped over. The loop condition ensures that the length and id bytes read
    // below lie inside the data.
    void hear(const std::uint8_t* data, int length) {
        // Each write carries whole frames: sync, length, id, payload, checksum.
        for (int i = 0; i + 3 < length;) {
            // Bytes ahead of a sync byte are skipped one at a time until a frame starts.
            if (data[i] != kSync) {
                ++i;
                continue;
            }
            int size = data[i + 1];
            std::uint8_t id = data[i + 2];
            if (id == kReset) {
                // A reset drops what the stick held and closes the channel.
                toHost.clear();
                // 0 stops catchUp() and keeps arm() from waking for broadcasts until scan mode is
                // opened again. The running counters keep their values.
                nextBroadcast = 0;
                toHost.push_back(frame(kStartup, {0x20}));
            } else {
                // The last byte, 0, reports success for the message named by id. The answer is
                // queued before the broadcasts are scheduled, and the first of those is at least a
                // period away, so the program sees the answer first.
                toHost.push_back(frame(kChannelEvent, {0x00, id, 0x00}));
                if (id == kOpenScan && period > 0) {
                    nextBroadcast = firstBroadcast(now());
                }
            }
            // The four bytes around the payload are sync, length, id and checksum.
            i += size + 4;
        }
    }

    // Queues the broadcasts whose time has come.
    void catchUp(Clock t) {
        // A loop, because a late call may have several broadcasts to make up: each missed period
        // gets its own page and its own count.
        while (nextBroadcast != 0 && nextBroadcast <= t) {
            // Raised before the page is built, since both kinds of page carry the new count.
            ++eventCount;
            accumulated = static_cast<std::uint16_t>(accumulated + kWatts);
            if (strap) {
                toHost.push_back(strapPage());
            } else {
                toHost.push_back(
                    frame(kBroadcast, {0x00, 0x10, eventCount, 0xFF, kRpm,
                                       static_cast<std::uint8_t>(accumulated & 0xFF),
                                       static_cast<std::uint8_t>(accumulated >> 8), kWatts & 0xFF,
                                       kWatts >> 8, 0x80, kSensor & 0xFF, (kSensor >> 8) & 0xFF, 11,
                                       ((kSensor >> 16) & 0x0F) << 4 | 0x05}));
            }
            // The oldest frame goes, so a reader that comes back late gets the latest 32. The
            // counters have moved on for the lost ones too, which shows as a jump in the event
            // count.
            if (toHost.size() > kQueueLimit) {
                toHost.pop_front();
            }
            // Counted from the moment the broadcast was due and not from t, so late calls do not
            // make the rate drift.
            nextBroadcast += period;
        }
    }

    // Moves every transfer that is due into done.
    void settle() {
        // Read once, so broadcasts and timeouts are judged at the same moment. Frames are handed
        // out before timeouts are checked: a read past its deadline still completes if a frame is
        // there for it.
        Clock t = now();
        catchUp(t);
        while (!reads.empty() && !toHost.empty()) {
            libusb_transfer* r = reads.front().transfer;
            reads.erase(reads.begin());
            const std::vector<std::uint8_t>& msg = toHost.front();
            // Keeps the copy within the program's buffer. The frame leaves the queue whole, so a
            // transfer never starts in the middle of one.
            int n = std::min(r->length, static_cast<int>(msg.size()));
            std::memcpy(r->buffer, msg.data(), static_cast<std::size_t>(n));
            r->actual_length = n;
            r->status = LIBUSB_TRANSFER_COMPLETED;
            toHost.pop_front();
            done.push_back(r);
        }
        for (auto it = reads.begin(); it != reads.end();) {
            // A read without a limit stays until a frame or a cancel takes it.
            if (it->deadline != 0 && it->deadline <= t) {
                it->transfer->actual_length = 0;
                it->transfer->status = LIBUSB_TRANSFER_TIMED_OUT;
                done.push_back(it->transfer);
                it = reads.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Arms the descriptor for the earliest due moment, or disarms it.
    void arm() {
        // 0 stands for nothing due, and an alarm of zero is also what disarms a timerfd, so the
        // value can be passed on unchanged.
        Clock due = 0;
        auto earliest = [&](Clock t) { due = due == 0 ? t : std::min(due, t); };
        // The time is 1 ns and not 0, because 0 would disarm the timer.
        if (!done.empty() || interrupted) {
            earliest(1);  // in the past: readable at once
        }
        // With no read waiting, a broadcast is no reason to wake up: the next submit calls
        // settle(), which catches up.
        if (!reads.empty() && nextBroadcast != 0) {
            earliest(nextBroadcast);
        }
        for (const Pending& p : reads) {
            if (p.deadline != 0) {
                earliest(p.deadline);
            }
        }
        // The interval stays zero, so the alarm fires once. Whatever changes reads, done or
        // interrupted therefore has to call arm() again.
        itimerspec alarm{};
        alarm.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
        alarm.it_value.tv_nsec = static_cast<long>(due % 1000000000);
        (void)timerfd_settime(fd, TFD_TIMER_ABSTIME, &alarm, nullptr);
    }
};

// Built at the first call, which is when the environment is read; the language makes that first
// call thread-safe.
Stick& stick() {
    static Stick s;
    return s;
}

// Static objects shared by all callers, which is why the ref, unref and close functions have
// nothing to do.
libusb_context defaultContext;
libusb_device theDevice;
libusb_device_handle theHandle;

const libusb_endpoint_descriptor kEndpoints[] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0,
     nullptr, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0,
     nullptr, 0},
};
const libusb_interface_descriptor kAltSetting = {
    LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0, kEndpoints, nullptr, 0};
const libusb_interface kInterface = {&kAltSetting, 1};
// The total length of 32 is 9 bytes of configuration, 9 of interface and 2 * 7 of endpoints. Not
// const, because libusb hands out a pointer to a non-const descriptor.
libusb_config_descriptor kConfig = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG, 32, 1, 1, 0, 0x80, 50,
                                    &kInterface,           nullptr,          0};

// Runs the due completions on the calling thread, as libusb does; the
// callbacks may submit or free transfers, so no lock is held around them.
int handle(timeval* tv, int* completed) {
    Stick& s = stick();
    // The event the caller waits for has already happened, perhaps on another thread: return
    // without blocking.
    if (completed && *completed) {
        return 0;
    }
    int ms = 60000;
    if (tv) {
        // Rounded up, so that a wait of 1 µs becomes 1 ms and not a poll that returns at once.
        ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
    }
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    // A timeout or a signal is no error: both go on to settle whatever is due by now.
    if (r < 0 && errno != EINTR) {
        return LIBUSB_ERROR_IO;
    }
    std::vector<libusb_transfer*> due;
    {
        std::lock_guard lock(s.mu);
        // Reading resets the descriptor, which would otherwise stay readable. It is non-blocking,
        // so when the timer has not fired the read fails at once and the failure is ignored.
        std::uint64_t expirations = 0;
        (void)!read(s.fd, &expirations, sizeof expirations);
        // Has to be cleared before arm(), which would otherwise make the descriptor readable again
        // straight away.
        s.interrupted = false;
        s.settle();
        // Taking the list under the lock means no other thread can run the same completions. It
        // also ends the library's hold on the transfers, so a callback can submit its own again
        // without LIBUSB_ERROR_BUSY. arm() comes after, to see the emptied list.
        due.swap(s.done);
        s.arm();
    }
    for (libusb_transfer* t : due) {
        // Read before the callback, which may free the transfer.
        bool freeIt = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback) {
            t->callback(t);
        }
        if (freeIt) {
            libusb_free_transfer(t);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// The first call creates the descriptor and later ones share it. A failed call is not counted, so
// it needs no libusb_exit.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    Stick& s = stick();
    std::lock_guard lock(s.mu);
    if (s.fd < 0) {
        s.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (s.fd < 0) {
            return LIBUSB_ERROR_OTHER;
        }
    }
    ++s.users;
    if (ctx) {
        *ctx = &defaultContext;
    }
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context*) {
    Stick& s = stick();
    std::lock_guard lock(s.mu);
    // The test for zero keeps a surplus call from wrapping the unsigned count. The last user
    // closes the descriptor, and -1 lets a later libusb_init make a new one.
    if (s.users > 0 && --s.users == 0) {
        close(s.fd);
        s.fd = -1;
    }
}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return 0;
}

// The second slot stays null from calloc and ends the list; the count returned leaves it out. The
// program gives the array back through libusb_free_device_list.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    auto* devices = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
    if (!devices) {
        return LIBUSB_ERROR_NO_MEM;
    }
    devices[0] = &theDevice;
    *list = devices;
    return 1;
}

// Frees the array only. The unref flag can be ignored because the device is static.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) {
    std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device*) {}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc) {
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = 0x0fcf;
    desc->idProduct = 0x1008;
    desc->bNumConfigurations = 1;
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) {
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) {
    return 2;
}

// The index counts from 0, while the configuration's own value is 1. The caller gets the shared
// static descriptor, so the matching free does nothing.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t index,
                                             libusb_config_descriptor** config) {
    if (index != 0) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    *config = &kConfig;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor*) {}

// Every open yields the same handle, the one libusb_submit_transfer checks for.
int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
    *handle = &theHandle;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle*) {}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle*) {
    return &theDevice;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle*, int* config) {
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle*, int configuration) {
    return configuration == 1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// The claim is not recorded: claiming twice, or releasing without a claim, succeeds as well.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int number) {
    return number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int number) {
    return number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle*, int number, int alt) {
    return number == 0 && alt == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) {
    return 0;
}

// The isochronous packet descriptors follow the struct in the same block. Zeroed memory means no
// flags and no callback, both of which handle() tests.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
    std::size_t size = sizeof(libusb_transfer) +
                       sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(isoPackets);
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

// The buffer has to go first, as its pointer is in the transfer. A null transfer is accepted.
void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer && (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) {
        std::free(transfer->buffer);
    }
    std::free(transfer);
}

// Never runs a callback itself: even a write that is complete at once waits in done for handle().
// The write is put there before settle() adds the read its answer completes, so the write's
// callback runs first.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    Stick& s = stick();
    std::lock_guard lock(s.mu);
    if (transfer->dev_handle != &theHandle) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // A transfer in either list still belongs to the library, and a second entry would complete it
    // twice.
    auto queued = [&](libusb_transfer* t) {
        return std::find(s.done.begin(), s.done.end(), t) != s.done.end() ||
               std::any_of(s.reads.begin(), s.reads.end(),
                           [&](const Pending& p) { return p.transfer == t; });
    };
    if (queued(transfer)) {
        return LIBUSB_ERROR_BUSY;
    }
    if (transfer->endpoint == 0x01) {
        s.hear(transfer->buffer, transfer->length);
        transfer->actual_length = transfer->length;
        transfer->status = LIBUSB_TRANSFER_COMPLETED;
        s.done.push_back(transfer);
    } else if (transfer->endpoint == 0x81) {
        // Milliseconds to an absolute time in nanoseconds: a timeout of 1000 is now +
        // 1,000,000,000. 0 stays 0, for no limit.
        Clock deadline =
            transfer->timeout == 0 ? 0 : now() + static_cast<Clock>(transfer->timeout) * 1000000;
        s.reads.push_back({transfer, deadline});
    } else {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // Needed for both directions: a write's answer may serve a read already waiting, and a new
    // read may take a frame already queued.
    s.settle();
    s.arm();
    return 0;
}

// Only a waiting read can be cancelled; one already in done keeps its result and gives
// LIBUSB_ERROR_NOT_FOUND. Success means the cancellation is under way: the transfer must stay
// allocated until handle() has run its callback.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    Stick& s = stick();
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.reads.begin(), s.reads.end(),
                           [&](const Pending& p) { return p.transfer == transfer; });
    if (it == s.reads.end()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    s.reads.erase(it);
    transfer->actual_length = 0;
    transfer->status = LIBUSB_TRANSFER_CANCELLED;
    s.done.push_back(transfer);
    s.arm();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, timeval* tv,
                                                       int* completed) {
    return handle(tv, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, timeval* tv) {
    return handle(tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context*) {
    return handle(nullptr, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context*, int* completed) {
    return handle(nullptr, completed);
}

// Gets a thread out of the poll in handle(): the alarm set here lies in the past, so the
// descriptor turns readable at once.
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
    Stick& s = stick();
    std::lock_guard lock(s.mu);
    s.interrupted = true;
    s.arm();
}

// Needs a prior libusb_init, which creates the descriptor. The list ends with a null entry, and it
// and its entry are freed by libusb_free_pollfds.
const libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) {
    auto* list = static_cast<libusb_pollfd**>(std::calloc(2, sizeof(libusb_pollfd*)));
    auto* entry = static_cast<libusb_pollfd*>(std::calloc(1, sizeof(libusb_pollfd)));
    // Either allocation may have failed; freeing a null pointer does nothing, so one branch covers
    // both cases.
    if (!list || !entry) {
        std::free(list);
        std::free(entry);
        return nullptr;
    }
    entry->fd = stick().fd;
    entry->events = POLLIN;
    list[0] = entry;
    return const_cast<const libusb_pollfd**>(list);
}

void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd** pollfds) {
    if (!pollfds) {
        return;
    }
    // The entries are separate allocations and go before the array that holds them.
    for (const libusb_pollfd** p = pollfds; *p; ++p) {
        std::free(const_cast<libusb_pollfd*>(*p));
    }
    std::free(pollfds);
}

// The one descriptor lives as long as the context: no change to announce.
void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb,
                                             libusb_pollfd_removed_cb, void*) {}

// 1 tells the program that it need not track timeouts itself, as the timerfd among the poll
// descriptors signals them.
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) {
    return 1;
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, timeval* tv) {
    if (tv) {
        *tv = {};
    }
    return 0;  // the descriptor carries every timeout
}

// Returns string literals, which the caller must not free; a code outside the list still gets a
// printable name.
const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "Success";
        case LIBUSB_ERROR_IO:
            return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS:
            return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE:
            return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND:
            return "Entity not found";
        case LIBUSB_ERROR_BUSY:
            return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT:
            return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW:
            return "Overflow";
        case LIBUSB_ERROR_PIPE:
            return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED:
            return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM:
            return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "Operation not supported or unimplemented on this platform";
        case LIBUSB_ERROR_OTHER:
            return "Other error";
        default:
            return "Unknown error";
    }
}

}  // extern "C"

// The floor of a page: the least a correct one-thread program does for each
// ANT page the bridge passes on. One sd-event loop over libusb's descriptors
// (as libusb_get_pollfds and its notifiers give them) and the bus; one IN
// transfer, submitted again from its own completion before its bytes are
// looked at; the extended broadcast framed and a bike power page decoded in
// place; one PropertiesChanged of the 8-byte Cycling Power Measurement on the
// object path and interface the bridge exports; the bridge's two log lines
// per page, one write(2) each. It registers nothing with BlueZ.
//
// Usage: floor   (stick 0fcf:1008, the bus in DBUS_SYSTEM_BUS_ADDRESS)
// Prints "ready" once the stick took its set-up; runs until SIGTERM or SIGINT.
#include <libusb.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr std::uint16_t kVendor = 0x0fcf;
constexpr std::uint16_t kProduct = 0x1008;
constexpr unsigned char kOut = 0x01;
// The direction is bit 7 of a USB endpoint address, so this is endpoint 1 towards the host and
// kOut is endpoint 1 towards the stick.
constexpr unsigned char kIn = 0x81;
constexpr int kReadSize = 4096;                               // as the bridge's reader
constexpr const char* kPath = "/bridge/app0/service0/char1";  // as the bridge's
constexpr const char* kInterface = "org.bluez.GattCharacteristic1";

constexpr std::uint8_t kSync = 0xA4;
constexpr std::uint8_t kBroadcast = 0x4E;
// Sync, length, ID and channel, the 8 bytes of the page, a flag byte, four bytes that identify the
// sender, and the checksum. message() reads up to f[16], so a shorter frame must be refused first.
constexpr std::size_t kExtendedBroadcast = 18;
constexpr std::uint8_t kPowerDevice = 11;
constexpr std::uint8_t kPowerPage = 0x10;
// Counts as 0 rpm in the crank integration, while the "ant:" line still prints it as it came, 255.
constexpr std::uint8_t kNoCadence = 0xFF;
constexpr std::uint8_t kNetworkKey[] = {BRIDGE_ANT_NETWORK_KEY_BYTES};

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kRevUnit = 60 * kSecond;  // rpm × ns in one revolution

struct EventUnref {
    void operator()(sd_event* e) const noexcept { sd_event_unref(e); }
};
// Flushing first writes out the signals that emitValue() left in the connection's queue.
struct BusClose {
    void operator()(sd_bus* b) const noexcept { sd_bus_flush_close_unref(b); }
};
struct SourceUnref {
    void operator()(sd_event_source* s) const noexcept { sd_event_source_unref(s); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
struct ContextExit {
    void operator()(libusb_context* c) const noexcept { libusb_exit(c); }
};
struct HandleClose {
    void operator()(libusb_device_handle* h) const noexcept { libusb_close(h); }
};
// libusb must not hold the transfer any more when this runs, which is why main() waits for both
// callbacks or releases the pointers.
struct TransferFree {
    void operator()(libusb_transfer* t) const noexcept { libusb_free_transfer(t); }
};
using Event = std::unique_ptr<sd_event, EventUnref>;
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Source = std::unique_ptr<sd_event_source, SourceUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Context = std::unique_ptr<libusb_context, ContextExit>;
using Handle = std::unique_ptr<libusb_device_handle, HandleClose>;
using Transfer = std::unique_ptr<libusb_transfer, TransferFree>;

// Keeps the loop's source for one libusb descriptor alive. onPollfdRemoved() finds it again by fd,
// and erasing the entry ends the watch.
struct Watch {
    int fd;
    Source source;
};

// Shared by every callback through its user data pointer. All of them run on the loop's thread, so
// nothing is locked. The three raw pointers are borrowed; main() owns the objects.
struct State {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    libusb_context* usb = nullptr;
    std::vector<Watch> watches;
    bool reading = false;    // the IN transfer is with libusb
    bool settingUp = false;  // the OUT transfer is
    bool stopping = false;   // the loop has ended: no read is submitted again
    // Two buffers, so that the stick can fill one while bytesIn() still reads the other.
    std::array<std::array<std::uint8_t, kReadSize>, 2> buffers{};
    unsigned next = 0;  // the buffer the IN transfer gets when submitted again
    // A frame the last transfer ended inside of.
    std::array<std::uint8_t, 4 + 255> carry{};
    // Zero when no frame is pending. Otherwise carry[0] is a sync byte, and carry has room for the
    // longest frame, 255 bytes of content and 4 around it.
    std::size_t carried = 0;
    // The crank, integrated as the bridge does, in whole numbers.
    std::int64_t start = 0;
    std::int64_t last = 0;
    std::int64_t revs = 0;  // rpm × ns
    std::array<std::uint8_t, 8> value{};
    // The log's timestamp, made again when the second changes.
    std::time_t stampSecond = -1;
    // 19 characters of date and time, the space that stampNow() puts over strftime's terminator,
    // and one zero byte.
    char stamp[21] = {};
};

// The monotonic clock, so that a change of the wall clock cannot bend the crank integration.
std::int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// One message to the stick at out: sync, length, ID, content, checksum.
std::size_t frame(std::uint8_t* out, std::uint8_t id, std::initializer_list<std::uint8_t> head,
                  const std::uint8_t* rest = nullptr, std::size_t restSize = 0) {
    out[0] = kSync;
    out[1] = static_cast<std::uint8_t>(head.size() + restSize);
    out[2] = id;
    std::size_t n = 3;
    for (std::uint8_t b : head) {
        out[n++] = b;
    }
    for (std::size_t i = 0; i < restSize; ++i) {
        out[n++] = rest[i];
    }
    // XOR over all bytes before the checksum, which makes the XOR over the whole frame zero;
    // message() relies on that. For ID 0x66 with content 0x01 the bytes are A4 01 66 01 and the
    // checksum is C2.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum ^= out[i];
    }
    out[n++] = sum;
    return n;
}

// One log line: the timestamp, then the pieces put after it.
class Line {
  public:
    // Takes exactly 20 bytes, the stamp and its space without a terminator, and size_ starts
    // there. No put() checks for room: a caller must keep the line and its newline within the 256
    // bytes.
    explicit Line(const char* stamp) { std::memcpy(text_, stamp, 20); }
    Line& put(const char* s) {
        std::size_t n = std::strlen(s);
        std::memcpy(text_ + size_, s, n);
        size_ += n;
        return *this;
    }
    Line& put(std::uint64_t v) {
        // 20 digits hold the largest 64-bit value. They come out lowest first and are copied in
        // reverse; the do loop runs once even for 0, so that it prints "0".
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (n > 0) {
            text_[size_++] = digits[--n];
        }
        return *this;
    }
    // As the bridge shows a duration below a second: "450ns", "45.2µs", "1.5ms".
    Line& putDuration(std::int64_t ns) {
        // A negative duration is shown as "0ns".
        std::uint64_t u = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
        if (u < 1000) {
            return put(u).put("ns");
        }
        // Milliseconds are the largest unit, so two seconds would read "2000ms".
        std::uint64_t unit = u < 1000000 ? 1000 : 1000000;
        put(u / unit);
        std::uint64_t fraction = u % unit;
        if (fraction != 0) {
            char digits[8];
            std::size_t n = unit == 1000 ? 3 : 6;
            // Filled from the right to a fixed width, which keeps leading zeros: 1005000 ns leaves
            // the fraction 5000, written "005000", cut to "005" and shown as "1.005ms". The cut
            // below stops at a digit because the fraction is not zero here.
            for (std::size_t i = n; i > 0; --i) {
                digits[i - 1] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            while (digits[n - 1] == '0') {
                --n;
            }
            text_[size_++] = '.';
            std::memcpy(text_ + size_, digits, n);
            size_ += n;
        }
        return put(unit == 1000 ? "\u00b5s" : "ms");
    }
    void write() {
        text_[size_++] = '\n';
        (void)!::write(STDOUT_FILENO, text_, size_);
    }

  private:
    char text_[256];
    std::size_t size_ = 20;
};

// The result points into s and is overwritten when the second changes; Line copies it at once.
// Within one second, neither localtime_r nor strftime runs again.
const char* stampNow(State& s) {
    std::time_t t = std::time(nullptr);
    if (t != s.stampSecond) {
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(s.stamp, sizeof s.stamp, "%Y-%m-%d %H:%M:%S", &local);
        s.stamp[19] = ' ';
        s.stampSecond = t;
    }
    return s.stamp;
}

// As the bridge builds it: no vtable lookup, no property getter.
int emitValue(State& s) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(s.bus, &raw, kPath, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
    // Takes ownership before r is looked at, so each later way out drops the reference; a null
    // pointer is fine here.
    Message m(raw);
    if (r >= 0) {
        r = sd_bus_message_append_basic(raw, 's', kInterface);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'e', "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append_basic(raw, 's', "Value");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'v', "ay");
    }
    if (r >= 0) {
        r = sd_bus_message_append_array(raw, 'y', s.value.data(), s.value.size());
    }
    // Closes the variant, the dictionary entry and the array, in that order, the reverse of how
    // they were opened.
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        // The list of invalidated properties, empty here, because the signal's signature needs it
        // as a third argument.
        r = sd_bus_message_append_strv(raw, nullptr);
    }
    if (r >= 0) {
        // Does not wait for the socket: what it cannot take now stays queued in the connection,
        // and the loop writes it later. The null cookie says that no reply is wanted.
        r = sd_bus_send(s.bus, raw, nullptr);
    }
    return r;
}

void powerPage(State& s, std::uint32_t device, std::uint16_t watts, std::uint8_t cadence) {
    Line(stampNow(s))
        .put("ant: ")
        .put(device)
        .put(": power: ")
        .put(watts)
        .put("W  cadence: ")
        .put(cadence)
        .put(" rpm")
        .write();

    // Taken after the first log line, so processingTime covers the arithmetic and the signal but
    // not that line's write.
    const std::int64_t at = now();
    const std::int64_t rpm = cadence == kNoCadence ? 0 : cadence;
    // This page's cadence counts for the whole time since the page before. 90 rpm over one second
    // adds 90e9, which is one and a half times kRevUnit.
    s.revs += rpm * (at - s.last);
    s.last = at;
    const std::int64_t elapsed = at - s.start;
    const std::int64_t completed = s.revs / kRevUnit;
    // Elapsed time in 1/1024 s. Whole seconds and the rest are scaled apart, because nanoseconds
    // times 1024 would overflow 64 bits after about 104 days. 2.5 s gives 2048 + 512 = 2560.
    std::int64_t ticks = elapsed / kSecond * 1024 + elapsed % kSecond * 1024 / kSecond;
    if (rpm > 0) {
        // Goes back to the moment the last whole revolution ended: the unfinished part divided by
        // the cadence is the time since then. With 90 rpm for the first second, 30e9 is left over,
        // which is 341 ticks, so the result is 1024 - 341 = 683, about two thirds of a second.
        ticks -= s.revs % kRevUnit * 1024 / (kSecond * rpm);
    }
    // Each 16-bit field goes low byte first. Only the low 16 bits of the two counters are sent, so
    // the revolutions wrap at 65536 and the ticks every 64 s.
    s.value = {0x20,
               0x00,
               static_cast<std::uint8_t>(watts & 0xFF),
               static_cast<std::uint8_t>(watts >> 8),
               static_cast<std::uint8_t>(completed & 0xFF),
               static_cast<std::uint8_t>((completed >> 8) & 0xFF),
               static_cast<std::uint8_t>(ticks & 0xFF),
               static_cast<std::uint8_t>((ticks >> 8) & 0xFF)};
    if (int r = emitValue(s); r < 0) {
        std::fprintf(stderr, "floor: emit: %s\n", std::strerror(-r));
    }

    Line(stampNow(s))
        .put("bt: watts: ")
        .put(watts)
        .put("  rpm: ")
        .put(static_cast<std::uint64_t>(rpm))
        .put("  completedRevs: ")
        .put(static_cast<std::uint64_t>(completed))
        .put("  lastRevTime: ")
        .put(static_cast<std::uint64_t>(ticks > 0 ? ticks : 0))
        .put(" processingTime: ")
        .putDuration(now() - at)
        .write();
}

// One whole frame: acknowledgements and other messages are passed over.
void message(State& s, const std::uint8_t* f, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum ^= f[i];
    }
    // The order matters: f[4], f[12] and f[15] are read only once n is known to reach them.
    // bytesIn() passes at least 4 bytes, so f[2] is always there.
    if (sum != 0 || f[2] != kBroadcast || n < kExtendedBroadcast || (f[12] & 0x80) == 0 ||
        (f[15] & 0x7F) != kPowerDevice || (f[4] & 0x7F) != kPowerPage) {
        return;
    }
    // The low 16 bits come from f[13] and f[14], and the upper half of f[16] extends them to 20
    // bits. Bytes 0x39 and 0x30 with f[16] = 0x15 give 0x13039, or 77881.
    const std::uint32_t device =
        static_cast<std::uint32_t>(f[13] | f[14] << 8 | (f[16] >> 4) << 16);
    powerPage(s, device, static_cast<std::uint16_t>(f[10] | f[11] << 8), f[7]);
}

// Cuts the byte stream into frames, which need not line up with transfers. A frame begun earlier
// is completed in carry; the others are read in place, and an unfinished tail is carried over to
// the next call.
void bytesIn(State& s, const std::uint8_t* p, std::size_t n) {
    while (s.carried > 0 && n > 0) {
        // With only the sync byte carried, the length is unknown, so the first goal is 2 bytes;
        // the next turn then asks for the whole frame. After A4 alone, the input 01 66 01 C2 is
        // taken as 1 byte and then 3.
        const std::size_t whole = s.carried < 2 ? 2 : s.carry[1] + 4u;
        const std::size_t k = std::min(whole - s.carried, n);
        std::memcpy(s.carry.data() + s.carried, p, k);
        s.carried += k;
        p += k;
        n -= k;
        if (s.carried >= 2 && s.carried == s.carry[1] + 4u) {
            message(s, s.carry.data(), s.carried);
            s.carried = 0;
        }
    }
    while (n > 0) {
        // Bytes outside a frame are dropped one at a time until a sync byte turns up.
        if (p[0] != kSync) {
            ++p;
            --n;
            continue;
        }
        // n < 2 is tested first because p[1] may not have arrived. What is stored is shorter than
        // one frame, so it fits, and carry is empty whenever this loop has bytes left.
        if (n < 2 || n < p[1] + 4u) {
            std::memcpy(s.carry.data(), p, n);
            s.carried = n;
            return;
        }
        const std::size_t whole = p[1] + 4u;
        message(s, p, whole);
        p += whole;
        n -= whole;
    }
}

void LIBUSB_CALL onRead(libusb_transfer* t) {
    auto& s = *static_cast<State*>(t->user_data);
    // Cleared on every outcome, since main() waits for this flag before it frees the transfer.
    s.reading = false;
    if (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_TIMED_OUT) {
        if (t->status != LIBUSB_TRANSFER_CANCELLED) {
            std::fprintf(stderr, "floor: read: transfer status %d\n", t->status);
            sd_event_exit(s.event, 2);
        }
        return;
    }
    // The next read is with the stick before this one's bytes are looked at.
    std::uint8_t* got = t->buffer;
    // Read before the transfer is submitted again, because from then on its fields belong to
    // libusb.
    const auto n = static_cast<std::size_t>(t->actual_length);
    // A read that completes just before its cancellation ends here, and its bytes are not decoded.
    if (s.stopping) {
        return;
    }
    t->buffer = s.buffers[s.next].data();
    // Flips between 0 and 1. The buffer in got is offered again only at the next completion, which
    // cannot run before this callback returns.
    s.next ^= 1;
    if (int r = libusb_submit_transfer(t); r < 0) {
        std::fprintf(stderr, "floor: read: %s\n", libusb_error_name(r));
        sd_event_exit(s.event, 2);
    } else {
        s.reading = true;
    }
    bytesIn(s, got, n);
}

// "ready" means that the stick took the bytes of the set-up write; its acknowledgements arrive
// through onRead() and are not waited for.
void LIBUSB_CALL onSetUp(libusb_transfer* t) {
    auto& s = *static_cast<State*>(t->user_data);
    s.settingUp = false;
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        std::fprintf(stderr, "floor: set-up: transfer status %d\n", t->status);
        sd_event_exit(s.event, 2);
        return;
    }
    static const char ready[] = "ready\n";
    (void)!::write(STDOUT_FILENO, ready, sizeof ready - 1);
}

int onUsb(sd_event_source*, int, std::uint32_t, void* data) {
    auto& s = *static_cast<State*>(data);
    timeval zero{};
    // The zero timeout keeps libusb from blocking the loop. One call serves all ready descriptors,
    // whichever of them woke it, and onRead(), onSetUp() and the notifiers run inside it.
    int r = libusb_handle_events_timeout_completed(s.usb, &zero, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "floor: usb: %s\n", libusb_error_name(r));
        return sd_event_exit(s.event, 2);
    }
    return 0;
}

void LIBUSB_CALL onPollfdAdded(int fd, short events, void* data) {
    auto& s = *static_cast<State*>(data);
    sd_event_source* raw = nullptr;
    // poll's and epoll's bits for in and out are the same.
    int r = sd_event_add_io(s.event, &raw, fd, static_cast<std::uint32_t>(events), onUsb, &s);
    if (r < 0) {
        std::fprintf(stderr, "floor: watch fd %d: %s\n", fd, std::strerror(-r));
        sd_event_exit(s.event, 2);
        return;
    }
    s.watches.push_back({fd, Source(raw)});
}

void LIBUSB_CALL onPollfdRemoved(int fd, void* data) {
    auto& s = *static_cast<State*>(data);
    std::erase_if(s.watches, [fd](const Watch& w) { return w.fd == fd; });
}

int fail(const char* what, int r) {
    std::fprintf(stderr, "floor: %s: %s\n", what, r < 0 ? std::strerror(-r) : "failed");
    return 1;
}

int failUsb(const char* what, int r) {
    std::fprintf(stderr, "floor: %s: %s\n", what, libusb_error_name(r));
    return 1;
}

// Gives the first matching stick that can be opened, or an empty handle. After a failed open the
// search goes on with the next device.
Handle openStick(libusb_context* usb) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(usb, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n && !handle; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVendor &&
            d.idProduct == kProduct && libusb_open(list[i], &handle) != 0) {
            handle = nullptr;
        }
    }
    if (n >= 0) {
        // The 1 also drops the list's reference to each device; an open handle keeps its own.
        libusb_free_device_list(list, 1);
    }
    return Handle(handle);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY(
        "Value", "ay",
        [](sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
           sd_bus_error*) {
            // The State given to sd_bus_add_object_vtable. A reader of the property gets the same
            // 8 bytes that the last signal carried.
            auto* s = static_cast<State*>(data);
            return sd_bus_message_append_array(reply, 'y', s->value.data(), s->value.size());
        },
        0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: floor\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::tzset();
    // Declared first and so destroyed last: the bus and libusb keep its address, and on an early
    // return closing the stick may still call onPollfdRemoved().
    auto state = std::make_unique<State>();
    State& s = *state;
    s.value = {0x20, 0, 0, 0, 0, 0, 0, 0};

    sd_event* rawEvent = nullptr;
    // A loop of its own: the default one asks for the thread ID on every turn.
    int r = sd_event_new(&rawEvent);
    if (r < 0) {
        return fail("event loop", r);
    }
    Event event(rawEvent);
    s.event = rawEvent;
    sd_bus* rawBus = nullptr;
    if (r = sd_bus_open_system(&rawBus); r < 0) {
        return fail("bus", r);
    }
    Bus bus(rawBus);
    s.bus = rawBus;
    if (r = sd_bus_add_object_vtable(s.bus, nullptr, kPath, kInterface, kVtable, &s); r < 0) {
        return fail("export", r);
    }
    if (r = sd_bus_attach_event(s.bus, s.event, SD_EVENT_PRIORITY_NORMAL); r < 0) {
        return fail("bus on the loop", r);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // sd_event_add_signal refuses a signal that is not blocked. Threads started later inherit the
    // mask, so the signals stay with the loop.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    for (int sig : {SIGTERM, SIGINT}) {
        // Without a handler, the signal ends the loop with the user data as its exit code, here 0.
        if (r = sd_event_add_signal(s.event, nullptr, sig, nullptr, nullptr); r < 0) {
            return fail("signal", r);
        }
    }

    libusb_context* rawUsb = nullptr;
    if (r = libusb_init(&rawUsb); r < 0) {
        return failUsb("libusb_init", r);
    }
    Context usb(rawUsb);
    s.usb = rawUsb;
    // onUsb() runs only when a descriptor is ready, so a transfer's timeout, such as the 2 s of
    // the set-up, must wake one too.
    if (!libusb_pollfds_handle_timeouts(s.usb)) {
        std::fprintf(stderr, "floor: this libusb keeps timeouts outside its descriptors\n");
        return 1;
    }
    Handle stick = openStick(s.usb);
    if (!stick) {
        std::fprintf(stderr, "floor: device not found\n");
        return 1;
    }
    if (r = libusb_claim_interface(stick.get(), 0); r < 0) {
        return failUsb("claim interface", r);
    }
    // Asked for once the stick is open, since an open device brings a descriptor of its own. Those
    // that exist already are added by hand; the notifiers report only later changes.
    const libusb_pollfd** fds = libusb_get_pollfds(s.usb);
    if (!fds) {
        std::fprintf(stderr, "floor: no descriptors from libusb\n");
        return 1;
    }
    for (const libusb_pollfd** p = fds; *p; ++p) {
        onPollfdAdded((*p)->fd, (*p)->events, &s);
    }
    libusb_free_pollfds(fds);
    libusb_set_pollfd_notifiers(s.usb, onPollfdAdded, onPollfdRemoved, &s);

    Transfer read(libusb_alloc_transfer(0));
    Transfer setUp(libusb_alloc_transfer(0));
    if (!read || !setUp) {
        std::fprintf(stderr, "floor: no memory for transfers\n");
        return 1;
    }
    // Timeout 0 lets the read wait until bytes come. It starts with buffer 0, hence next = 1, and
    // is submitted before the set-up so that the acknowledgements find a read waiting.
    libusb_fill_bulk_transfer(read.get(), stick.get(), kIn, s.buffers[0].data(), kReadSize, onRead,
                              &s, 0);
    s.next = 1;
    if (r = libusb_submit_transfer(read.get()); r < 0) {
        return failUsb("read", r);
    }
    s.reading = true;

    // The set-up of scan mode in one write; the acknowledgements are read and passed over.
    std::array<std::uint8_t, 64> setUpBytes{};
    std::uint8_t* at = setUpBytes.data();
    // at moves on by each frame's size, so the frames lie end to end. The six take 37 bytes plus
    // the network key and must fit the 64.
    at += frame(at, 0x46, {0x00}, kNetworkKey, sizeof kNetworkKey);
    at += frame(at, 0x42, {0x00, 0x40, 0x00});  // channel 0, receive only
    at += frame(at, 0x51, {0x00, 0x00, 0x00, 0x00, 0x00});
    at += frame(at, 0x45, {0x00, 57});  // 2457 MHz
    at += frame(at, 0x66, {0x01});      // extended messages
    at += frame(at, 0x5B, {0x00});      // open rx scan mode
    libusb_fill_bulk_transfer(setUp.get(), stick.get(), kOut, setUpBytes.data(),
                              static_cast<int>(at - setUpBytes.data()), onSetUp, &s, 2000);
    if (r = libusb_submit_transfer(setUp.get()); r < 0) {
        return failUsb("set-up", r);
    }
    // Set after the submission without a race: onSetUp() runs only when libusb's events are
    // handled, first inside the loop below.
    s.settingUp = true;
    s.start = s.last = now();

    r = sd_event_loop(s.event);
    s.stopping = true;
    // No transfer is freed while libusb holds it: both are cancelled and waited for, 2 s at most.
    if (s.reading && libusb_cancel_transfer(read.get()) != 0) {
        // No callback is expected after a refused cancel, so the flag is cleared here; otherwise
        // the wait below would run its full length.
        s.reading = false;
    }
    if (s.settingUp && libusb_cancel_transfer(setUp.get()) != 0) {
        s.settingUp = false;
    }
    // 20 turns of at most 100 ms each. The callbacks clear the flags while libusb handles its
    // events, which ends the wait early.
    timeval wait{0, 100000};
    for (int i = 0; i < 20 && (s.reading || s.settingUp); ++i) {
        libusb_handle_events_timeout_completed(s.usb, &wait, nullptr);
    }
    if (s.reading || s.settingUp) {
        (void)read.release();  // left to the process's end rather than freed under libusb
        (void)setUp.release();
    }
    // Closing the stick and libusb no longer calls back into s, and the sources are dropped while
    // the loop and the descriptors still exist.
    libusb_set_pollfd_notifiers(s.usb, nullptr, nullptr, nullptr);
    s.watches.clear();
    libusb_release_interface(stick.get(), 0);
    // The loop's exit code is passed on: 0 after a signal, 2 when a callback gave up; an error of
    // the loop itself becomes 1.
    return r < 0 ? 1 : r;
}

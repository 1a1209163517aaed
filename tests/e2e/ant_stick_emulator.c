// Emulated USB ANT stick for the end-to-end guest, served through gadgetfs
// on dummy_hcd: device 0fcf:1008, vendor-specific interface 0 with bulk OUT
// 0x01 and bulk IN 0x81. It speaks the ANT serial protocol the way a stick
// does: it answers a reset with the start-up message, acknowledges each
// configuration message with a channel response, and once scan mode is open
// plays a script of bike power broadcasts (extended 18-byte form, data page
// 0x10) at about 4 Hz, beside a heart-rate strap's pages on a clock of their own.
//
// Every frame is built here from the protocol's byte layout, on purpose
// without any of the program's own code, so that one framing fault cannot
// hide on both sides.
//
// Usage: ant-stick-emulator --script FILE --log FILE [--dir DIR]
//                           [--vid HEX] [--pid HEX]
// The log gets one line per event, each starting with the CLOCK_MONOTONIC
// time in seconds, so that a test can match frames with what a BLE central
// receives and measure the latency. Script commands, one per line:
//   period MS                        time between ticks (default 250)
//   sensor NAME NUMBER [ttype T] [type T] [page P] [offset W]
//                                    a sensor on air; NUMBER is the 20-bit
//                                    device number (bits 16-19 travel in the
//                                    upper nibble of the transmission type)
//   strap NAME NUMBER [ttype T]      an ANT+ heart-rate strap (device type 120)
//                                    on air from the first ride on (after the
//                                    waitfile, if any) until the script ends:
//                                    page 4 (with the previous beat's time),
//                                    every fourth page 0, the toggle bit
//                                    changing every four pages, one every
//                                    8070/32768 s (4.06 Hz) on its own clock
//   beats TICKS...                   the strap's beat intervals in 1/1024 s,
//                                    played in turn and then again; the first
//                                    beat comes one interval after the strap
//                                    starts, and the rate it computes is
//                                    61440/TICKS of its last beat, rounded
//   miss BEAT...                     the pages that show beat BEAT as the last
//                                    one (counted from 1) are lost on the way
//   answer reset ok|stray|badsum|leftover|none
//   answer N ok|errorcode|broadcast|broadcastfirst|startup|badsum|none
//                                    (N = 1..6, the Nth configuration
//                                    message; broadcast: a page in place of
//                                    the acknowledgement, broadcastfirst: a
//                                    page of every sensor before it, as when
//                                    sensors are on air, startup: the
//                                    start-up message in its place)
//   waitfile PATH                    hold until PATH exists
//   ride FRAMES POWER CADENCE [STEP] FRAMES ticks; at each tick every sensor
//                                    sends one page, power POWER + i*STEP +
//                                    the sensor's offset
//   stray HEX...                     write these raw bytes
//   badsum                           the next frame carries a wrong checksum
//   pause MS                         no frames for MS milliseconds
//   mute NAME                        that sensor sends nothing from here on
//   unplug                           tear the gadget down (the host sees the
//                                    device disconnect) and exit
// The script runs once scan mode is open; a reset closes the channel and
// holds it until scan mode is open again. Afterwards the stick stays
// attached and quiet until it is killed; SIGTERM unplugs it as "unplug" does.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "little-endian hosts only"
#endif

// Emulates the stick with three threads that meet at the gadgetfs endpoints. The main thread loads
// the script, registers the descriptors through ep0 and then serves control requests; the first
// successful SET_CONFIGURATION starts a second thread that opens the bulk endpoints, starts the
// script thread and goes on as the OUT reader. The reader cuts host bytes into messages, answers
// them and sets scan_open, which the script thread waits for before it plays its steps. Answers
// and script frames share the IN endpoint through send_in. The script tables are filled before any
// thread exists, so they need no lock. Unplugging runs through a pipe back to the main thread,
// which alone closes ep0.
#define SYNC 0xA4
#define ID_RESET 0x4A
#define ID_STARTUP 0x6F
#define ID_CHANNEL_EVENT 0x40
#define ID_BROADCAST 0x4E
#define ID_OPEN_SCAN 0x5B
#define RESPONSE_NO_ERROR 0x00
#define RESPONSE_INVALID_MESSAGE 0x28

// These indexes go into the descriptors and select entries of strings[]. Entry 0 stays NULL
// because handle_setup answers index 0 with the language list instead.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIAL, STR_INTERFACE };
static const char* strings[5] = {NULL, "Test Rig", "ANT stick emulator", "123", "ANT Interface"};
static const char* gadget_dir = "/dev/gadget";

// The full-speed and high-speed pairs differ only in packet size: USB allows bulk endpoints at
// most 64 bytes at full speed and requires 512 at high speed. gadgetfs is given both, so that
// either bus speed works.
static const struct usb_endpoint_descriptor fs_out = {.bLength = USB_DT_ENDPOINT_SIZE,
                                                      .bDescriptorType = USB_DT_ENDPOINT,
                                                      .bEndpointAddress = USB_DIR_OUT | 1,
                                                      .bmAttributes = USB_ENDPOINT_XFER_BULK,
                                                      .wMaxPacketSize = 64};
static const struct usb_endpoint_descriptor fs_in = {.bLength = USB_DT_ENDPOINT_SIZE,
                                                     .bDescriptorType = USB_DT_ENDPOINT,
                                                     .bEndpointAddress = USB_DIR_IN | 1,
                                                     .bmAttributes = USB_ENDPOINT_XFER_BULK,
                                                     .wMaxPacketSize = 64};
static const struct usb_endpoint_descriptor hs_out = {.bLength = USB_DT_ENDPOINT_SIZE,
                                                      .bDescriptorType = USB_DT_ENDPOINT,
                                                      .bEndpointAddress = USB_DIR_OUT | 1,
                                                      .bmAttributes = USB_ENDPOINT_XFER_BULK,
                                                      .wMaxPacketSize = 512};
static const struct usb_endpoint_descriptor hs_in = {.bLength = USB_DT_ENDPOINT_SIZE,
                                                     .bDescriptorType = USB_DT_ENDPOINT,
                                                     .bEndpointAddress = USB_DIR_IN | 1,
                                                     .bmAttributes = USB_ENDPOINT_XFER_BULK,
                                                     .wMaxPacketSize = 512};

// ---------------------------------------------------------------- script --

enum Answer {
    ANS_OK,
    ANS_STRAY,
    ANS_BADSUM,
    ANS_LEFTOVER,
    ANS_NONE,
    ANS_ERRORCODE,
    ANS_BROADCAST,
    ANS_BROADCAST_FIRST,
    ANS_STARTUP
};

struct Sensor {
    char name[32];
    uint32_t number;  // 20 bits
    uint8_t ttype;    // lower nibble; the upper one comes from the number
    uint8_t type;
    uint8_t page;
    int offset;
    int muted;
    uint8_t event_count;
    uint16_t accumulated;
};

enum Op { OP_WAITFILE, OP_RIDE, OP_STRAY, OP_BADSUM, OP_PAUSE, OP_UNPLUG, OP_MUTE };

struct Step {
    enum Op op;
    long a, b, c, d;
    char text[512];
};

struct Strap {
    int on;
    char name[32];
    uint32_t number;  // 20 bits
    uint8_t ttype;
    long beats[64];  // intervals, 1/1024 s
    int n_beats;
    long missed[64];  // beat numbers whose pages are lost
    int n_missed;
};

#define MAX_SENSORS 4
#define MAX_STEPS 256
static struct Sensor sensors[MAX_SENSORS];
static int n_sensors;
static struct Step steps[MAX_STEPS];
static int n_steps;
static long period_ms = 250;
static enum Answer reset_answer = ANS_OK;
static enum Answer config_answer[7];  // index 1..6
static struct Strap strap;

// ------------------------------------------------------------------- log --

static int log_fd = -1;
// Several threads log, so each line goes out as one write under this lock and lines do not mix.
static pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Takes the time from the caller, so that send_in can stamp a line with the moment before its
// write although it logs afterwards.
__attribute__((format(printf, 2, 3))) static void log_at(double t, const char* fmt, ...) {
    char line[2048];
    int n = snprintf(line, sizeof(line), "%.6f ", t);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof(line) - (size_t)n - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored, so a cut line would put n past
    // the buffer. Clamping to 2046 leaves room for the newline that follows.
    if (n > (int)sizeof(line) - 2) {
        n = (int)sizeof(line) - 2;
    }
    line[n++] = '\n';
    pthread_mutex_lock(&log_mu);
    ssize_t rc = write(log_fd, line, (size_t)n);
    (void)rc;
    pthread_mutex_unlock(&log_mu);
}

#define LOG(...) log_at(now_s(), __VA_ARGS__)

// Stops while there is still room for a space, two digits and the terminator. A 1024-byte buffer
// holds 341 bytes of dump, more than the longest ANT frame here, 255 + 4 = 259 bytes. With n = 0
// the result is an empty string.
static void hex(char* out, size_t cap, const uint8_t* b, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n && k + 4 < cap; i++) {
        k += (size_t)snprintf(out + k, cap - k, i ? " %02X" : "%02X", b[i]);
    }
    out[k] = 0;
}

// The format must contain exactly one %s, which is why the usage text in main passes an empty
// argument. It exits with status 2 and does not return, so callers need no error path.
static void fail(const char* fmt, const char* arg) {
    fprintf(stderr, "ant-stick-emulator: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    exit(2);
}

static enum Answer parse_answer(const char* s) {
    static const struct {
        const char* name;
        enum Answer a;
    } names[] = {{"ok", ANS_OK},
                 {"stray", ANS_STRAY},
                 {"badsum", ANS_BADSUM},
                 {"leftover", ANS_LEFTOVER},
                 {"none", ANS_NONE},
                 {"errorcode", ANS_ERRORCODE},
                 {"broadcast", ANS_BROADCAST},
                 {"broadcastfirst", ANS_BROADCAST_FIRST},
                 {"startup", ANS_STARTUP}};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (!strcmp(s, names[i].name)) {
            return names[i].a;
        }
    }
    fail("unknown answer '%s'", s);
    return ANS_OK;
}

// Base 0 lets the script write hex as 0x10, but it also reads a leading zero as octal: 010 is 8.
// Empty text or trailing characters end the program.
static long num(const char* s) {
    char* end;
    long v = strtol(s, &end, 0);
    if (!*s || *end) {
        fail("not a number: '%s'", s);
    }
    return v;
}

static void load_script(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fail("cannot open script %s", path);
    }
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        char* hash = strchr(line, '#');
        if (hash) {
            *hash = 0;
        }
        char* w[64];
        int n = 0;
        for (char* tok = strtok(line, " \t\r\n"); tok && n < 64; tok = strtok(NULL, " \t\r\n")) {
            w[n++] = tok;
        }
        if (n == 0) {
            continue;
        }
        if (!strcmp(w[0], "period") && n == 2) {
            period_ms = num(w[1]);
        } else if (!strcmp(w[0], "sensor") && n >= 3 && n_sensors < MAX_SENSORS) {
            struct Sensor* s = &sensors[n_sensors++];
            memset(s, 0, sizeof(*s));
            snprintf(s->name, sizeof(s->name), "%s", w[1]);
            s->number = (uint32_t)num(w[2]) & 0xFFFFF;
            s->type = 11;
            s->page = 0x10;
            s->ttype = 0x05;
            for (int i = 3; i + 1 < n; i += 2) {
                if (!strcmp(w[i], "ttype")) {
                    s->ttype = (uint8_t)num(w[i + 1]);
                } else if (!strcmp(w[i], "type")) {
                    s->type = (uint8_t)num(w[i + 1]);
                } else if (!strcmp(w[i], "page")) {
                    s->page = (uint8_t)num(w[i + 1]);
                } else if (!strcmp(w[i], "offset")) {
                    s->offset = (int)num(w[i + 1]);
                } else {
                    fail("unknown sensor option '%s'", w[i]);
                }
            }
        } else if (!strcmp(w[0], "strap") && (n == 3 || n == 5)) {
            strap.on = 1;
            snprintf(strap.name, sizeof(strap.name), "%s", w[1]);
            strap.number = (uint32_t)num(w[2]) & 0xFFFFF;
            strap.ttype = 0x01;
            if (n == 5 && !strcmp(w[3], "ttype")) {
                strap.ttype = (uint8_t)num(w[4]);
            } else if (n == 5) {
                fail("unknown strap option '%s'", w[3]);
            }
        } else if (!strcmp(w[0], "beats") && n >= 2) {
            for (int i = 1; i < n && strap.n_beats < 64; i++) {
                strap.beats[strap.n_beats] = num(w[i]);
                if (strap.beats[strap.n_beats] <= 0) {
                    fail("a beat interval must be positive: '%s'", w[i]);
                }
                strap.n_beats++;
            }
        } else if (!strcmp(w[0], "miss") && n >= 2) {
            for (int i = 1; i < n && strap.n_missed < 64; i++) {
                strap.missed[strap.n_missed++] = num(w[i]);
            }
        } else if (!strcmp(w[0], "answer") && n == 3) {
            if (!strcmp(w[1], "reset")) {
                reset_answer = parse_answer(w[2]);
            } else {
                long k = num(w[1]);
                if (k < 1 || k > 6) {
                    fail("answer index out of 1..6: %s", w[1]);
                }
                config_answer[k] = parse_answer(w[2]);
            }
        } else if (n_steps < MAX_STEPS) {
            struct Step* st = &steps[n_steps++];
            memset(st, 0, sizeof(*st));
            if (!strcmp(w[0], "waitfile") && n == 2) {
                st->op = OP_WAITFILE;
                snprintf(st->text, sizeof(st->text), "%s", w[1]);
            } else if (!strcmp(w[0], "ride") && (n == 4 || n == 5)) {
                st->op = OP_RIDE;
                st->a = num(w[1]);
                st->b = num(w[2]);
                st->c = num(w[3]);
                st->d = n == 5 ? num(w[4]) : 0;
            } else if (!strcmp(w[0], "stray") && n >= 2) {
                st->op = OP_STRAY;
                st->a = n - 1;
                for (int i = 1; i < n; i++) {
                    st->text[i - 1] = (char)strtoul(w[i], NULL, 16);
                }
            } else if (!strcmp(w[0], "badsum") && n == 1) {
                st->op = OP_BADSUM;
            } else if (!strcmp(w[0], "pause") && n == 2) {
                st->op = OP_PAUSE;
                st->a = num(w[1]);
            } else if (!strcmp(w[0], "unplug") && n == 1) {
                st->op = OP_UNPLUG;
            } else if (!strcmp(w[0], "mute") && n == 2) {
                st->op = OP_MUTE;
                snprintf(st->text, sizeof(st->text), "%s", w[1]);
            } else {
                fail("bad script line starting with '%s'", w[0]);
            }
        } else {
            fail("script too long at '%s'", w[0]);
        }
    }
    fclose(f);
}

// ---------------------------------------------------------------- frames --

// sync, length, id, payload, XOR checksum of everything before it.
static size_t frame(uint8_t* out, uint8_t id, const uint8_t* payload, uint8_t len) {
    out[0] = SYNC;
    out[1] = len;
    out[2] = id;
    memcpy(out + 3, payload, len);
    uint8_t x = 0;
    // The XOR covers the sync byte too, so XORing a whole valid frame including its checksum gives
    // 0. The caller's buffer needs len + 4 bytes.
    for (size_t i = 0; i < (size_t)len + 3; i++) {
        x ^= out[i];
    }
    out[3 + len] = x;
    return (size_t)len + 4;
}

// Extended broadcast on channel 0: page 0x10 content, flag 0x80, channel ID.
static size_t power_page(uint8_t* out, struct Sensor* s, uint16_t power, uint8_t cadence) {
    // The counters advance before the page is built, so a sensor's first page carries count 1 and
    // its own power as the total. Two pages of 200 W leave 400 = 0x0190, sent low byte first as 90
    // 01.
    s->event_count++;
    s->accumulated = (uint16_t)(s->accumulated + power);
    // Channel number, eight bytes of page data, the flag and four bytes of channel ID make 14
    // bytes, or 18 once framed. Device number 0x12345 with transmission type 5 travels as 45 23,
    // then the type, then 0x15: the number's top nibble sits above the 5.
    uint8_t p[14] = {0,
                     s->page,
                     s->event_count,
                     0xFF,  // pedal power: not used
                     cadence,
                     (uint8_t)(s->accumulated & 0xFF),
                     (uint8_t)(s->accumulated >> 8),
                     (uint8_t)(power & 0xFF),
                     (uint8_t)(power >> 8),
                     0x80,
                     (uint8_t)(s->number & 0xFF),
                     (uint8_t)((s->number >> 8) & 0xFF),
                     s->type,
                     (uint8_t)(((s->number >> 16) << 4) | (s->ttype & 0x0F))};
    return frame(out, ID_BROADCAST, p, sizeof(p));
}

// ------------------------------------------------------------------- USB --

static int ep_in = -1, ep_out = -1;
// The OUT reader sends answers while the script thread sends pages; the lock lets one IN write
// finish before the next starts.
static pthread_mutex_t in_mu = PTHREAD_MUTEX_INITIALIZER;
// Set by the script's unplug step or by the SIGTERM handler. The script loops stop on it, and the
// OUT reader takes it as the sign that a failed read is final.
static volatile int unplugged;
// Tells the main thread whom to interrupt when unplugging. It is valid only once out_running is
// set, so io_start assigns it first.
static pthread_t out_thread;
static volatile int out_running;
// A byte written here wakes the main thread from poll, from another thread or from a signal
// handler.
static int unplug_pipe[2];

// One IN write; blocks until the host has taken the bytes.
static int send_in(const uint8_t* b, size_t n, const char* what) {
    char h[1024];
    hex(h, sizeof(h), b, n);
    // Taken before the lock, so took_ms covers waiting for another sender as well as the time
    // until the host collects the bytes.
    double t = now_s();
    pthread_mutex_lock(&in_mu);
    ssize_t w = write(ep_in, b, n);
    pthread_mutex_unlock(&in_mu);
    double done = now_s();
    // A short write counts as a failure. Failures are logged and not retried, and the callers
    // carry on with their next step.
    if (w != (ssize_t)n) {
        log_at(t, "error write IN %s: %s", what, w < 0 ? strerror(errno) : "short");
        return -1;
    }
    log_at(t, "tx %s took_ms=%.3f hex=%s", what, (done - t) * 1e3, h);
    return 0;
}

// Opens an endpoint file and enables it, returning the descriptor or -1 with the file closed
// again. The name must match the one the controller gives the endpoint.
static int open_ep(const char* name, const struct usb_endpoint_descriptor* fs,
                   const struct usb_endpoint_descriptor* hs) {
    char path[4096];
    uint8_t buf[4 + 2 * USB_DT_ENDPOINT_SIZE];
    snprintf(path, sizeof(path), "%s/%s", gadget_dir, name);
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        LOG("error open %s: %s", path, strerror(errno));
        return -1;
    }
    // gadgetfs expects one write made of a 32-bit tag of 1, the full-speed descriptor and then the
    // high-speed one: 4 + 7 + 7 = 18 bytes. Only the 7 bytes used on the wire are copied, as the C
    // struct is longer.
    uint32_t tag = 1;
    memcpy(buf, &tag, 4);
    memcpy(buf + 4, fs, USB_DT_ENDPOINT_SIZE);
    memcpy(buf + 4 + USB_DT_ENDPOINT_SIZE, hs, USB_DT_ENDPOINT_SIZE);
    if (write(fd, buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
        LOG("error enabling %s: %s", name, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- script --

static pthread_mutex_t scan_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t scan_cv = PTHREAD_COND_INITIALIZER;
// Guarded by scan_mu. The OUT reader sets it after answering the open-scan message and clears it
// on a reset.
static int scan_open;
// Touched only by the script thread: the badsum step sets it and the next send_page uses it up.
static int next_badsum;

static void sleep_until(struct timespec* at) {
    // The deadline is absolute, so an interrupted sleep can be restarted with the same value
    // without growing longer. clock_nanosleep returns the error code itself instead of setting
    // errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, NULL) == EINTR) {
    }
}

// Carries whole seconds out of tv_nsec, for a non-negative ms. From 0.9 s, adding 250 ms gives
// 1,150,000,000 ns, which becomes one more second and 150,000,000 ns.
static void add_ms(struct timespec* t, long ms) {
    t->tv_nsec += (ms % 1000) * 1000000L;
    t->tv_sec += ms / 1000 + t->tv_nsec / 1000000000L;
    t->tv_nsec %= 1000000000L;
}

static void send_page(struct Sensor* s, uint16_t power, uint8_t cadence) {
    uint8_t b[32];
    size_t n = power_page(b, s, power, cadence);
    int bad = next_badsum;
    if (bad) {
        b[n - 1] ^= 0x5A;
        next_badsum = 0;
    }
    char what[256];
    snprintf(what, sizeof(what), "frame sensor=%.31s number=%u seq=%u power=%u cadence=%u valid=%d",
             s->name, s->number, s->event_count, power, cadence, !bad);
    send_in(b, n, what);
}

// Holds the script while the channel is closed (before the set-up, after a
// reset); a wait restarts the tick clock so that no frames are made up for it.
static void wait_scan_open(struct timespec* tick) {
    pthread_mutex_lock(&scan_mu);
    // Remembered so that the tick clock is restarted only after a real wait. Otherwise the
    // deadline stays as it was and the schedule keeps its rhythm.
    int waited = !scan_open;
    // A loop, not a single test, because a condition wait may wake up without a signal, and a
    // reset may close the channel again before this thread runs.
    while (!scan_open) {
        pthread_cond_wait(&scan_cv, &scan_mu);
    }
    pthread_mutex_unlock(&scan_mu);
    if (waited) {
        clock_gettime(CLOCK_MONOTONIC, tick);
    }
}

// ----------------------------------------------------------------- strap --

static volatile int strap_stop;
static pthread_t strap_thread;
static int strap_running;

static int strap_missed(long beat) {
    for (int i = 0; i < strap.n_missed; i++) {
        if (strap.missed[i] == beat) {
            return 1;
        }
    }
    return 0;
}

// Page k goes out k x 8070/32768 s after the start; beat i lies at the sum of
// the first i intervals (1/1024 s = 32/32768 s). Times are the strap's own.
static void* strap_loop(void* unused) {
    (void)unused;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long count = 0;        // beats so far
    long long last = 0;    // when the last one was, 1/1024 s
    long long before = 0;  // the one before it
    LOG("strap start sensor=%s number=%u", strap.name, strap.number);
    for (long k = 0; !strap_stop && !unplugged; k++) {
        long long ns = (long long)k * 8070LL * 1000000000LL / 32768LL;
        struct timespec at = start;
        at.tv_sec += (time_t)(ns / 1000000000LL);
        at.tv_nsec += (long)(ns % 1000000000LL);
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec++;
            at.tv_nsec -= 1000000000L;
        }
        sleep_until(&at);
        if (strap_stop || unplugged) {
            break;
        }
        wait_scan_open(&at);
        while ((last + strap.beats[count % strap.n_beats]) * 32 <= (long long)k * 8070) {
            before = last;
            last += strap.beats[count % strap.n_beats];
            count++;
        }
        long rr = strap.beats[(count > 0 ? count - 1 : 0) % strap.n_beats];
        uint8_t rate = (uint8_t)((61440 + rr / 2) / rr);
        int page4 = k % 4 != 3;
        uint8_t p[14] = {0,
                         (uint8_t)((page4 ? 0x04 : 0x00) | ((k / 4) % 2 ? 0x80 : 0x00)),
                         0xFF,
                         page4 ? (uint8_t)(before & 0xFF) : 0xFF,
                         page4 ? (uint8_t)((before >> 8) & 0xFF) : 0xFF,
                         (uint8_t)(last & 0xFF),
                         (uint8_t)((last >> 8) & 0xFF),
                         (uint8_t)(count & 0xFF),
                         rate,
                         0x80,
                         (uint8_t)(strap.number & 0xFF),
                         (uint8_t)((strap.number >> 8) & 0xFF),
                         120,
                         (uint8_t)(((strap.number >> 16) << 4) | (strap.ttype & 0x0F))};
        char what[256];
        snprintf(what, sizeof(what),
                 "strap sensor=%s number=%u seq=%ld page=%d count=%ld time=%lld prev=%lld "
                 "rate=%u valid=1",
                 strap.name, strap.number, k, page4 ? 4 : 0, count, last % 65536,
                 page4 ? before % 65536 : -1, rate);
        if (strap_missed(count)) {
            LOG("lost %s", what);
            continue;
        }
        uint8_t b[32];
        size_t n = frame(b, ID_BROADCAST, p, sizeof(p));
        send_in(b, n, what);
    }
    LOG("strap done");
    return NULL;
}

static void start_strap(void) {
    if (strap.on && strap.n_beats > 0 && !strap_running) {
        strap_running = 1;
        pthread_create(&strap_thread, NULL, strap_loop, NULL);
    }
}

static void stop_strap(void) {
    if (strap_running) {
        strap_stop = 1;
        pthread_join(strap_thread, NULL);
        strap_running = 0;
    }
}

static void* script_loop(void* unused) {
    (void)unused;
    struct timespec tick;
    wait_scan_open(&tick);
    LOG("script start");
    clock_gettime(CLOCK_MONOTONIC, &tick);
    int waits = 0;
    for (int k = 0; k < n_steps; k++) {
        waits += steps[k].op == OP_WAITFILE;
    }
    if (!waits) {
        start_strap();
    }
    for (int k = 0; k < n_steps && !unplugged; k++) {
        struct Step* st = &steps[k];
        switch (st->op) {
            case OP_WAITFILE: {
                LOG("waitfile %s", st->text);
                struct stat sb;
                while (stat(st->text, &sb) != 0) {
                    usleep(10000);
                }
                LOG("waitfile done");
                clock_gettime(CLOCK_MONOTONIC, &tick);
                start_strap();
                break;
            }
            case OP_RIDE:
                LOG("ride frames=%ld power=%ld cadence=%ld step=%ld", st->a, st->b, st->c, st->d);
                for (long i = 0; i < st->a && !unplugged; i++) {
                    wait_scan_open(&tick);
                    for (int j = 0; j < n_sensors; j++) {
                        if (sensors[j].muted) {
                            continue;
                        }
                        long p = st->b + i * st->d + sensors[j].offset;
                        send_page(&sensors[j], (uint16_t)p, (uint8_t)st->c);
                    }
                    add_ms(&tick, period_ms);
                    sleep_until(&tick);
                }
                break;
            case OP_STRAY: {
                char what[64];
                snprintf(what, sizeof(what), "stray count=%ld", st->a);
                send_in((const uint8_t*)st->text, (size_t)st->a, what);
                break;
            }
            case OP_BADSUM:
                next_badsum = 1;
                break;
            case OP_PAUSE:
                LOG("pause ms=%ld", st->a);
                add_ms(&tick, st->a);
                sleep_until(&tick);
                break;
            case OP_MUTE: {
                int found = 0;
                for (int j = 0; j < n_sensors; j++) {
                    if (!strcmp(sensors[j].name, st->text)) {
                        sensors[j].muted = 1;
                        found = 1;
                    }
                }
                LOG("mute sensor=%s found=%d", st->text, found);
                break;
            }
            case OP_UNPLUG: {
                LOG("unplug requested");
                unplugged = 1;
                char c = 'u';
                ssize_t rc = write(unplug_pipe[1], &c, 1);
                (void)rc;
                return NULL;
            }
        }
    }
    stop_strap();
    LOG("script done");
    return NULL;
}

// ------------------------------------------------------------ OUT parser --

static int config_index;  // configuration messages seen so far

// The payload is channel 0, the id of the message being answered and the result code, which makes
// a 7-byte frame. With badsum only the checksum is spoiled.
static void send_channel_response(uint8_t id, uint8_t code, int badsum) {
    uint8_t b[8], p[3] = {0, id, code};
    size_t n = frame(b, ID_CHANNEL_EVENT, p, 3);
    if (badsum) {
        b[n - 1] ^= 0x5A;
    }
    char what[64];
    snprintf(what, sizeof(what), "ack id=%02X code=%02X valid=%d", id, code, !badsum);
    send_in(b, n, what);
}

// Uses a sensor of its own on the stack, so the counters of the script's sensors stay untouched.
static void send_leftover_broadcast(void) {
    struct Sensor s = {.name = "leftover", .number = 4242, .ttype = 5, .type = 11, .page = 0x10};
    uint8_t b[32];
    size_t n = power_page(b, &s, 123, 45);
    send_in(b, n, "leftover broadcast");
}

static void handle_message(const uint8_t* m, size_t n) {
    char h[1024];
    hex(h, sizeof(h), m, n);
    uint8_t x = 0;
    for (size_t i = 0; i + 1 < n; i++) {
        x ^= m[i];
    }
    uint8_t id = m[2];
    LOG("rx id=%02X valid=%d hex=%s", id, x == m[n - 1], h);
    if (id == ID_RESET) {
        static const uint8_t startup[] = {SYNC, 0x01, ID_STARTUP, 0x20, 0xEA};
        uint8_t b[8];
        memcpy(b, startup, sizeof(startup));
        config_index = 0;
        // A real stick closes its channels on reset: no broadcasts until
        // scan mode is opened again.
        pthread_mutex_lock(&scan_mu);
        if (scan_open) {
            LOG("channel closed by reset");
        }
        scan_open = 0;
        pthread_mutex_unlock(&scan_mu);
        switch (reset_answer) {
            case ANS_NONE:
                LOG("reset not answered");
                return;
            case ANS_STRAY:
                send_in((const uint8_t*)"\x55", 1, "stray count=1");
                break;
            case ANS_LEFTOVER:
                send_leftover_broadcast();
                send_channel_response(0x01, 0x07, 0);  // an RF event from an earlier scan
                break;
            case ANS_BADSUM:
                b[4] ^= 0x01;
                send_in(b, 5, "startup valid=0");
                return;
            default:
                break;
        }
        send_in(b, 5, "startup valid=1");
        return;
    }
    if (id == 0x46 || id == 0x42 || id == 0x51 || id == 0x45 || id == 0x66 || id == ID_OPEN_SCAN) {
        int k = ++config_index;
        enum Answer a = k <= 6 ? config_answer[k] : ANS_OK;
        switch (a) {
            case ANS_NONE:
                LOG("config %d not answered", k);
                return;
            case ANS_BROADCAST:
                if (n_sensors > 0) {
                    uint8_t b[32];
                    size_t len = power_page(b, &sensors[0], 111, 11);
                    send_in(b, len, "broadcast in place of ack");
                } else {
                    send_leftover_broadcast();
                }
                return;
            case ANS_STARTUP: {
                static const uint8_t startup[] = {SYNC, 0x01, ID_STARTUP, 0x20, 0xEA};
                send_in(startup, sizeof(startup), "startup in place of ack");
                return;
            }
            case ANS_BROADCAST_FIRST:
                for (int j = 0; j < n_sensors; j++) {
                    uint8_t b[32];
                    size_t len = power_page(b, &sensors[j], 111, 11);
                    send_in(b, len, "broadcast before ack");
                }
                send_channel_response(id, RESPONSE_NO_ERROR, 0);
                break;
            case ANS_BADSUM:
                send_channel_response(id, RESPONSE_NO_ERROR, 1);
                return;
            case ANS_ERRORCODE:
                send_channel_response(id, RESPONSE_INVALID_MESSAGE, 0);
                break;
            default:
                send_channel_response(id, RESPONSE_NO_ERROR, 0);
                break;
        }
        if (id == ID_OPEN_SCAN) {
            LOG("scan open");
            pthread_mutex_lock(&scan_mu);
            scan_open = 1;
            pthread_cond_broadcast(&scan_cv);
            pthread_mutex_unlock(&scan_mu);
        }
        return;
    }
    LOG("rx unhandled id=%02X", id);
}

static void* out_loop(void* unused) {
    (void)unused;
    // Holds bytes across reads, as one read may bring part of a message or several at once.
    static uint8_t buf[65536];
    size_t have = 0;
    for (;;) {
        uint8_t chunk[4096];
        ssize_t n = read(ep_out, chunk, sizeof(chunk));
        if (n < 0) {
            // Clearing out_running tells the main thread that no read on OUT is in progress any
            // more, which ends its signal loop and lets it close ep0.
            if (unplugged) {
                out_running = 0;
                return NULL;
            }
            // Neither of these is worth a log line: ESHUTDOWN means the endpoint is disabled for
            // now, and EINTR comes from a signal. After any error the read is tried again 10 ms
            // later.
            if (errno != ESHUTDOWN && errno != EINTR) {
                LOG("error read OUT: %s", strerror(errno));
            }
            usleep(10000);
            continue;
        }
        // What stays behind after a pass is one incomplete message, at most 258 bytes, so with a
        // chunk of up to 4096 this guard leaves ample margin.
        if (have + (size_t)n > sizeof(buf)) {
            have = 0;
        }
        memcpy(buf + have, chunk, (size_t)n);
        have += (size_t)n;
        // Frame messages out of the byte stream; anything before a sync byte
        // is reported and dropped.
        size_t pos = 0;
        while (pos < have) {
            if (buf[pos] != SYNC) {
                LOG("rx stray byte %02X", buf[pos]);
                pos++;
                continue;
            }
            // Waits for the length byte, then for the whole message, which is that length plus
            // sync, length, id and checksum. A reset A4 01 4A 00 EF has length 1 and so needs 5
            // bytes.
            if (have - pos < 2 || have - pos < (size_t)buf[pos + 1] + 4) {
                break;
            }
            size_t len = (size_t)buf[pos + 1] + 4;
            handle_message(buf + pos, len);
            pos += len;
        }
        // Moves the incomplete tail to the front, where the next read continues it.
        memmove(buf, buf + pos, have - pos);
        have -= pos;
    }
}

// Set by the main thread before it creates the I/O thread, so a repeated SET_CONFIGURATION does
// not start a second one.
static volatile int io_running;

// Runs on its own thread because endpoint reads block, while the main thread has to keep answering
// control requests.
static void* io_start(void* unused) {
    (void)unused;
    ep_out = open_ep("ep1out-bulk", &fs_out, &hs_out);
    ep_in = ep_out < 0 ? -1 : open_ep("ep1in-bulk", &fs_in, &hs_in);
    if (ep_out < 0 || ep_in < 0) {
        // The OUT endpoint may have opened before IN failed; it is closed so that the retry can
        // start from the beginning.
        if (ep_out >= 0) {
            close(ep_out);
        }
        io_running = 0;  // retried at the next SET_CONFIGURATION
        return NULL;
    }
    LOG("configured");
    out_thread = pthread_self();
    out_running = 1;
    // Started only now because the script writes to ep_in, which must be open. The current thread
    // then becomes the reader.
    pthread_t script;
    pthread_create(&script, NULL, script_loop, NULL);
    pthread_detach(script);
    return out_loop(NULL);
}

// ------------------------------------------------------------------- ep0 --

static void stall(int ep0, const struct usb_ctrlrequest* r) {
    // gadgetfs takes I/O in the wrong direction as a request to stall, hence a read for an IN
    // request and a write for an OUT request.
    ssize_t rc = (r->bRequestType & USB_DIR_IN) ? read(ep0, NULL, 0) : write(ep0, NULL, 0);
    (void)rc;
}

// Handles the control requests gadgetfs passes on; it answers device and configuration descriptor
// requests itself from what main wrote. Each request must be finished by data, a status stage or a
// stall, or the host would wait for it.
static void handle_setup(int ep0, const struct usb_ctrlrequest* r) {
    uint8_t buf[256];
    if (r->bRequest == USB_REQ_GET_DESCRIPTOR && r->bRequestType == USB_DIR_IN &&
        (r->wValue >> 8) == USB_DT_STRING) {
        unsigned idx = r->wValue & 0xff;
        size_t n = 0;
        if (idx == 0) {
            buf[0] = 4, buf[1] = USB_DT_STRING, buf[2] = 0x09, buf[3] = 0x04;  // en-US
            n = 4;
        } else if (idx < 5) {
            const char* s = strings[idx];
            // Widens ASCII to UTF-16LE after a two-byte header. The serial "123" becomes 08 03 31
            // 00 32 00 33 00, with the total length in the first byte.
            for (n = 2; *s && n + 2 <= sizeof(buf) - 2; s++, n += 2) {
                buf[n] = (uint8_t)*s, buf[n + 1] = 0;
            }
            buf[0] = (uint8_t)n, buf[1] = USB_DT_STRING;
        } else {
            stall(ep0, r);
            return;
        }
        // The host may ask for fewer bytes than the string has, and must not be sent more than it
        // asked for.
        if (n > r->wLength) {
            n = r->wLength;
        }
        ssize_t rc = write(ep0, buf, n);
        (void)rc;
        return;
    }
    if (r->bRequestType == USB_DIR_OUT && r->bRequest == USB_REQ_SET_CONFIGURATION) {
        // A configuration of 0, or a repeat while the I/O thread runs, is only acknowledged below
        // and changes nothing.
        if (r->wValue == 1 && !io_running) {
            io_running = 1;
            pthread_t io;
            pthread_create(&io, NULL, io_start, NULL);
            pthread_detach(io);
        }
        ssize_t rc = read(ep0, NULL, 0);  // status stage
        (void)rc;
        return;
    }
    // Only alternate setting 0 of interface 0 exists, so only that choice is accepted and any
    // other is stalled.
    if (r->bRequestType == USB_RECIP_INTERFACE && r->bRequest == USB_REQ_SET_INTERFACE &&
        r->wValue == 0 && r->wIndex == 0) {
        ssize_t rc = read(ep0, NULL, 0);
        (void)rc;
        return;
    }
    stall(ep0, r);
}

// Does nothing on purpose: without a handler SIGUSR1 would end the process, while with one it just
// makes the blocked read return.
static void on_signal(int sig) {
    (void)sig;
}

// SIGTERM pulls the stick out the same way the script's "unplug" does.
static void on_term(int sig) {
    (void)sig;
    // Only a flag and a write, which is allowed inside a signal handler; the teardown itself is
    // left to the main thread.
    unplugged = 1;
    char c = 't';
    ssize_t rc = write(unplug_pipe[1], &c, 1);
    (void)rc;
}

// Returns the size so that callers can add it to their running offset.
static size_t put(uint8_t* p, const void* d, size_t n) {
    memcpy(p, d, n);
    return n;
}

static size_t config_desc(uint8_t* p, const struct usb_endpoint_descriptor* out,
                          const struct usb_endpoint_descriptor* in) {
    // wTotalLength must match what is appended below: 9 + 9 + 2 * 7 = 32 bytes. bMaxPower counts
    // in units of 2 mA, so 50 means 100 mA.
    struct usb_config_descriptor c = {
        .bLength = USB_DT_CONFIG_SIZE,
        .bDescriptorType = USB_DT_CONFIG,
        .wTotalLength = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE,
        .bNumInterfaces = 1,
        .bConfigurationValue = 1,
        .bmAttributes = USB_CONFIG_ATT_ONE,
        .bMaxPower = 50};
    struct usb_interface_descriptor i = {.bLength = USB_DT_INTERFACE_SIZE,
                                         .bDescriptorType = USB_DT_INTERFACE,
                                         .bInterfaceNumber = 0,
                                         .bNumEndpoints = 2,
                                         .bInterfaceClass = USB_CLASS_VENDOR_SPEC,
                                         .iInterface = STR_INTERFACE};
    size_t n = put(p, &c, USB_DT_CONFIG_SIZE);
    n += put(p + n, &i, USB_DT_INTERFACE_SIZE);
    n += put(p + n, out, USB_DT_ENDPOINT_SIZE);
    n += put(p + n, in, USB_DT_ENDPOINT_SIZE);
    return n;
}

int main(int argc, char** argv) {
    unsigned vid = 0x0fcf, pid = 0x1008;
    const char *script = NULL, *log_path = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--dir")) {
            gadget_dir = argv[i + 1];
        } else if (!strcmp(argv[i], "--vid")) {
            vid = (unsigned)strtoul(argv[i + 1], NULL, 16);
        } else if (!strcmp(argv[i], "--pid")) {
            pid = (unsigned)strtoul(argv[i + 1], NULL, 16);
        } else if (!strcmp(argv[i], "--script")) {
            script = argv[i + 1];
        } else if (!strcmp(argv[i], "--log")) {
            log_path = argv[i + 1];
        } else {
            fail("unknown option %s", argv[i]);
        }
    }
    if (!script || !log_path) {
        fail("usage: ant-stick-emulator --script FILE --log FILE [--dir DIR]%s", "");
    }
    // Loaded before the gadget is registered, so a script error ends the program before the host
    // sees a device.
    load_script(script);
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        fail("cannot open log %s", log_path);
    }
    struct sigaction sa = {.sa_handler = on_signal};  // no SA_RESTART: reads end with EINTR
    sigaction(SIGUSR1, &sa, NULL);
    // Must come before the SIGTERM handler is installed, since that handler writes to the pipe.
    if (pipe(unplug_pipe) != 0) {
        fail("pipe: %s", strerror(errno));
    }
    struct sigaction term = {.sa_handler = on_term};
    sigaction(SIGTERM, &term, NULL);

    // ep0 is the one file named after the UDC rather than an endpoint.
    char ep0_path[4096] = "";
    DIR* d = opendir(gadget_dir);
    if (!d) {
        fail("cannot open %s", gadget_dir);
    }
    for (struct dirent* e; (e = readdir(d));) {
        if (e->d_name[0] != '.' && strncmp(e->d_name, "ep", 2) != 0) {
            snprintf(ep0_path, sizeof(ep0_path), "%s/%s", gadget_dir, e->d_name);
        }
    }
    closedir(d);
    int ep0 = open(ep0_path, O_RDWR);
    if (ep0 < 0) {
        fail("cannot open the controller file in %s", gadget_dir);
    }
    uint8_t buf[512];
    // gadgetfs wants a tag of 0, the full-speed configuration, the high-speed one and the device
    // descriptor in a single write: 4 + 32 + 32 + 18 = 86 bytes. That write makes the device
    // appear to the host.
    uint32_t tag = 0;
    size_t n = put(buf, &tag, 4);
    n += config_desc(buf + n, &fs_out, &fs_in);
    n += config_desc(buf + n, &hs_out, &hs_in);
    struct usb_device_descriptor dev = {.bLength = USB_DT_DEVICE_SIZE,
                                        .bDescriptorType = USB_DT_DEVICE,
                                        .bcdUSB = 0x0200,
                                        .bDeviceClass = USB_CLASS_VENDOR_SPEC,
                                        .bMaxPacketSize0 = 64,
                                        .idVendor = (uint16_t)vid,
                                        .idProduct = (uint16_t)pid,
                                        .bcdDevice = 0x0100,
                                        .iManufacturer = STR_MANUFACTURER,
                                        .iProduct = STR_PRODUCT,
                                        .iSerialNumber = STR_SERIAL,
                                        .bNumConfigurations = 1};
    n += put(buf + n, &dev, USB_DT_DEVICE_SIZE);
    if (write(ep0, buf, n) != (ssize_t)n) {
        fail("writing descriptors: %s", strerror(errno));
    }
    LOG("attached vid=%04x pid=%04x", vid, pid);

    for (;;) {
        struct pollfd p[2] = {{.fd = ep0, .events = POLLIN},
                              {.fd = unplug_pipe[0], .events = POLLIN}};
        // A signal such as SIGTERM makes poll fail, but its byte is already in the pipe, so the
        // next round sees it.
        if (poll(p, 2, -1) < 0) {
            continue;
        }
        if (p[1].revents) {
            // Releasing ep0 unregisters the gadget: the host sees a disconnect.
            // gadgetfs then waits for every endpoint I/O in progress, so the
            // reader blocked on OUT is interrupted first.
            for (int k = 0; out_running && k < 500; k++) {
                pthread_kill(out_thread, SIGUSR1);
                usleep(10000);
            }
            close(ep0);
            LOG("unplugged");
            // Ends the process at once, including a script thread that may still be waiting or
            // sleeping.
            _exit(0);
        }
        // One read may return several queued events; they are handled in order, counted by the
        // bytes received.
        struct usb_gadgetfs_event ev[5];
        ssize_t got = read(ep0, ev, sizeof(ev));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            LOG("error reading ep0 events: %s", strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < (size_t)got / sizeof(ev[0]); i++) {
            if (ev[i].type == GADGETFS_SETUP) {
                handle_setup(ep0, &ev[i].u.setup);
            } else if (ev[i].type == GADGETFS_DISCONNECT) {
                LOG("host disconnect event");
            }
        }
    }
}

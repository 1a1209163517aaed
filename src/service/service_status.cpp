/*
 * Tells the service manager how the bridge is doing. Calls from the stick and Bluetooth sides
 * record their state and end in changed(), which marks the status dirty and goes on to flush()
 * unless the gap timer is armed. flush() builds the text with statusText(), sends it if it is new
 * and arms the gap, whose end flushes again if something changed meanwhile. Two more timers call
 * changed() when the passing of time alone alters the text. attach() creates these three timers,
 * so it must run before ordinary status texts can go out; the watchdog pings have a timer of their
 * own.
 */
#include "service/service_status.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "log/log.h"

namespace service {

namespace {

constexpr std::uint8_t noCadence = 0xFF;

// A status line is one line of text: a control character would end it, or
// start another assignment.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
        // negative and get blanked as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return out;
}

// Whole seconds as such, else milliseconds (the tests' short waits).
std::string staleText(std::uint32_t device, std::chrono::milliseconds stale) {
    // 5000 ms reads "5 s", 1500 ms reads "1500 ms".
    if (stale.count() % 1000 == 0) {
        return common::format("trainer %u: no page for more than %lld s", device,
                              static_cast<long long>(stale.count() / 1000));
    }
    return common::format("trainer %u: no page for more than %lld ms", device,
                          static_cast<long long>(stale.count()));
}

std::string silenceText(std::chrono::milliseconds silence) {
    // 300000 ms reads "5 min"; 90000 ms is not a whole number of minutes and stays in
    // milliseconds.
    if (silence.count() % 60'000 == 0) {
        return common::format("no power sensor heard for %lld min",
                              static_cast<long long>(silence.count() / 60'000));
    }
    return common::format("no power sensor heard for %lld ms",
                          static_cast<long long>(silence.count()));
}

}  // namespace

ServiceStatus::Options ServiceStatus::fromEnvironment() {
    Options options;
    const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    options.notify = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // The 0 leaves the watchdog variables in the environment; a result above 0 means that the
    // manager expects pings from this process.
    if (options.notify && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        options.watchdog = std::chrono::microseconds(usec);
    }
    return options;
}

// The 0 keeps NOTIFY_SOCKET in the environment, without which later texts would have nowhere to
// go.
void ServiceStatus::sdNotify(const char* text) {
    (void)sd_notify(0, text);
}

// started_ reads the clock out of options_, which works because options_ is declared, and so
// initialized, before it.
ServiceStatus::ServiceStatus(Options options, Sender send)
    : options_(options), send_(std::move(send)), started_(options_.now()) {}

ServiceStatus::~ServiceStatus() = default;

common::Status ServiceStatus::attach(sd_event* loop) {
    // gap_ doubles as the mark of being attached: a second call does nothing.
    if (!enabled() || gap_) {
        return {};
    }
    // A text that cannot be made (no memory) waits for the next change.
    gap_ = std::make_unique<common::Timer>(loop, [this] {
        try {
            onGapEnd();
        } catch (...) {
        }
    });
    silence_ = std::make_unique<common::Timer>(loop, [this] {
        try {
            onSilence();
        } catch (...) {
        }
    });
    strapSilence_ = std::make_unique<common::Timer>(loop, [this] {
        try {
            onStrapSilence();
        } catch (...) {
        }
    });
    const common::Clock::time_point now = options_.now();
    armSilence(now);
    flush(false);  // the first status goes out at once
    return {};
}

// Before attach() only the mark is set; the state recorded so far shows in the first text that
// attach() sends.
void ServiceStatus::changed() {
    dirty_ = true;
    // Within a gap the change waits for its end: a page costs no system call.
    if (gap_ && !gap_->armed()) {
        flush(false);
    }
}

// Needs gap_, so callers come here only once attach() has made it.
void ServiceStatus::flush(bool ready) {
    dirty_ = false;
    // After stopping() another status would replace the reason it gave.
    if (stopped_.load()) {
        return;
    }
    std::string text = statusText(options_.now());
    // READY goes out even with an unchanged text. When nothing is sent the gap starts all the
    // same, so a stream of pages costs at most one built text per gap.
    if (ready || text != sent_) {
        const std::string message = (ready ? "READY=1\nSTATUS=" : "STATUS=") + text;
        send_(message.c_str());
        sent_ = std::move(text);
    }
    // At most one text per gap; a change meanwhile goes out at its end.
    (void)gap_->arm(options_.minGap);
}

// With nothing changed the timer stays idle, and the next change is sent at once.
void ServiceStatus::onGapEnd() {
    if (dirty_) {
        flush(false);
    }
}

// Finds the next moment at which time alone turns the text. With the default limits, a page heard
// at 100 s sets the timer for 105 s, when it goes stale; called again at 105 s, it sets 400 s,
// when the silence begins.
void ServiceStatus::armSilence(common::Clock::time_point now) {
    common::Clock::time_point deadline = (reading_ ? heard_ : started_) + options_.silence;
    if (reading_ && now < heard_ + options_.stale && heard_ + options_.stale < deadline) {
        deadline = heard_ + options_.stale;
    }
    // Once the deadline has passed nothing is armed, and the timer idles until reading() calls
    // here again. The wait is rounded up so that it does not end just short of the deadline,
    // before the text turns.
    if (now < deadline) {
        silenceAt_ = deadline;
        (void)silence_->arm(std::chrono::ceil<std::chrono::microseconds>(deadline - now));
    }
}

// Re-armed here, and by a reading that finds it idle or set later than its
// own staleness: not for every page.
void ServiceStatus::onSilence() {
    const common::Clock::time_point now = options_.now();
    // The clock decides, since pages may have come without moving the timer. With a page at 0 s
    // and another at 4 s it fires at 5 s, finds the reading 1 s old, reports nothing and is set
    // for 9 s.
    if ((reading_ && now - heard_ >= options_.stale) ||
        now - (reading_ ? heard_ : started_) >= options_.silence) {
        changed();
    }
    armSilence(now);
}

void ServiceStatus::bluetoothReady() {
    if (!enabled()) {
        return;
    }
    bluetooth_ = BluetoothState::Advertising;
    // Whichever of this and bluetoothGone() comes first sends READY; after that both just report a
    // change.
    if (!readySent_) {
        ready();
        return;
    }
    changed();
}

void ServiceStatus::bluetoothGone(std::string waitingFor) {
    if (!enabled()) {
        return;
    }
    bluetooth_ = BluetoothState::Gone;
    // Stored before ready(), whose status text already names what is waited for.
    waitingFor_ = std::move(waitingFor);
    // Started before bluetoothd: up all the same, reading the stick and
    // waiting for it, as after a loss.
    if (!readySent_) {
        ready();
        return;
    }
    changed();
}

void ServiceStatus::ready() {
    // Also lets ping() through, which sends nothing before READY.
    readySent_ = true;
    if (gap_) {
        flush(true);  // READY is never held back by the gap
    } else {
        send_("READY=1");
    }
}

void ServiceStatus::appsConnected(unsigned count) {
    if (!enabled()) {
        return;
    }
    apps_ = static_cast<int>(count);
    changed();
}

[[gnu::hot]] void ServiceStatus::reading(std::uint32_t device, std::uint16_t power,
                                         std::uint8_t cadence) {
    if (!enabled()) {
        return;
    }
    reading_ = Reading{device, power, cadence};
    heard_ = options_.now();
    // A timer due before this page goes stale is left for onSilence() to move. One set for the
    // silence is too late: after a page at 0 s went stale it stands at 300 s, so a page at 20 s
    // has to bring it forward to 25 s.
    if (silence_ &&
        (!silence_->armed() || silenceAt_ > heard_ + std::min(options_.stale, options_.silence))) {
        armSilence(heard_);
    }
    changed();
}

void ServiceStatus::followHeartRate() {
    // Sends nothing itself; the next status text made includes the strap's part.
    heartRateFollowed_ = true;
}

void ServiceStatus::heartRate(std::uint32_t strap, std::uint8_t bpm) {
    if (!enabled()) {
        return;
    }
    heartRate_ = HeartRate{strap, bpm};
    strapHeard_ = options_.now();
    if (strapSilence_ && !strapSilence_->armed()) {
        (void)strapSilence_->arm(options_.strapSilence);
    }
    changed();
}

// As the power side's: re-armed here only while pages keep coming.
void ServiceStatus::onStrapSilence() {
    const common::Clock::time_point now = options_.now();
    const auto since = now - strapHeard_;
    // With pages at 0 s and 3 s and a limit of 5 s, the timer fires at 5 s, finds 2 s gone by and
    // waits the remaining 3 s. Once the strap counts as lost the timer stays idle until
    // heartRate() arms it.
    if (since >= options_.strapSilence) {
        changed();
    } else {
        (void)strapSilence_->arm(
            std::chrono::ceil<std::chrono::microseconds>(options_.strapSilence - since));
    }
}

std::string ServiceStatus::heartRateText(common::Clock::time_point now) const {
    if (!heartRate_) {
        return "no heart-rate strap heard yet";
    }
    // Checked before the rate, so that a lost strap's last value is not shown as current.
    if (now - strapHeard_ >= options_.strapSilence) {
        const long long ms = options_.strapSilence.count();
        return ms % 1000 == 0
                   ? common::format("strap %u not heard for %lld s", heartRate_->strap, ms / 1000)
                   : common::format("strap %u not heard for %lld ms", heartRate_->strap, ms);
    }
    if (heartRate_->bpm == 0) {
        return common::format("strap %u: no heart rate", heartRate_->strap);
    }
    return common::format("strap %u: %u bpm", heartRate_->strap,
                          static_cast<unsigned>(heartRate_->bpm));
}

void ServiceStatus::stopping(std::string_view reason) {
    // The exchange lets one caller through even if several threads stop at once, and sets the flag
    // that flush() checks before the text is sent.
    if (!enabled() || stopped_.exchange(true)) {
        return;
    }
    const std::string text = "STOPPING=1\nSTATUS=stopping: " + oneLine(reason);
    send_(text.c_str());
}

std::string ServiceStatus::statusText(common::Clock::time_point now) const {
    std::string text;
    // With the default limits, a reading less than 5 s old shows its values, one from 5 s to under
    // 5 min old shows as stale, and an older one gives way to the silence text. With no reading
    // yet, the silence counts from started_.
    if (reading_ && now - heard_ >= options_.stale && now - heard_ < options_.silence) {
        text = staleText(reading_->device, options_.stale);
    } else if (reading_ && now - heard_ < options_.silence) {
        if (reading_->cadence == noCadence) {
            text = common::format("trainer %u: %u W", reading_->device,
                                  static_cast<unsigned>(reading_->power));
        } else {
            text = common::format("trainer %u: %u W, %u rpm", reading_->device,
                                  static_cast<unsigned>(reading_->power),
                                  static_cast<unsigned>(reading_->cadence));
        }
    } else if (now - (reading_ ? heard_ : started_) >= options_.silence) {
        text = silenceText(options_.silence);
    } else {
        text = "no power sensor heard yet";
    }

    if (heartRateFollowed_) {
        text += "; " + heartRateText(now);
    }
    text += "; ";
    switch (bluetooth_) {
        case BluetoothState::Starting:
            text += "starting";
            break;
        case BluetoothState::Gone:
            text += waitingFor_;
            break;
        case BluetoothState::Advertising:
            // Still -1 until appsConnected() brings a count, so "no app connected" is not claimed
            // before that.
            if (apps_ < 0) {
                text += "advertising";
            } else if (apps_ == 0) {
                text += "advertising, no app connected";
            } else if (apps_ == 1) {
                text += "1 app connected";
            } else {
                text += std::to_string(apps_) + " apps connected";
            }
            break;
    }
    return text;
}

// A 30 s watchdog gives a ping every 7.5 s; a result of 0 tells startPings() that there is nothing
// to start.
std::chrono::microseconds ServiceStatus::pingPeriod() const noexcept {
    // A quarter of the interval: one late or withheld tick alone does not
    // make the manager kill a bridge that recovers.
    return enabled() ? options_.watchdog / 4 : std::chrono::microseconds(0);
}

bool ServiceStatus::ping() {
    if (!enabled() || options_.watchdog.count() <= 0 || !readySent_) {
        return false;
    }
    send_("WATCHDOG=1");
    return true;
}

common::Status ServiceStatus::startPings(sd_event* loop) {
    if (pingPeriod().count() <= 0 || pings_) {
        return {};
    }
    // Re-armed whether or not ping() sent anything: ticks before READY stay silent, and the pings
    // begin by themselves once it is out.
    pings_ = std::make_unique<common::Timer>(loop, [this] {
        (void)ping();
        (void)pings_->arm(pingPeriod());
    });
    if (!pings_->arm(pingPeriod())) {
        return common::Error(std::string("systemd: cannot start the watchdog pings: ") +
                             std::strerror(ENOMEM));
    }
    return {};
}

[[gnu::hot]] ServiceStatus& processStatus() {
    // The language runs this initialization once even if two threads make the first call together.
    static ServiceStatus* const instance = new ServiceStatus(ServiceStatus::fromEnvironment());
    return *instance;
}

}  // namespace service

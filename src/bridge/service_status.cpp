#include "bridge/service_status.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "bridge/log.h"
#include "common/format.h"

namespace bridge {

namespace {

constexpr std::uint8_t noCadence = 0xFF;

std::int64_t sinceEpoch(ServiceStatus::Clock::time_point t) {
    // 0 means "waiting", so a mark taken at the clock's epoch counts as 1 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return ns.count() > 0 ? ns.count() : 1;
}

// A status line is one line of text: a control character would end it, or
// start another assignment.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return out;
}

std::string silenceText(std::chrono::milliseconds silence) {
    if (silence.count() % 60'000 == 0) {
        return common::format("no power sensor heard for %lld min",
                              static_cast<long long>(silence.count() / 60'000));
    }
    return common::format("no power sensor heard for %lld ms",
                          static_cast<long long>(silence.count()));
}

int onTick(sd_event_source* source, std::uint64_t, void* userdata) noexcept {
    auto* status = static_cast<ServiceStatus*>(userdata);
    try {
        status->pingIfHealthy(ServiceStatus::Clock::now());
    } catch (...) {
        // A tick that failed to log stays a tick; the next one tries again.
    }
    sd_event_source_set_time_relative(source,
                                      static_cast<std::uint64_t>(status->pingPeriod().count()));
    sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    return 0;
}

}  // namespace

ServiceStatus::Options ServiceStatus::fromEnvironment() {
    Options options;
    const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    options.notify = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    if (options.notify && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        options.watchdog = std::chrono::microseconds(usec);
    }
    return options;
}

void ServiceStatus::sdNotify(const char* text) {
    (void)sd_notify(0, text);
}

ServiceStatus::ServiceStatus(Options options, Sender send)
    : options_(options), send_(std::move(send)), started_(Clock::now()) {
    for (auto& mark : busySince_) {
        mark.store(0);
    }
    if (options_.notify) {
        // A fiber on the caller's loop (the program's), else a thread. If
        // neither can be had: no status texts; READY and the pings go out all the same.
        task_ = loop::Task::start("bridge-status", [this] { run(); });
    }
}

ServiceStatus::~ServiceStatus() {
    if (task_) {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notifyAll();
        task_.join();
    }
}

void ServiceStatus::changed(std::unique_lock<std::mutex>& lock) {
    dirty_ = true;
    // Only a thread waiting for a change needs waking; one in its gap sees
    // dirty_ at the end of it. So a page costs no system call.
    const bool wake = std::exchange(waiting_, false);
    lock.unlock();
    if (wake) {
        wake_.notifyAll();
    }
}

void ServiceStatus::bluetoothReady() {
    if (!enabled()) {
        return;
    }
    std::unique_lock lock(mu_);
    bluetooth_ = BluetoothState::Advertising;
    if (!std::exchange(readyAsked_, true)) {
        readyDue_ = true;
    }
    dirty_ = true;
    waiting_ = false;
    lock.unlock();
    wake_.notifyAll();  // READY is never held back by the gap
    if (!task_) {
        std::lock_guard sending(sendMu_);
        if (!readySent_.exchange(true)) {
            send_("READY=1");
        }
    }
}

void ServiceStatus::bluetoothGone() {
    if (!enabled()) {
        return;
    }
    std::unique_lock lock(mu_);
    bluetooth_ = BluetoothState::Gone;
    changed(lock);
}

void ServiceStatus::appsConnected(unsigned count) {
    if (!enabled()) {
        return;
    }
    std::unique_lock lock(mu_);
    apps_ = static_cast<int>(count);
    changed(lock);
}

void ServiceStatus::reading(std::uint32_t device, std::uint16_t power, std::uint8_t cadence) {
    if (!enabled()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    std::unique_lock lock(mu_);
    reading_ = Reading{device, power, cadence};
    heard_ = now;
    changed(lock);
}

void ServiceStatus::stopping(std::string_view reason) {
    if (!enabled() || stopped_.exchange(true)) {
        return;
    }
    const std::string text = "STOPPING=1\nSTATUS=stopping: " + oneLine(reason);
    send_(text.c_str());
}

std::string ServiceStatus::statusText(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    return textLocked(now);
}

std::string ServiceStatus::textLocked(Clock::time_point now) const {
    std::string text;
    if (reading_ && now - heard_ < options_.silence) {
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

    text += "; ";
    switch (bluetooth_) {
        case BluetoothState::Starting:
            text += "starting";
            break;
        case BluetoothState::Gone:
            text += "waiting for bluetoothd";
            break;
        case BluetoothState::Advertising:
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

std::optional<ServiceStatus::Clock::time_point> ServiceStatus::silenceDeadlineLocked(
    Clock::time_point now) const {
    const Clock::time_point deadline = (reading_ ? heard_ : started_) + options_.silence;
    if (now >= deadline) {
        return std::nullopt;  // already silent: nothing changes until a page comes
    }
    return deadline;
}

void ServiceStatus::run() {
    std::unique_lock lock(mu_);
    std::string sent;
    dirty_ = true;  // the first status goes out at once
    while (!stop_) {
        if (!dirty_ && !readyDue_) {
            waiting_ = true;
            auto woken = [this] { return stop_ || dirty_ || readyDue_; };
            if (auto deadline = silenceDeadlineLocked(Clock::now())) {
                (void)wake_.waitUntil(lock, *deadline, woken);
            } else {
                wake_.wait(lock, woken);
            }
            waiting_ = false;
            if (stop_) {
                break;
            }
        }
        dirty_ = false;
        const bool ready = std::exchange(readyDue_, false);
        const Clock::time_point now = Clock::now();
        std::string text = textLocked(now);
        if ((ready || text != sent) && !stopped_.load()) {
            const std::string message = (ready ? "READY=1\nSTATUS=" : "STATUS=") + text;
            lock.unlock();
            if (ready) {
                // Under sendMu_: no ping goes out before READY, and one asked
                // for once READY is seen goes out.
                std::lock_guard sending(sendMu_);
                send_(message.c_str());
                readySent_.store(true);
            } else {
                send_(message.c_str());
            }
            lock.lock();
            sent = std::move(text);
        }
        // At most one text per gap; a change meanwhile goes out at its end.
        (void)wake_.waitUntil(lock, now + options_.minGap, [this] { return stop_ || readyDue_; });
    }
}

ServiceStatus::BusyMark::BusyMark(ServiceStatus& status, Side side) noexcept
    : status_(status.enabled() && status.options_.watchdog.count() > 0 ? &status : nullptr),
      side_(side) {
    if (status_ == nullptr) {
        return;
    }
    auto& mark = status_->busySince_[static_cast<std::size_t>(side_)];
    previous_ = mark.load(std::memory_order_relaxed);
    if (previous_ == 0) {  // an outer mark keeps its older start
        mark.store(sinceEpoch(Clock::now()), std::memory_order_relaxed);
    }
}

ServiceStatus::BusyMark::~BusyMark() {
    if (status_ != nullptr && previous_ == 0) {
        status_->busySince_[static_cast<std::size_t>(side_)].store(0, std::memory_order_relaxed);
    }
}

std::chrono::microseconds ServiceStatus::pingPeriod() const noexcept {
    // A quarter of the interval: one late or withheld tick alone does not
    // make the manager kill a bridge that recovers.
    return enabled() ? options_.watchdog / 4 : std::chrono::microseconds(0);
}

bool ServiceStatus::pingIfHealthy(Clock::time_point now) {
    if (!enabled() || options_.watchdog.count() <= 0) {
        return false;
    }
    std::lock_guard sending(sendMu_);
    if (!readySent_.load()) {
        return false;
    }
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.watchdog / 2).count();
    const std::int64_t at = sinceEpoch(now);
    static constexpr const char* sideNames[sideCount] = {"ANT", "Bluetooth"};
    for (std::size_t i = 0; i < sideCount; ++i) {
        const std::int64_t since = busySince_[i].load(std::memory_order_relaxed);
        if (since != 0 && at - since > limit) {
            if (!withheld_.exchange(true)) {
                logPrintf("systemd: the %s side has been busy for %llds, no watchdog ping\n",
                          sideNames[i], static_cast<long long>((at - since) / 1'000'000'000));
            }
            return false;
        }
    }
    withheld_.store(false);
    send_("WATCHDOG=1");
    return true;
}

common::Status ServiceStatus::startPings(sd_event* loop) {
    if (pingPeriod().count() <= 0 || pingsStarted_.exchange(true)) {
        return {};
    }
    sd_event_source* source = nullptr;
    // Accuracy of a tenth of the period lets the loop batch its wake-ups.
    int r = sd_event_add_time_relative(
        loop, &source, CLOCK_MONOTONIC, static_cast<std::uint64_t>(pingPeriod().count()),
        static_cast<std::uint64_t>(pingPeriod().count() / 10), &onTick, this);
    if (r >= 0) {
        // The loop owns the timer from here and frees it when it ends.
        r = sd_event_source_set_floating(source, 1);
        sd_event_source_unref(source);
    }
    if (r < 0) {
        return common::Error("systemd: cannot start the watchdog pings: " +
                             std::generic_category().message(-r));
    }
    return {};
}

ServiceStatus& serviceStatus() {
    static ServiceStatus* const instance = new ServiceStatus(ServiceStatus::fromEnvironment());
    return *instance;
}

}  // namespace bridge

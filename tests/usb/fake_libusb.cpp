/*
 * Stands in for libusb in tests: it keeps scripted devices, transfers and descriptors in memory
 * and behaves towards its caller as the library would. A submitted transfer waits in a pending
 * list or goes to the ready queue, and its callback runs only from the event-handling call, never
 * from submit or cancel. Two real descriptors, an eventfd for finished work and an optional
 * timerfd for time limits, let a poll loop learn when to make that call. One mutex guards the
 * shared state and is released around callbacks, notifiers and held calls, so that these can enter
 * the fake again. Breaches of the calling rules are mostly recorded as they happen and reported at
 * the end by leftovers().
 */
#include "usb/fake_libusb.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/clock.h"

namespace usbtest {

namespace {

// Whether an epoll instance of this process still watches fd: such a watch,
// left when the descriptor is closed, would later drop whatever reuses the number.
bool watchedByAnEpoll(int fd) {
    // The inode is needed beside the number, as an epoll entry can outlive the descriptor it was
    // added with. A number that is not open cannot be checked and counts as not watched.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return false;
    }
    bool watched = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        char target[64] = "";
        const std::string path = "/proc/self/fd/" + name;
        // readlink adds no terminator, so the string is built from its returned length. The "."
        // and ".." entries are no links, fail here and are skipped.
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0 ||
            std::string(target, static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + name);
        for (std::string line; std::getline(info, line);) {
            // "tfd:        5 events:       19 data: ... pos:0 ino:2e05 sdev:e"
            std::istringstream fields(line);
            std::string key;
            int tfd = -1;
            if (!(fields >> key >> tfd) || key != "tfd:" || tfd != fd) {
                continue;
            }
            // The kernel prints the inode in hex, hence base 16: "ino:2e05" is read as 11781 and
            // compared with st_ino. An entry with the same number but another inode belongs to
            // another file.
            auto at = line.find("ino:");
            if (at != std::string::npos &&
                std::stoull(line.substr(at + 4), nullptr, 16) == st.st_ino) {
                watched = true;
            }
        }
    }
    ::closedir(dir);
    return watched;
}

}  // namespace

// One configuration with interface 0, alternate setting 0 and two endpoints: 0x01 for OUT and 0x81
// for IN, where the top bit gives the direction.
FakeConfig stickConfig(std::uint8_t value) {
    return FakeConfig{value, {{FakeAltSetting{0, 0, {{0x01}, {0x81}}}}}};
}

// The libusb view of a FakeConfig, alive until freeConfigDescriptor.
struct FakeLibusb::ConfigStorage {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;

    // The libusb structs hold raw pointers into the vectors beside them, so each data() is taken
    // only once its vector has stopped growing. An object built here must stay where it is, which
    // is why getConfigDescriptor keeps it behind a unique_ptr.
    explicit ConfigStorage(const FakeConfig& fake) {
        alts.resize(fake.interfaces.size());
        endpoints.resize(fake.interfaces.size());
        for (std::size_t i = 0; i < fake.interfaces.size(); ++i) {
            for (const FakeAltSetting& a : fake.interfaces[i]) {
                std::vector<libusb_endpoint_descriptor> eps;
                for (const FakeEndpoint& e : a.endpoints) {
                    libusb_endpoint_descriptor d{};
                    d.bEndpointAddress = e.address;
                    d.bmAttributes = e.attributes;
                    d.wMaxPacketSize = 64;
                    eps.push_back(d);
                }
                endpoints[i].push_back(std::move(eps));
            }
            // A second pass, because the endpoint lists of this interface must be complete before
            // descriptors point into them.
            for (std::size_t j = 0; j < fake.interfaces[i].size(); ++j) {
                libusb_interface_descriptor d{};
                d.bInterfaceNumber = fake.interfaces[i][j].interface;
                d.bAlternateSetting = fake.interfaces[i][j].alt;
                d.bNumEndpoints = static_cast<std::uint8_t>(endpoints[i][j].size());
                d.endpoint = endpoints[i][j].data();
                alts[i].push_back(d);
            }
            // alts[i] is full by now. A pointer taken inside the loop above would dangle after the
            // next reallocation.
            interfaces.push_back(
                libusb_interface{alts[i].data(), static_cast<int>(alts[i].size())});
        }
        config.bConfigurationValue = fake.value;
        config.bNumInterfaces = static_cast<std::uint8_t>(interfaces.size());
        config.interface = interfaces.data();
    }
};

FakeLibusb::FakeLibusb(std::vector<FakeDevice> devices)
    : devices_(std::move(devices)), refs_(devices_.size(), 0) {}

// Frees what the test left behind. Descriptors already given up by close or exit are -1 by then,
// so they are not closed twice.
FakeLibusb::~FakeLibusb() {
    for (libusb_transfer* t : transfers_) {
        std::free(t);
    }
    for (int fd : {eventFd_, timerFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The earliest moment at which a waiting transfer must end, or nothing if none has a limit. The
// caller holds mu_. With a 1000 ms timeout and an abandonInAfter of 10 s, a read counts with its
// timeout, the earlier of the two.
std::optional<common::Clock::time_point> FakeLibusb::nextDeadline() const {
    std::optional<common::Clock::time_point> next;
    auto consider = [&](common::Clock::time_point at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    for (libusb_transfer* t : pendingIn_) {
        if (abandonInAfter.count() > 0) {
            // at() relies on submitTransfer storing a start time for each transfer it puts in
            // pendingIn_.
            consider(pendingSince_.at(t) + abandonInAfter);
        }
        if (auto d = pendingDeadline_.find(t); d != pendingDeadline_.end()) {
            consider(d->second);
        }
    }
    for (libusb_transfer* t : waitingOut_) {
        if (auto d = pendingDeadline_.find(t); d != pendingDeadline_.end()) {
            consider(d->second);
        }
    }
    return next;
}

// Brings both descriptors in line with the state. Call it with mu_ held after a change to ready_,
// the scripted events, the waiting transfers or their deadlines; otherwise a polling loop sleeps
// through work or wakes for none.
void FakeLibusb::update() {
    const bool due = !ready_.empty() || !eventResults_.empty() || eventThrow_.has_value();
    // signalled_ mirrors whether the eventfd's counter is non-zero. Acting only on a change keeps
    // the counter at 0 or 1, so one read empties it and the non-blocking read never finds it
    // empty.
    if (eventFd_ >= 0 && due != signalled_) {
        std::uint64_t value = 1;
        ssize_t n =
            due ? ::write(eventFd_, &value, sizeof value) : ::read(eventFd_, &value, sizeof value);
        if (n != sizeof value) {
            std::abort();
        }
        signalled_ = due;
    }
    if (timerFd_ >= 0) {
        itimerspec alarm{};
        if (auto next = nextDeadline()) {
            // A zero it_value would disarm the timer, so a deadline already past becomes 1 ns and
            // fires at once. With 50 ms left the fields are 0 s and 50000000 ns; with no deadline
            // the zeroed alarm disarms it on purpose.
            auto in = std::max(std::chrono::nanoseconds(1),
                               std::chrono::nanoseconds(*next - common::Clock::now()));
            alarm.it_value.tv_sec = static_cast<time_t>(in.count() / 1000000000);
            alarm.it_value.tv_nsec = static_cast<long>(in.count() % 1000000000);
        }
        if (::timerfd_settime(timerFd_, 0, &alarm, nullptr) != 0) {
            std::abort();
        }
    }
}

void FakeLibusb::log(std::string call) {
    calls_.push_back(std::move(call));
}

// Reverses the numbering of getDeviceList, where a device pointer is its index plus one: pointer 1
// is device 0. The offset keeps the first device from looking like null.
std::size_t FakeLibusb::indexOf(libusb_device* dev) const {
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(dev) - 1);
}

std::vector<std::string> FakeLibusb::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<Submission> FakeLibusb::submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
}

// Ends a read with the given answer and queues it for its callback. The caller holds mu_ and has
// already taken t out of pendingIn_; left there, it could be completed a second time.
void FakeLibusb::complete(libusb_transfer* t, const InResponse& response) {
    pendingSince_.erase(t);
    pendingDeadline_.erase(t);
    // Bytes beyond the transfer's length are dropped: a 100-byte answer to a 64-byte read gives
    // actual_length 64.
    auto n = std::min(response.bytes.size(), static_cast<std::size_t>(t->length));
    std::copy_n(response.bytes.begin(), n, t->buffer);
    t->actual_length = static_cast<int>(n);
    t->status = response.status;
    // The halt outlasts this transfer: later reads stall too until clearHalt succeeds on 0x81.
    if (response.status == LIBUSB_TRANSFER_STALL) {
        inHalted_ = true;
    }
    ready_.push_back(t);
    update();
    cv_.notify_all();
}

void FakeLibusb::respond(InResponse response) {
    std::lock_guard lock(mu_);
    respondLocked(std::move(response));
}

// Gives the answer to the oldest waiting read, or keeps it for a later submit. Reads wait only
// while responses_ is empty and answers are kept only while pendingIn_ is empty, so the two are
// never both filled and order is kept. The caller holds mu_.
void FakeLibusb::respondLocked(InResponse response) {
    if (!pendingIn_.empty()) {
        libusb_transfer* t = pendingIn_.front();
        pendingIn_.erase(pendingIn_.begin());
        complete(t, response);
    } else {
        responses_.push_back(std::move(response));
    }
}

// Queues a status for a coming write, one per call. A write held by holdNextOut does not use one
// up.
void FakeLibusb::endNextOut(libusb_transfer_status status) {
    std::lock_guard lock(mu_);
    outStatuses_.push_back(status);
}

// Works for one write, which then ends only by its own timeout or by cancelTransfer. With a
// timeout of 0 only the cancel remains.
void FakeLibusb::holdNextOut() {
    std::lock_guard lock(mu_);
    holdOut_ = true;
}

// The function runs inside submitTransfer with mu_ held, so it must return its answers and not
// call respond() or other locking methods, which would deadlock.
void FakeLibusb::answerOut(
    std::function<std::vector<InResponse>(const std::vector<std::uint8_t>&)> answer) {
    std::lock_guard lock(mu_);
    answerOut_ = std::move(answer);
}

void FakeLibusb::failNextSubmit(int code) {
    std::lock_guard lock(mu_);
    submitErrors_.push_back(code);
}

// Each result is returned by one event call in place of real handling. The eventfd stays readable
// until the last is used, so the loop keeps coming back for them.
void FakeLibusb::scriptEventResults(std::vector<int> results) {
    std::lock_guard lock(mu_);
    eventResults_.insert(eventResults_.end(), results.begin(), results.end());
    update();
}

void FakeLibusb::throwFromNextEventCall(std::string what) {
    std::lock_guard lock(mu_);
    eventThrow_ = std::move(what);
    update();
    cv_.notify_all();
}

// The text must match the logged call exactly, such as "clear_halt 0x81", and the hold applies
// once. onHeld runs on the thread that makes the call, without the lock, so it may use the fake.
void FakeLibusb::holdCall(std::string call, std::function<void()> onHeld) {
    std::lock_guard lock(mu_);
    holdName_ = std::move(call);
    onHeld_ = std::move(onHeld);
    released_ = false;
}

void FakeLibusb::releaseHeldCall() {
    std::lock_guard lock(mu_);
    // Stays set until the next holdCall, so a release given before the held call starts to wait is
    // not lost.
    released_ = true;
    cv_.notify_all();
}

std::string FakeLibusb::callInProgress() const {
    std::lock_guard lock(mu_);
    return inProgress_;
}

// Start of a call that blocks in the real library. It must not be made from event handling or
// during another such call, nor while an epoll still watches one of the fake's descriptors; each
// breach is noted for leftovers(). The lock is held again on return, and end() must follow.
void FakeLibusb::begin(std::unique_lock<std::mutex>& lock, std::string call) {
    log(call);
    checkNotHeld(call.c_str());
    if (handling_) {
        heldFaults_.push_back(call + " during handle_events");
    }
    for (int fd : {eventFd_, timerFd_}) {
        if (fd >= 0 && watchedByAnEpoll(fd)) {
            heldFaults_.push_back("a libusb descriptor watched during " + call);
        }
    }
    // Set before the lock is released, so that checkNotHeld sees the call from other threads while
    // it is held.
    inProgress_ = call;
    if (call != holdName_) {
        return;
    }
    holdName_.clear();
    // Taken out before unlocking, so that the hook runs once and may itself arm another hold.
    auto onHeld = std::move(onHeld_);
    onHeld_ = nullptr;
    lock.unlock();
    if (onHeld) {
        onHeld();
    }
    lock.lock();
    // The limit turns a forgotten release into a reported fault and not a hung test.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; })) {
        heldFaults_.push_back(call + " held 10 s without release");
    }
}

void FakeLibusb::end() {
    inProgress_.clear();
}

// Notes a request made while a blocking call is under way. It does not stop the request: the fault
// shows up in leftovers(). The caller holds mu_.
void FakeLibusb::checkNotHeld(const char* request) {
    if (!inProgress_.empty()) {
        heldFaults_.push_back(std::string(request) + " during " + inProgress_);
    }
}

bool FakeLibusb::waitForPendingIn() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !pendingIn_.empty(); });
}

// n counts from construction, not from this call, and includes calls that returned a scripted
// result or threw. False means 10 s went by first.
bool FakeLibusb::waitForEventCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return eventCalls_ >= n; });
}

std::size_t FakeLibusb::eventCalls() const {
    std::lock_guard lock(mu_);
    return eventCalls_;
}

std::size_t FakeLibusb::allocations() const {
    std::lock_guard lock(mu_);
    return allocations_;
}

bool FakeLibusb::hasPendingIn() const {
    std::lock_guard lock(mu_);
    return !pendingIn_.empty();
}

std::thread::id FakeLibusb::handlerThread() const {
    std::lock_guard lock(mu_);
    return handlerThread_;
}

// One line for each thing not given back and each rule broken; an empty list means none was noted.
// Meant for the end of a test, as handles or transfers still in use are listed too.
std::vector<std::string> FakeLibusb::leftovers() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> left;
    // A failed init leaves initialised_ false, so no exit is expected after it.
    if (initialised_ && !exited_) {
        left.push_back("context not exited");
    }
    if (exitedWhileHandling_) {
        left.push_back("context exited while handling events");
    }
    for (std::size_t i = 0; i < refs_.size(); ++i) {
        if (refs_[i] != 0) {
            left.push_back("device " + std::to_string(i) + " holds " + std::to_string(refs_[i]) +
                           " references");
        }
    }
    if (!handles_.empty()) {
        left.push_back(std::to_string(handles_.size()) + " handles open");
    }
    if (!descriptors_.empty()) {
        left.push_back(std::to_string(descriptors_.size()) + " config descriptors not freed");
    }
    if (!transfers_.empty()) {
        left.push_back(std::to_string(transfers_.size()) + " transfers not freed");
    }
    if (abandoned_) {
        left.push_back("an IN transfer waited 10 s for an answer");
    }
    if (notifiersAtExit_) {
        left.push_back("pollfd notifiers still set at exit");
    }
    if (pollfdLists_ != 0) {
        left.push_back("pollfd list not freed");
    }
    if (watchedAtClose_) {
        left.push_back("a descriptor still watched when libusb closed it");
    }
    left.insert(left.end(), heldFaults_.begin(), heldFaults_.end());
    return left;
}

int FakeLibusb::init(libusb_context** ctx) {
    std::lock_guard lock(mu_);
    log("init");
    if (initError != 0) {
        return initError;
    }
    initialised_ = true;
    // The timer exists before notifiers can be set for this context, so a caller learns of it from
    // getPollfds and not from the added callback.
    if (handlesTimeouts != 0) {
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd_ < 0) {
            std::abort();
        }
    }
    *ctx = reinterpret_cast<libusb_context*>(&contextToken_);
    return 0;
}

void FakeLibusb::exit(libusb_context*) {
    std::unique_lock lock(mu_);
    log("exit");
    exited_ = true;
    exitedWhileHandling_ = exitedWhileHandling_ || handling_;
    notifiersAtExit_ = added_ != nullptr || removed_ != nullptr;
    // The member is cleared under the lock, so that no later update() sets a timer on a number
    // that is about to be closed.
    int fd = timerFd_;
    timerFd_ = -1;
    auto removed = removed_;
    void* data = notifierData_;
    lock.unlock();
    // As libusb does: the notice first, then the descriptor goes.
    if (fd >= 0) {
        if (removed != nullptr) {
            removed(fd, data);
        }
        closeDescriptor(fd);
    }
}

// One round of event handling: a scripted throw or result comes first and ends the call; otherwise
// it waits for ready transfers up to tv, ends the overdue ones and runs the callbacks. A zero tv
// makes it a plain poll.
int FakeLibusb::handleEventsTimeoutCompleted(libusb_context*, timeval* tv, int*) {
    std::unique_lock lock(mu_);
    checkNotHeld("handle_events");
    ++eventCalls_;
    handlerThread_ = std::this_thread::get_id();
    cv_.notify_all();
    if (exited_) {
        exitedWhileHandling_ = true;
    }
    if (eventThrow_) {
        std::string what = std::move(*eventThrow_);
        eventThrow_.reset();
        update();
        throw std::runtime_error(what);
    }
    if (!eventResults_.empty()) {
        int r = eventResults_.front();
        eventResults_.pop_front();
        update();
        return r;
    }
    // Stays true through the wait and the callbacks, both of which leave the mutex free, so that
    // begin() and exit() can tell they were called meanwhile.
    handling_ = true;
    // Stands for libusb's own wait for USB activity.
    auto period = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    cv_.wait_for(lock, period, [this] { return !ready_.empty(); });
    if (timerFd_ >= 0) {
        // Reading clears the expiry, or the timer would stay readable. If it has not fired, the
        // non-blocking read fails and that is ignored; update() below arms it anew.
        std::uint64_t expirations = 0;
        (void)!::read(timerFd_, &expirations, sizeof expirations);
    }
    const auto now = common::Clock::now();
    // erase gives the next iterator, so the transfer leaves the list before complete() queues it.
    // The transfer's own timeout is tested before the abandon limit, so one past both ends as
    // timed out.
    for (auto it = pendingIn_.begin(); it != pendingIn_.end();) {
        libusb_transfer* t = *it;
        auto deadline = pendingDeadline_.find(t);
        if (deadline != pendingDeadline_.end() && deadline->second <= now) {
            it = pendingIn_.erase(it);
            complete(t, InResponse{{}, LIBUSB_TRANSFER_TIMED_OUT});
        } else if (abandonInAfter.count() > 0 && pendingSince_[t] + abandonInAfter <= now) {
            abandoned_ = true;
            it = pendingIn_.erase(it);
            complete(t, InResponse{{}, LIBUSB_TRANSFER_ERROR});
        } else {
            ++it;
        }
    }
    // Held writes end here without complete(), which is made for reads. No bytes count as written.
    for (auto it = waitingOut_.begin(); it != waitingOut_.end();) {
        auto deadline = pendingDeadline_.find(*it);
        if (deadline != pendingDeadline_.end() && deadline->second <= now) {
            libusb_transfer* t = *it;
            it = waitingOut_.erase(it);
            pendingDeadline_.erase(t);
            t->actual_length = 0;
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
            ready_.push_back(t);
        } else {
            ++it;
        }
    }
    // Taking the whole batch lets a callback submit again without changing the list being walked;
    // what that finishes waits for the next call. It also takes the transfers out of ready_, so a
    // callback may free its own transfer.
    std::vector<libusb_transfer*> done;
    done.swap(ready_);
    update();
    lock.unlock();
    // A transfer must not be touched after its callback, which may have freed it.
    for (libusb_transfer* t : done) {
        t->callback(t);
    }
    lock.lock();
    handling_ = false;
    return 0;
}

const libusb_pollfd** FakeLibusb::getPollfds(libusb_context*) {
    std::lock_guard lock(mu_);
    std::vector<int> fds;
    for (int fd : {timerFd_, eventFd_}) {
        if (fd >= 0) {
            fds.push_back(fd);
        }
    }
    // One block, as libusb gives it: the pointers, their null end, the entries.
    const std::size_t pointers = (fds.size() + 1) * sizeof(libusb_pollfd*);
    // With two descriptors on a 64-bit platform this is 3 pointers and 2 entries, 24 + 16 = 40
    // bytes. The zeroed memory supplies the null end, and one free releases it all.
    void* block = std::calloc(1, pointers + fds.size() * sizeof(libusb_pollfd));
    auto** list = static_cast<const libusb_pollfd**>(block);
    auto* entries = reinterpret_cast<libusb_pollfd*>(static_cast<char*>(block) + pointers);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        entries[i] = libusb_pollfd{fds[i], POLLIN};
        list[i] = &entries[i];
    }
    ++pollfdLists_;
    return list;
}

void FakeLibusb::freePollfds(const libusb_pollfd** pollfds) {
    std::lock_guard lock(mu_);
    --pollfdLists_;
    std::free(static_cast<void*>(pollfds));
}

void FakeLibusb::setPollfdNotifiers(libusb_context*, libusb_pollfd_added_cb added,
                                    libusb_pollfd_removed_cb removed, void* userData) {
    std::lock_guard lock(mu_);
    log(added == nullptr && removed == nullptr ? "clear_pollfd_notifiers" : "set_pollfd_notifiers");
    added_ = added;
    removed_ = removed;
    notifierData_ = userData;
}

// Non-zero tells the caller that the timerfd among the poll descriptors covers time limits; with 0
// it must ask getNextTimeout and keep a timer itself.
int FakeLibusb::pollfdsHandleTimeouts(libusb_context*) {
    std::lock_guard lock(mu_);
    return handlesTimeouts;
}

// Returns 0 and leaves tv alone when nothing has a limit, else 1 and the time left. 1500000
// microseconds become 1 s and 500000 us; an overdue deadline gives zero, meaning handle events
// now.
int FakeLibusb::getNextTimeout(libusb_context*, timeval* tv) {
    std::lock_guard lock(mu_);
    auto next = nextDeadline();
    if (!next) {
        return 0;
    }
    auto in = std::max(
        std::chrono::microseconds(0),
        std::chrono::duration_cast<std::chrono::microseconds>(*next - common::Clock::now()));
    tv->tv_sec = static_cast<time_t>(in.count() / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(in.count() % 1000000);
    return 1;
}

ssize_t FakeLibusb::getDeviceList(libusb_context*, libusb_device*** list) {
    std::lock_guard lock(mu_);
    log("get_device_list");
    if (deviceListError != 0) {
        return deviceListError;
    }
    // The extra zeroed slot is the list's null end. Each entry takes a reference that leftovers()
    // expects to see dropped again.
    auto* devices =
        static_cast<libusb_device**>(std::calloc(devices_.size() + 1, sizeof(libusb_device*)));
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        devices[i] = reinterpret_cast<libusb_device*>(i + 1);  // NOLINT(performance-no-int-to-ptr)
        ++refs_[i];
    }
    *list = devices;
    return static_cast<ssize_t>(devices_.size());
}

void FakeLibusb::freeDeviceList(libusb_device** list, int unrefDevices) {
    std::lock_guard lock(mu_);
    log("free_device_list " + std::to_string(unrefDevices));
    std::free(list);
}

void FakeLibusb::unrefDevice(libusb_device* dev) {
    std::lock_guard lock(mu_);
    log("unref " + std::to_string(indexOf(dev)));
    --refs_[indexOf(dev)];
}

int FakeLibusb::getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    std::lock_guard lock(mu_);
    const FakeDevice& d = devices_[indexOf(dev)];
    if (d.descriptorError != 0) {
        return d.descriptorError;
    }
    *desc = libusb_device_descriptor{};
    desc->idVendor = d.vendor;
    desc->idProduct = d.product;
    desc->bNumConfigurations = static_cast<std::uint8_t>(d.configs.size());
    return 0;
}

std::uint8_t FakeLibusb::getBusNumber(libusb_device* dev) {
    std::lock_guard lock(mu_);
    return devices_[indexOf(dev)].bus;
}

std::uint8_t FakeLibusb::getDeviceAddress(libusb_device* dev) {
    std::lock_guard lock(mu_);
    return devices_[indexOf(dev)].address;
}

int FakeLibusb::getConfigDescriptor(libusb_device* dev, std::uint8_t index,
                                    libusb_config_descriptor** config) {
    std::lock_guard lock(mu_);
    const FakeDevice& d = devices_[indexOf(dev)];
    if (d.configDescriptorError != 0) {
        return d.configDescriptorError;
    }
    // at() throws for an index the device does not have. The descriptor's address is the key by
    // which freeConfigDescriptor finds the storage again.
    auto storage = std::make_unique<ConfigStorage>(d.configs.at(index));
    *config = &storage->config;
    descriptors_.emplace(*config, std::move(storage));
    return 0;
}

void FakeLibusb::freeConfigDescriptor(libusb_config_descriptor* config) {
    std::lock_guard lock(mu_);
    descriptors_.erase(config);
}

// An open handle holds a reference to its device until close; a failed open takes neither. Only
// the first handle creates the eventfd, which later ones share.
int FakeLibusb::open(libusb_device* dev, libusb_device_handle** handle) {
    std::unique_lock lock(mu_);
    std::size_t i = indexOf(dev);
    log("open " + std::to_string(i));
    if (devices_[i].openError != 0) {
        return devices_[i].openError;
    }
    auto h = std::make_unique<Handle>();
    h->device = i;
    *handle = reinterpret_cast<libusb_device_handle*>(h.get());
    handles_.emplace(*handle, std::move(h));
    ++refs_[i];
    if (eventFd_ >= 0) {
        return 0;
    }
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd_ < 0) {
        std::abort();
    }
    // A new eventfd counts zero, so the mirror is reset first; update() then signals at once if
    // events were scripted before the open.
    signalled_ = false;
    update();
    const int fd = eventFd_;
    auto added = added_;
    void* data = notifierData_;
    lock.unlock();
    // Outside the lock, as libusb does: the notified side may wait for its loop.
    if (added != nullptr) {
        added(fd, POLLIN, data);
    }
    return 0;
}

// The handle must come from open and not be closed yet. The eventfd goes with the last handle.
void FakeLibusb::close(libusb_device_handle* handle) {
    std::unique_lock lock(mu_);
    auto it = handles_.find(handle);
    log("close " + std::to_string(it->second->device));
    checkNotHeld("close");
    --refs_[it->second->device];
    handles_.erase(it);
    if (!handles_.empty() || eventFd_ < 0) {
        return;
    }
    // Copied and cleared before unlocking, so that nothing signals the old number while the
    // removed callback runs.
    const int fd = eventFd_;
    eventFd_ = -1;
    signalled_ = false;
    auto removed = removed_;
    void* data = notifierData_;
    lock.unlock();
    if (removed != nullptr) {
        removed(fd, data);
    }
    closeDescriptor(fd);
}

// Call without mu_, which is taken below. The watch is looked up first, because a closed
// descriptor can no longer be checked.
void FakeLibusb::closeDescriptor(int fd) {
    const bool watched = watchedByAnEpoll(fd);
    ::close(fd);
    std::lock_guard lock(mu_);
    watchedAtClose_ = watchedAtClose_ || watched;
}

int FakeLibusb::getConfiguration(libusb_device_handle* handle, int* config) {
    std::lock_guard lock(mu_);
    log("get_configuration");
    Handle& h = *handles_.at(handle);
    const FakeDevice& d = devices_[h.device];
    // Lets a test change the answer between queries on one handle. With activeConfig 1 and
    // activeConfigAgain 2, the first query gives 1 and later ones 2; a negative activeConfigAgain
    // keeps activeConfig.
    bool again = h.configurationQueries++ > 0;
    int error = again ? d.getConfigurationAgainError : d.getConfigurationError;
    if (error != 0) {
        return error;
    }
    *config = again && d.activeConfigAgain >= 0 ? d.activeConfigAgain : d.activeConfig;
    return 0;
}

int FakeLibusb::setConfiguration(libusb_device_handle* handle, int config) {
    std::unique_lock lock(mu_);
    // Any hold takes place inside begin(), and the configured result is read only after it.
    begin(lock, "set_configuration " + std::to_string(config));
    end();
    return devices_[handles_.at(handle)->device].setConfigurationError;
}

int FakeLibusb::claimInterface(libusb_device_handle* handle, int interface) {
    std::lock_guard lock(mu_);
    log("claim_interface " + std::to_string(interface));
    return devices_[handles_.at(handle)->device].claimError;
}

int FakeLibusb::releaseInterface(libusb_device_handle*, int interface) {
    std::lock_guard lock(mu_);
    log("release_interface " + std::to_string(interface));
    checkNotHeld("release_interface");
    return 0;
}

int FakeLibusb::setInterfaceAltSetting(libusb_device_handle* handle, int interface, int alt) {
    std::unique_lock lock(mu_);
    begin(lock,
          "set_interface_alt_setting " + std::to_string(interface) + " " + std::to_string(alt));
    end();
    return devices_[handles_.at(handle)->device].setAltError;
}

int FakeLibusb::clearHalt(libusb_device_handle*, unsigned char endpoint) {
    std::unique_lock lock(mu_);
    char text[32];
    (void)std::snprintf(text, sizeof text, "clear_halt 0x%02x", endpoint);
    begin(lock, text);
    end();
    // On a scripted failure the halt stays, so the next read stalls again.
    if (clearHaltError != 0) {
        return clearHaltError;
    }
    if (endpoint == 0x81) {
        inHalted_ = false;
    }
    return 0;
}

libusb_transfer* FakeLibusb::allocTransfer(int isoPackets) {
    std::lock_guard lock(mu_);
    if (allocFailures > 0) {
        --allocFailures;
        return nullptr;
    }
    // The iso packet descriptors follow the struct in the same block, so their room is added to
    // the allocation.
    auto* t = static_cast<libusb_transfer*>(
        std::calloc(1, sizeof(libusb_transfer) + static_cast<std::size_t>(isoPackets) *
                                                     sizeof(libusb_iso_packet_descriptor)));
    transfers_.insert(t);
    ++allocations_;
    return t;
}

void FakeLibusb::freeTransfer(libusb_transfer* transfer) {
    std::lock_guard lock(mu_);
    if (std::find(pendingIn_.begin(), pendingIn_.end(), transfer) != pendingIn_.end() ||
        std::find(waitingOut_.begin(), waitingOut_.end(), transfer) != waitingOut_.end() ||
        std::find(ready_.begin(), ready_.end(), transfer) != ready_.end()) {
        std::abort();  // freed while libusb still owns it
    }
    transfers_.erase(transfer);
    pendingSince_.erase(transfer);
    pendingDeadline_.erase(transfer);
    std::free(transfer);
}

// Finishes or parks a transfer, but leaves its callback to the next event call even when the
// outcome is known at once. A scripted error comes first and leaves no entry in submissions().
int FakeLibusb::submitTransfer(libusb_transfer* t) {
    std::lock_guard lock(mu_);
    checkNotHeld("submit");
    if (!submitErrors_.empty()) {
        int r = submitErrors_.front();
        submitErrors_.pop_front();
        return r;
    }
    Submission s{t->endpoint, t->type, t->length, t->timeout, {}};
    if ((t->endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        s.data.assign(t->buffer, t->buffer + t->length);
        // s is moved into the log next, so answerOut_ needs its own copy.
        std::vector<std::uint8_t> written = s.data;
        submissions_.push_back(std::move(s));
        if (holdOut_) {
            holdOut_ = false;
            waitingOut_.push_back(t);
            if (t->timeout != 0) {
                pendingDeadline_[t] = common::Clock::now() + std::chrono::milliseconds(t->timeout);
            }
            update();
            return 0;
        }
        t->actual_length = t->length;
        t->status = LIBUSB_TRANSFER_COMPLETED;
        if (!outStatuses_.empty()) {
            t->actual_length = 0;
            t->status = outStatuses_.front();
            outStatuses_.pop_front();
        }
        // Queued before the answers, so the write's callback runs before those of the reads it
        // answers.
        ready_.push_back(t);
        if (t->status == LIBUSB_TRANSFER_COMPLETED && answerOut_) {
            for (InResponse& response : answerOut_(written)) {
                respondLocked(std::move(response));
            }
        }
        update();
        cv_.notify_all();
        return 0;
    }
    submissions_.push_back(std::move(s));
    // The halt goes before queued answers, which stay in place for reads made after it is cleared.
    if (inHalted_) {
        complete(t, InResponse{{}, LIBUSB_TRANSFER_STALL});
    } else if (!responses_.empty()) {
        InResponse r = std::move(responses_.front());
        responses_.pop_front();
        complete(t, r);
    } else {
        pendingIn_.push_back(t);
        const auto now = common::Clock::now();
        pendingSince_[t] = now;
        if (t->timeout != 0) {
            pendingDeadline_[t] = now + std::chrono::milliseconds(t->timeout);
        }
        update();
        cv_.notify_all();
    }
    return 0;
}

// Cancelling only queues the transfer; its callback reports the cancel on a later event call, and
// until then it must not be freed. One already in ready_ keeps its result, and the call returns
// LIBUSB_ERROR_NOT_FOUND.
int FakeLibusb::cancelTransfer(libusb_transfer* transfer) {
    std::lock_guard lock(mu_);
    log("cancel");
    checkNotHeld("cancel");
    if (auto out = std::find(waitingOut_.begin(), waitingOut_.end(), transfer);
        out != waitingOut_.end()) {
        waitingOut_.erase(out);
        pendingDeadline_.erase(transfer);
        transfer->actual_length = 0;
        transfer->status = LIBUSB_TRANSFER_CANCELLED;
        ready_.push_back(transfer);
        update();
        cv_.notify_all();
        return 0;
    }
    auto it = std::find(pendingIn_.begin(), pendingIn_.end(), transfer);
    if (it == pendingIn_.end()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    pendingIn_.erase(it);
    complete(transfer, InResponse{{}, LIBUSB_TRANSFER_CANCELLED});
    return 0;
}

}  // namespace usbtest

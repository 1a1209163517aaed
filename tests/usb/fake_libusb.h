#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "driver/usb/libusb_api.h"

namespace usbtest {

struct FakeEndpoint {
    std::uint8_t address = 0;
    std::uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
};

struct FakeAltSetting {
    std::uint8_t interface = 0;
    std::uint8_t alt = 0;
    std::vector<FakeEndpoint> endpoints;
};

// One interface entry of a configuration descriptor: its alternate settings.
using FakeInterface = std::vector<FakeAltSetting>;

struct FakeConfig {
    std::uint8_t value = 1;
    std::vector<FakeInterface> interfaces;
};

// An ANT stick's configuration: interface 0 with bulk endpoints 0x01 and 0x81.
FakeConfig stickConfig(std::uint8_t value = 1);

struct FakeDevice {
    std::uint16_t vendor = 0x0fcf;
    std::uint16_t product = 0x1008;
    std::uint8_t bus = 3;
    std::uint8_t address = 7;
    std::vector<FakeConfig> configs{stickConfig()};
    int descriptorError = 0;
    int configDescriptorError = 0;
    int openError = 0;
    int activeConfig = 1;
    int activeConfigAgain = -1;  // the second answer; -1 repeats the first
    int getConfigurationError = 0;
    int getConfigurationAgainError = 0;
    int setConfigurationError = 0;
    int claimError = 0;
    int setAltError = 0;
};

// What one IN transfer brings back.
struct InResponse {
    std::vector<std::uint8_t> bytes;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
};

// Responses that bring these bytes, one transfer each.
inline std::vector<InResponse> completed(std::vector<std::vector<std::uint8_t>> transfers) {
    std::vector<InResponse> responses;
    for (auto& bytes : transfers) {
        responses.push_back(InResponse{std::move(bytes)});
    }
    return responses;
}

struct Submission {
    unsigned char endpoint = 0;
    unsigned char type = 0;
    int length = 0;
    unsigned timeout = 0;
    std::vector<std::uint8_t> data;  // what an OUT transfer carried
};

// libusb with scripted devices. An IN transfer left without an answer for
// 10 s (abandonInAfter) fails and is reported by leftovers(), so a test that
// waits on a read it never answered fails instead of hanging. Calls that acquire or release
// something are logged by name ("open 0", "release_interface 0", "exit", ...). Completions run on
// the caller of handleEventsTimeoutCompleted, as in libusb. Its descriptors are those of libusb on
// Linux: while a handle is open, one eventfd, announced through the pollfd notifiers at open and
// withdrawn at close, readable exactly while a completion (or a scripted handling result) is due;
// and, when it handles timeouts itself, a timerfd from init to exit that expires with the first
// transfer timeout. Otherwise the timeouts are only told by getNextTimeout. A descriptor that an
// epoll instance of the process still watches as it is closed is a leftover. The calls that wait
// for a control request on the device (setConfiguration, setInterfaceAltSetting, clearHalt) hold
// the device as the kernel does, which makes every other request on it wait: event handling, a
// submission, a cancel, a release or a close during one, or a descriptor of libusb's still watched
// by an epoll instance as one starts, is a leftover. Thread-safe.
class FakeLibusb : public usb::LibusbApi {
  public:
    explicit FakeLibusb(std::vector<FakeDevice> devices = {FakeDevice{}});
    ~FakeLibusb() override;

    // Set before GetDevice.
    int initError = 0;
    int deviceListError = 0;
    int allocFailures = 0;    // this many allocTransfer calls fail
    int clearHaltError = 0;   // what clearHalt returns
    int handlesTimeouts = 1;  // what pollfdsHandleTimeouts returns
    // An IN transfer left without an answer this long fails (0: never).
    std::chrono::milliseconds abandonInAfter{10000};

    std::vector<std::string> calls() const;
    std::vector<Submission> submissions() const;

    // Answers the IN transfer waiting now, or else the next one submitted.
    // A stall status halts the endpoint, as a device does: every later IN
    // transfer stalls at once until clearHalt.
    void respond(InResponse response);
    // The next OUT transfer ends with status and moves nothing, as libusb
    // ends one whose time limit expired.
    void endNextOut(libusb_transfer_status status);
    // The next OUT transfer is not taken: it ends at its time limit (timed
    // out) or when cancelled.
    void holdNextOut();
    // Every OUT transfer taken from now on is answered: the IN responses
    // that answer(bytes written) gives are queued as respond() queues them.
    // Runs under the fake's lock: answer must not call the fake.
    void answerOut(
        std::function<std::vector<InResponse>(const std::vector<std::uint8_t>& written)> answer);
    // The next submission fails with code.
    void failNextSubmit(int code);
    // Results for the next handling calls, returned at once.
    void scriptEventResults(std::vector<int> results);
    // The next handling call throws std::runtime_error(what).
    void throwFromNextEventCall(std::string what);
    // Makes the blocking call of this name in calls() ("clear_halt 0x81",
    // "set_configuration 1") wait, once made, until releaseHeldCall();
    // onHeld runs on the calling thread as it starts to wait. A held call
    // goes on by itself after 10 s, which is a leftover.
    void holdCall(std::string call, std::function<void()> onHeld);
    void releaseHeldCall();
    // The blocking call under way, or empty.
    std::string callInProgress() const;
    // Waits until an IN transfer waits for an answer; false after 10 s.
    bool waitForPendingIn();
    // Waits until handleEventsTimeoutCompleted has been entered n times.
    bool waitForEventCalls(std::size_t n);
    std::size_t eventCalls() const;
    std::size_t allocations() const;
    bool hasPendingIn() const;
    // The thread of the latest handling call.
    std::thread::id handlerThread() const;
    // Anything not given back: open handles, descriptors, transfers, refs,
    // a context not exited or exited under a running event handler.
    std::vector<std::string> leftovers() const;

    int init(libusb_context** ctx) override;
    void exit(libusb_context* ctx) override;
    int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv, int* completed) override;
    const libusb_pollfd** getPollfds(libusb_context* ctx) override;
    void freePollfds(const libusb_pollfd** pollfds) override;
    void setPollfdNotifiers(libusb_context* ctx, libusb_pollfd_added_cb added,
                            libusb_pollfd_removed_cb removed, void* userData) override;
    int pollfdsHandleTimeouts(libusb_context* ctx) override;
    int getNextTimeout(libusb_context* ctx, timeval* tv) override;
    ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) override;
    void freeDeviceList(libusb_device** list, int unrefDevices) override;
    void unrefDevice(libusb_device* dev) override;
    int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) override;
    std::uint8_t getBusNumber(libusb_device* dev) override;
    std::uint8_t getDeviceAddress(libusb_device* dev) override;
    int getConfigDescriptor(libusb_device* dev, std::uint8_t index,
                            libusb_config_descriptor** config) override;
    void freeConfigDescriptor(libusb_config_descriptor* config) override;
    int open(libusb_device* dev, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    int getConfiguration(libusb_device_handle* handle, int* config) override;
    int setConfiguration(libusb_device_handle* handle, int config) override;
    int claimInterface(libusb_device_handle* handle, int interface) override;
    int releaseInterface(libusb_device_handle* handle, int interface) override;
    int setInterfaceAltSetting(libusb_device_handle* handle, int interface, int alt) override;
    int clearHalt(libusb_device_handle* handle, unsigned char endpoint) override;
    libusb_transfer* allocTransfer(int isoPackets) override;
    void freeTransfer(libusb_transfer* transfer) override;
    int submitTransfer(libusb_transfer* transfer) override;
    int cancelTransfer(libusb_transfer* transfer) override;

  private:
    struct Handle {
        std::size_t device = 0;
        int configurationQueries = 0;
    };
    struct ConfigStorage;

    void log(std::string call);
    std::size_t indexOf(libusb_device* dev) const;
    void complete(libusb_transfer* t, const InResponse& response);
    void respondLocked(InResponse response);
    // Brings the descriptors in line with what is due. Under mu_.
    void update();
    // Closes a descriptor of the fake's, noting whether it was still watched.
    void closeDescriptor(int fd);
    std::optional<common::Clock::time_point> nextDeadline() const;
    // A blocking call begins or ends. Under mu_, which begin() lets go while held.
    void begin(std::unique_lock<std::mutex>& lock, std::string call);
    void end();
    // Notes a request of the device's made while a blocking call holds it.
    void checkNotHeld(const char* request);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FakeDevice> devices_;
    std::vector<std::string> calls_;
    char contextToken_ = 0;
    bool initialised_ = false;
    bool exited_ = false;
    bool handling_ = false;
    bool exitedWhileHandling_ = false;
    std::size_t eventCalls_ = 0;
    std::thread::id handlerThread_;
    std::size_t allocations_ = 0;
    int eventFd_ = -1;
    bool signalled_ = false;  // eventFd_ is readable
    int timerFd_ = -1;
    libusb_pollfd_added_cb added_ = nullptr;
    libusb_pollfd_removed_cb removed_ = nullptr;
    void* notifierData_ = nullptr;
    bool notifiersAtExit_ = false;
    int pollfdLists_ = 0;  // given out, not freed
    bool watchedAtClose_ = false;
    std::deque<int> eventResults_;
    std::optional<std::string> eventThrow_;
    std::vector<int> refs_;  // references held by the transport, per device
    std::map<libusb_device_handle*, std::unique_ptr<Handle>> handles_;
    std::map<libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> descriptors_;
    std::set<libusb_transfer*> transfers_;
    std::vector<libusb_transfer*> pendingIn_;
    std::vector<libusb_transfer*> waitingOut_;  // OUT transfers not taken
    bool holdOut_ = false;
    std::function<std::vector<InResponse>(const std::vector<std::uint8_t>&)> answerOut_;
    std::map<libusb_transfer*, common::Clock::time_point> pendingSince_;
    std::map<libusb_transfer*, common::Clock::time_point> pendingDeadline_;
    bool abandoned_ = false;
    std::vector<libusb_transfer*> ready_;
    std::deque<InResponse> responses_;
    bool inHalted_ = false;
    std::deque<int> submitErrors_;
    std::deque<libusb_transfer_status> outStatuses_;
    std::vector<Submission> submissions_;
    std::string inProgress_;  // the blocking call under way
    std::string holdName_;
    std::function<void()> onHeld_;
    bool released_ = false;
    std::vector<std::string> heldFaults_;
};

}  // namespace usbtest

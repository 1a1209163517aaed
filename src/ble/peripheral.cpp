/*
 * Brings a cycling power peripheral, with an optional heart rate service, onto the air through
 * BlueZ and puts it back after a loss. Set-up is a chain of asynchronous D-Bus calls: a method
 * sets phase_ and sends one call, and its answer handler starts the next step or ends in fail().
 * The chain ends in advertising(), and from then on settle() compares the watch's state with
 * phase_ and waits or registers again. Readings go to the notifiers while advertising or waiting;
 * during a registration one power reading is held until the chain ends.
 */
#include "ble/peripheral.h"

#include "ble/bluez_names.h"
#include "common/quote.h"
#include "dbus/names.h"
#include "log/log.h"

namespace ble {

namespace {

// 16-bit numbers assigned by the Bluetooth SIG; apps recognise the services and characteristics by
// them, so they must stay as they are.
constexpr std::uint16_t bleCyclingPowerServiceUUID = 0x1818;
constexpr std::uint16_t bleCyclingPowerFeatureCharacteristic = 0x2A65;
constexpr std::uint16_t bleCyclingPowerMeasurementCharacteristic = 0x2A63;
constexpr std::uint16_t bleSensorLocationCharacteristic = 0x2A5D;
constexpr std::uint16_t bleCyclingPowerSensorAppearance = 0x0484;
constexpr std::uint16_t bleHeartRateServiceUUID = 0x180D;
constexpr std::uint16_t bleHeartRateMeasurementCharacteristic = 0x2A37;
constexpr std::uint16_t bleBodySensorLocationCharacteristic = 0x2A38;
// Cycling Power Feature bit 3: every measurement carries crank revolution data.
constexpr std::uint8_t bleCrankRevolutionDataSupported = 0x08;
// Sensor Location "Other": where the trainer measures is not known here.
constexpr std::uint8_t bleSensorLocationOther = 0x00;
// Body Sensor Location "Chest": an ANT+ heart-rate strap.
constexpr std::uint8_t bleBodySensorLocationChest = 0x01;

const char alreadyStarted[] = "bluetooth: advertisement is already started";
// Prefix for a refused advertisement and also for a refused Discoverable setting, the step after
// it.
const char couldNotStart[] = "bluetooth: could not start advertisement: ";

// Meant for a state that is not ready. The farthest cause wins: with bluetoothd gone the adapter
// is missing too, and the answer is StackGone. What is left when both are present counts as
// Unpowered.
Absence absenceOf(const StackState& state) {
    if (!state.stackPresent) {
        return Absence::StackGone;
    }
    if (!state.adapterPresent) {
        return Absence::AdapterGone;
    }
    return Absence::Unpowered;
}

}  // namespace

// The 1 after the service is the index of the Measurement characteristic in the list above it
// (Feature is 0, Sensor Location 2). makeNotifier() writes to that index, so reordering the list
// means changing the number too. The Feature value is four bytes, low byte first.
Profile cyclingPowerProfile() {
    return Profile{
        Service{
            Uuid::fromShort(bleCyclingPowerServiceUUID),
            {
                {Uuid::fromShort(bleCyclingPowerFeatureCharacteristic),
                 {bleCrankRevolutionDataSupported, 0x00, 0x00, 0x00},
                 permissionRead},
                {Uuid::fromShort(bleCyclingPowerMeasurementCharacteristic), {}, permissionNotify},
                {Uuid::fromShort(bleSensorLocationCharacteristic),
                 {bleSensorLocationOther},
                 permissionRead},
            },
        },
        1,
        // Apps find it by the general discovery procedure and show it as a power sensor.
        AdvertisementOptions{
            bleLocalName,
            {Uuid::fromShort(bleCyclingPowerServiceUUID)},
            true,
            bleCyclingPowerSensorAppearance,
        },
        std::nullopt,
        0,
    };
}

// Accepts "hci" and a decimal number of one to four digits without leading zeros: hci0 and hci9999
// pass, while hci, hci01 and hci12345 do not.
bool isAdapterName(std::string_view name) noexcept {
    if (!name.starts_with("hci")) {
        return false;
    }
    const std::string_view number = name.substr(3);
    // The empty test has to come first, since number[0] needs at least one character.
    if (number.empty() || number.size() > 4 || (number[0] == '0' && number.size() > 1)) {
        return false;
    }
    for (char c : number) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Call it once, after the power service's list is complete: the service is replaced on a second
// call, but its UUID would be advertised twice.
void addHeartRate(Profile& profile) {
    profile.heartRate = Service{
        Uuid::fromShort(bleHeartRateServiceUUID),
        {
            {Uuid::fromShort(bleHeartRateMeasurementCharacteristic), {}, permissionNotify},
            {Uuid::fromShort(bleBodySensorLocationCharacteristic),
             {bleBodySensorLocationChest},
             permissionRead},
        },
    };
    // Application numbers characteristics across services, so the first one here follows the last
    // of the power service: with three there (0 to 2) this is 3.
    profile.heartRateMeasurement = profile.service.characteristics.size();
    profile.advertisement.serviceUUIDs.push_back(Uuid::fromShort(bleHeartRateServiceUUID));
}

// Stores its arguments and makes no call on the bus; that begins with start(). adapterPath_ is
// built from the member because the parameter has been moved from by then, so adapterId_ must be
// declared before it.
Peripheral::Peripheral(dbus::Connection& conn, std::string adapterId, Hooks hooks, Profile profile,
                       common::Now now)
    : conn_(conn),
      adapterId_(std::move(adapterId)),
      adapterPath_("/org/bluez/" + adapterId_),
      hooks_(std::move(hooks)),
      profile_(std::move(profile)),
      now_(std::move(now)) {}

Peripheral::~Peripheral() = default;

// Works once: no step returns to Idle, so a second call does nothing, also after a failure.
void Peripheral::start() {
    if (phase_ == Phase::Idle) {
        startWatch();
    }
}

// Outside Advertising and Waiting a single slot keeps the earliest reading. Of three that arrive
// during a registration, the first is held and the other two are dropped with a debug line.
[[gnu::hot]] void Peripheral::reading(const stick::Event& event) {
    if (phase_ == Phase::Advertising || phase_ == Phase::Waiting) {
        notifier_->reading(event.Power, event.Cadence);
        return;
    }
    if (held_) {
        logging::logPrintf(logging::Priority::debug, "ant: dropped event, buffer full\n");
        return;
    }
    held_ = event;
}

void Peripheral::heartRate(const stick::HeartRateEvent& event) {
    // Nothing is held meanwhile: no app can have subscribed to it yet.
    if (heartRateNotifier_ && (phase_ == Phase::Advertising || phase_ == Phase::Waiting)) {
        heartRateNotifier_->heartRate(event);
    }
}

// Empties the slot before passing the reading on. The notifier stamps it with the time of release,
// not of arrival, and emits it or counts it as dropped depending on whether it is paused.
void Peripheral::releaseHeld() {
    if (held_ && notifier_) {
        const stick::Event held = *held_;
        held_.reset();
        notifier_->reading(held.Power, held.Cadence);
    }
}

// Sends one call to the adapter's object and has step handle the outcome. Steps run one after
// another, so a single call is under way at a time and call_ is enough to hold it.
void Peripheral::send(const char* interface, const char* member,
                      const std::function<int(sd_bus_message*)>& appendArgs, Step step) {
    auto sent = conn_.call({bluezBusName, adapterPath_.c_str(), interface, member}, appendArgs,
                           [this, step](sd_bus_message* reply, const dbus::CallError* error) {
                               (this->*step)(reply, error);
                           });
    // An empty error name marks a call that could not be sent; onApplicationRegistered() tells it
    // from the stack's answers that way.
    if (!sent) {
        // Told as a reply would be: the step decides what it means.
        const dbus::CallError error{"", sent.error().text()};
        (this->*step)(nullptr, &error);
        // The step may already have sent the next call and stored it in call_, so nothing here may
        // touch call_ afterwards.
        return;
    }
    call_ = std::move(*sent);
}

// Final: settle() ignores the Failed phase, so a later return of the stack restarts nothing. The
// phase is set before the hook runs, so the hook already finds it Failed.
void Peripheral::fail(const common::Error& why) {
    phase_ = Phase::Failed;
    if (hooks_.failed) {
        hooks_.failed(why);
    }
}

// The watch comes first: it learns whether bluetoothd is on the bus without
// calling it, so a stack that is not there yet is waited for as after a loss.
void Peripheral::startWatch() {
    // Set before the watch starts, so that a settle() it triggers too early returns at once.
    phase_ = Phase::StartingWatch;
    watch_ = std::make_unique<StackWatch>(
        conn_, adapterPath_,
        StackWatchHooks{
            [this] { settle(); },
            [](const std::string& app, bool connected) {
                logging::logMsgf("bt: app %s: %s", connected ? "connected" : "disconnected",
                                 common::escapeUnprintable(app).c_str());
            },
            [this](std::size_t apps) {
                if (hooks_.appsConnected) {
                    hooks_.appsConnected(apps);
                }
            },
        });
    if (common::Status started =
            watch_->start([this](std::optional<common::Error> e) { onWatchStarted(std::move(e)); });
        !started) {
        fail(started.error());
    }
}

// Looks at the stack alone. An adapter missing at this point is not waited for: the address call
// reports it and set-up fails, unlike an adapter lost later.
void Peripheral::onWatchStarted(std::optional<common::Error> error) {
    if (error) {
        fail(*error);
        return;
    }
    if (watch_->state().stackPresent) {
        readAddress();
        return;
    }
    // Readings are taken (and dropped) from here on; the crank's time base starts here.
    notifier_ = makeNotifier();
    // settle() acts in this phase but not in StartingWatch, and it pauses notifier_ without a null
    // check, so both must be in place before the call.
    phase_ = Phase::Waiting;
    settle();
}

// The callback looks up application_ when a value is emitted, not now. A notifier made while
// bluetoothd is absent has no application yet, so it must stay paused until advertising() resumes
// it.
std::unique_ptr<Notifier> Peripheral::makeNotifier() {
    return std::make_unique<Notifier>(now_, [this](std::span<const std::uint8_t> value) {
        return application_->write(profile_.measurement, value);
    });
}

// First step of a registration, both at set-up and after a loss. The call also shows whether the
// adapter exists.
void Peripheral::readAddress() {
    phase_ = Phase::ReadingAddress;
    send(
        dbus::propertiesInterface, "Get",
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", adapterInterface, "Address");
        },
        &Peripheral::onAddress);
}

void Peripheral::onAddress(sd_bus_message* reply, const dbus::CallError* error) {
    if (error) {
        // A bus library may answer for an unknown path with either name.
        if (error->name == "org.freedesktop.DBus.Error.UnknownObject" ||
            error->name == "org.freedesktop.DBus.Error.UnknownMethod") {
            fail(common::Error("bluetooth: adapter " + adapterPath_ + " does not exist",
                               common::Error::Kind::NotFound));
        } else {
            fail(common::Error("could not activate BlueZ adapter: " + error->text));
        }
        return;
    }
    const char* address = nullptr;
    if (int r = sd_bus_message_read(reply, "v", "s", &address); r < 0) {
        fail(common::Error("could not activate BlueZ adapter: dbus: unexpected reply: " +
                           dbus::errnoText(r)));
        return;
    }
    // The string belongs to the reply message, so it is copied while the reply is still alive.
    address_ = address;
    // Exported on the first pass and kept; later registrations reuse the same objects and paths.
    if (!application_) {
        // The power service must come first, because the indices in the profile count from it.
        std::vector<Service> services{profile_.service};
        if (profile_.heartRate) {
            services.push_back(*profile_.heartRate);
        }
        auto application = Application::exportOn(conn_, services);
        if (!application) {
            fail(application.error());
            return;
        }
        application_ = std::move(*application);
    }
    registerApplication();
}

// BlueZ reads the objects back from this process before it answers, so they must be exported by
// now and the loop must stay free to serve them.
void Peripheral::registerApplication() {
    phase_ = Phase::RegisteringApplication;
    send(
        gattManagerInterface, "RegisterApplication",
        [this](sd_bus_message* m) {
            // The 0 is the number of entries in the a{sv} options: an empty dictionary.
            return sd_bus_message_append(m, "oa{sv}", application_->root().c_str(), 0);
        },
        &Peripheral::onApplicationRegistered);
}

void Peripheral::onApplicationRegistered(sd_bus_message*, const dbus::CallError* error) {
    if (error) {
        // The stack's answer names no call ("Already Exists"); the
        // connection's own texts do, or say why the whole connection ended.
        fail(error->name.empty() ? common::Error(error->text)
                                 : common::Error("bluetooth: RegisterApplication: " + error->text));
        return;
    }
    // Like the application, exported once and registered again under the same path.
    if (!advertisement_) {
        auto advertisement = Advertisement::exportOn(conn_, profile_.advertisement);
        if (!advertisement) {
            fail(advertisement.error());
            return;
        }
        advertisement_ = std::move(*advertisement);
    }
    setAlias();
}

// With an empty local name the adapter keeps its alias and the chain goes straight on to the
// advertisement.
void Peripheral::setAlias() {
    if (profile_.advertisement.localName.empty()) {
        registerAdvertisement();
        return;
    }
    phase_ = Phase::SettingAlias;
    send(
        dbus::propertiesInterface, "Set",
        [this](sd_bus_message* m) {
            // A variant takes its content's signature first, here "s", and then the value.
            return sd_bus_message_append(m, "ssv", adapterInterface, "Alias", "s",
                                         profile_.advertisement.localName.c_str());
        },
        &Peripheral::onAlias);
}

void Peripheral::onAlias(sd_bus_message*, const dbus::CallError* error) {
    if (error) {
        fail(common::Error("set adapter alias: " + error->text));
        return;
    }
    registerAdvertisement();
}

void Peripheral::registerAdvertisement() {
    phase_ = Phase::RegisteringAdvertisement;
    send(
        advertisingManagerInterface, "RegisterAdvertisement",
        [this](sd_bus_message* m) {
            return sd_bus_message_append(m, "oa{sv}", advertisement_->path().c_str(), 0);
        },
        &Peripheral::onAdvertisementRegistered);
}

// AlreadyExists gets a fixed text in place of the stack's own.
void Peripheral::onAdvertisementRegistered(sd_bus_message*, const dbus::CallError* error) {
    if (error) {
        fail(common::Error(error->name == "org.bluez.Error.AlreadyExists"
                               ? std::string(alreadyStarted)
                               : couldNotStart + error->text));
        return;
    }
    phase_ = Phase::SettingDiscoverable;
    send(
        dbus::propertiesInterface, "Set",
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ssv", adapterInterface, "Discoverable", "b", 1);
        },
        &Peripheral::onDiscoverable);
}

void Peripheral::onDiscoverable(sd_bus_message*, const dbus::CallError* error) {
    if (error) {
        fail(common::Error(couldNotStart + error->text));
        return;
    }
    advertising();
}

// End of the chain, on the first set-up and after each loss alike. The notifiers are resumed
// before settle(), so that it can pause them again if the stack was lost meanwhile.
void Peripheral::advertising() {
    phase_ = Phase::Advertising;
    logging::logMsg("bt: BLE advertising...");
    if (hooks_.ready) {
        hooks_.ready();
    }
    // Lets the next absence be reported, however near it is.
    logged_.reset();
    advertised_ = true;
    // An existing notifier is kept, so the revolution count and event time carry on across a loss.
    if (notifier_) {
        notifier_->resume();
    } else {
        notifier_ = makeNotifier();  // the crank's time base starts here
    }
    if (heartRateNotifier_) {
        heartRateNotifier_->resume();
    } else if (profile_.heartRate) {
        heartRateNotifier_ =
            std::make_unique<HeartRateNotifier>([this](std::span<const std::uint8_t> value) {
                return application_->write(profile_.heartRateMeasurement, value);
            });
    }
    // What changed while the calls went on, then the reading held meanwhile.
    settle();
    // Emitted if settle() found all in order. If it began another registration, the notifier is
    // paused and the reading counts as dropped; if it went to Waiting, the slot is already empty.
    releaseHeld();
}

// Brings the phase in line with the watch. Not ready means Waiting with paused notifiers; ready
// means registering again, unless the peripheral is advertising and nothing was lost since it
// registered.
void Peripheral::settle() {
    if (phase_ != Phase::Advertising && phase_ != Phase::Waiting) {
        return;  // a registration under way settles at its end
    }
    const StackState& state = watch_->state();
    if (!state.ready()) {
        // Said once, and again only when it goes farther away.
        const Absence absence = absenceOf(state);
        // Relies on the order of the Absence values, nearest first. After "powered off",
        // bluetoothd going away is reported too; its return without the adapter is not. The
        // waiting hook follows the same rule.
        if (!logged_ || absence > *logged_) {
            switch (absence) {
                case Absence::StackGone:
                    logging::logMsg(logging::Priority::warning,
                                    advertised_ ? "bt: bluetoothd went away, waiting for it"
                                                : "bt: waiting for bluetoothd");
                    break;
                case Absence::AdapterGone:
                    logging::logMsgf(logging::Priority::warning,
                                     "bt: adapter %s went away, waiting for it",
                                     adapterId_.c_str());
                    break;
                case Absence::Unpowered:
                    logging::logMsgf(logging::Priority::warning,
                                     "bt: adapter %s powered off, waiting for it to be powered on",
                                     adapterId_.c_str());
                    break;
            }
            logged_ = absence;
            if (hooks_.waiting) {
                hooks_.waiting(absence);
            }
        }
        notifier_->pause();
        if (heartRateNotifier_) {
            heartRateNotifier_->pause();
        }
        phase_ = Phase::Waiting;
        releaseHeld();  // counted as dropped, its crank turned
        return;
    }
    // ready() alone misses a loss that ended before this ran. If the count was 2 at registration
    // and is 3 now, the stack is back but the registrations may not be.
    if (phase_ == Phase::Advertising && state.losses == registeredLosses_) {
        return;
    }
    registerAgain();
}

// Registrations made before a loss may be gone: all again, in the order of
// the set-up, with the objects already exported.
void Peripheral::registerAgain() {
    const StackState& state = watch_->state();
    // Recorded before any call goes out, so a loss during the calls shows as a difference when
    // advertising() settles.
    registeredLosses_ = state.losses;
    notifier_->pause();
    if (heartRateNotifier_) {
        heartRateNotifier_->pause();
    }
    // Must be compared before registeredAt_ is overwritten on the next line.
    const bool adapterStayed = state.adapterLosses == registeredAt_;
    registeredAt_ = state.adapterLosses;
    // An adapter that was lost has nothing to take back, so its registration starts at once.
    if (!adapterStayed) {
        readAddress();
        return;
    }
    // Powered off and on: the stack may still hold the old registrations.
    phase_ = Phase::TakingBackAdvertisement;
    send(
        advertisingManagerInterface, "UnregisterAdvertisement",
        [this](sd_bus_message* m) {
            return sd_bus_message_append_basic(m, 'o', advertisement_->path().c_str());
        },
        &Peripheral::onAdvertisementTakenBack);
}

// Errors are passed over: a stack that dropped a registration answers that
// it does not know it, and registering again tells what matters.
void Peripheral::onAdvertisementTakenBack(sd_bus_message*, const dbus::CallError*) {
    phase_ = Phase::TakingBackApplication;
    send(
        gattManagerInterface, "UnregisterApplication",
        [this](sd_bus_message* m) {
            return sd_bus_message_append_basic(m, 'o', application_->root().c_str());
        },
        &Peripheral::onApplicationTakenBack);
}

// With both taken back, the whole chain runs again. If the bus itself has failed, the address call
// reports it.
void Peripheral::onApplicationTakenBack(sd_bus_message*, const dbus::CallError*) {
    readAddress();
}

}  // namespace ble

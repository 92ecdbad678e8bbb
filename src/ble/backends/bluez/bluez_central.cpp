#include "vellble/ble/bluez_central.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "bluez_message.hpp"
#include "vellble/ble/advertisement_data.hpp"

namespace vellble {

namespace {

using namespace std::chrono_literals;
using bluez::MessageReader;

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr std::chrono::seconds kRetryDelay{5};
constexpr std::chrono::seconds kCallTimeout{10};

// Calls refused by the bus's policy or by BlueZ's own checks.
bool isRefusal(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.AccessDenied" ||
           errorName == "org.bluez.Error.NotAuthorized" ||
           errorName == "org.bluez.Error.NotPermitted";
}

bool isServiceMissing(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           errorName == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

std::optional<std::string> adapterFromEnvironment() {
    const char* name = std::getenv("VELLBLE_ADAPTER");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace

class BlueZCentral::Impl {
  public:
    Impl(Central& owner, RunLoop& runLoop, Console& console, std::optional<std::string> adapter)
        : owner_(owner), runLoop_(runLoop), console_(console), wantedAdapter_(std::move(adapter)) {
        // Connecting waits for the loop, so that the first state reaches the
        // delegate set after construction.
        retryTimer_ = runLoop_.oneShotTimer(0s, [this] { connect(); });
    }

    ~Impl() { disconnect(); }

    void setDelegate(std::weak_ptr<CentralDelegate> delegate) { delegate_ = std::move(delegate); }
    State state() const { return state_; }
    bool isScanning() const { return scanning_; }

    std::optional<std::string> adapterName() const {
        if (adapterPath_.empty()) return std::nullopt;
        return adapterPath_.substr(adapterPath_.rfind('/') + 1);
    }

    void scanForPeripherals(const std::vector<ServiceUUID>& services) {
        if (state_ != State::poweredOn) return;
        services_ = services;
        scanning_ = true;
        if (discovery_ == Discovery::idle) startDiscovery();
    }

    void stopScan() {
        scanning_ = false;
        if (discovery_ == Discovery::active) stopDiscovery();
        // A start still on its way is undone when its answer comes.
    }

  private:
    enum class Discovery { idle, starting, active };

    // --- connection ------------------------------------------------------

    void connect() {
        try {
            connection_ = sdbus::createSystemBusConnection();
            subscribe();
        } catch (const std::exception& e) {
            disconnect();
            noteOnce("no-bus", std::string("BlueZ: no system bus (") + e.what() +
                                   "), trying again every 5 s");
            setState(State::unsupported);
            retryTimer_ = runLoop_.oneShotTimer(kRetryDelay, [this] { connect(); });
            return;
        }
        reported_.erase("no-bus");
        try {
            watch_ = runLoop_.watchReadable(connection_->getEventLoopPollData().fd,
                                            [this] { process(); });
        } catch (const std::exception& e) {
            disconnect();
            console_.print(std::string("BlueZ: the bus cannot be watched on this run loop (") +
                           e.what() + ")");
            setState(State::unsupported);
            return;
        }
        readObjects();
        process();
    }

    // Subscribes to the daemon's coming and going and to the object signals,
    // all before the objects are read, so that no change falls in between.
    void subscribe() {
        auto& bus = *connection_;
        slots_.push_back(bus.addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.bluez'",
            [this](sdbus::Message& m) {
                guarded("NameOwnerChanged", [&] { onNameOwnerChanged(m); });
            }));
        slots_.push_back(bus.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
            "member='InterfacesAdded'",
            [this](sdbus::Message& m) {
                guarded("InterfacesAdded", [&] { onInterfacesAdded(m); });
            }));
        slots_.push_back(bus.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
            "member='InterfacesRemoved'",
            [this](sdbus::Message& m) {
                guarded("InterfacesRemoved", [&] { onInterfacesRemoved(m); });
            }));
        slots_.push_back(bus.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path_namespace='/org/bluez'",
            [this](sdbus::Message& m) {
                guarded("PropertiesChanged", [&] { onPropertiesChanged(m); });
            }));
    }

    void disconnect() {
        watch_.cancel();
        pollTimer_.cancel();
        // Slots and proxies go before the connection they belong to.
        slots_.clear();
        proxies_.clear();
        connection_.reset();
        ++generation_;
        forgetAdapter();
    }

    // Handles what the bus has for us, then waits for the descriptor or the
    // connection's next timeout.
    void process() {
        if (!connection_) return;
        try {
            // A bounded batch, so that a flood of signals does not starve the
            // loop's other work; the rest follows at once.
            for (int i = 0; i < 256; ++i) {
                if (!connection_->processPendingRequest()) {
                    armPollTimer();
                    return;
                }
            }
            pollTimer_ = runLoop_.oneShotTimer(0s, [this] { process(); });
        } catch (const std::exception& e) {
            lostBus(e.what());
        }
    }

    void armPollTimer() {
        const auto poll = connection_->getEventLoopPollData();
        std::optional<std::chrono::microseconds> delay = poll.getRelativeTimeout();
        // A message waiting to be written: the descriptor is only watched for
        // reading, so look again shortly.
        if (poll.events & POLLOUT)
            delay = std::min(delay.value_or(1ms), std::chrono::microseconds(1ms));
        if (delay)
            pollTimer_ = runLoop_.oneShotTimer(*delay, [this] { process(); });
        else
            pollTimer_.cancel();
    }

    // Called after sending, from anywhere: handles what is waiting as soon as
    // the loop is free, outside the bus's own processing.
    void scheduleProcess() {
        pollTimer_ = runLoop_.oneShotTimer(0s, [this] { process(); });
    }

    void lostBus(const std::string& why) {
        // Runs outside the bus's processing, so the connection can go now.
        disconnect();
        console_.print("BlueZ: lost the system bus (" + why + "), trying again every 5 s");
        setState(State::unsupported);
        retryTimer_ = runLoop_.oneShotTimer(kRetryDelay, [this] { connect(); });
    }

    sdbus::IProxy& proxy(const std::string& path) {
        auto& slot = proxies_[path];
        if (!slot) slot = sdbus::createProxy(*connection_, kService, path);
        return *slot;
    }

    // Calls `method` on `path` and hands the answer (or the error's name) to
    // `done`, unless the adapter or connection changed in between.
    void call(const std::string& path, const char* interface, const char* method,
              const std::function<void(sdbus::MethodCall&)>& arguments,
              std::function<void(sdbus::MethodReply&, const sdbus::Error*)> done) {
        if (!connection_) return;
        try {
            auto& target = proxy(path);
            auto message = target.createMethodCall(interface, method);
            if (arguments) arguments(message);
            const auto generation = generation_;
            (void)target.callMethod(
                message,
                [this, generation, method, done = std::move(done)](sdbus::MethodReply& reply,
                                                                   const sdbus::Error* error) {
                    if (generation != generation_) return;
                    guarded(std::string(method) + " reply", [&] { done(reply, error); });
                },
                kCallTimeout);
            scheduleProcess();
        } catch (const sdbus::Error& e) {
            console_.print(std::string("BlueZ: ") + method + " could not be sent (" + e.what() +
                           ")");
            scheduleProcess();
        }
    }

    // Runs a handler of the bus's processing: nothing it throws may pass into
    // the bus library.
    void guarded(const std::string& kind, const std::function<void()>& handler) {
        try {
            handler();
        } catch (const std::exception& e) {
            noteOnce(kind, "BlueZ: skipped a malformed " + kind + " (" + e.what() +
                               "); further ones are skipped silently");
        }
    }

    // One console line per kind of problem.
    void noteOnce(const std::string& kind, const std::string& line) {
        if (reported_.insert(kind).second) console_.print(line);
    }

    void malformed(const std::string& kind, const std::string& what) {
        noteOnce(kind + what, "BlueZ: skipped a " + kind + " with " + what +
                                  "; further ones are skipped silently");
    }

    // --- state -----------------------------------------------------------

    void setState(State state) {
        if (state != State::poweredOn) {
            scanning_ = false;
            discovery_ = Discovery::idle;
        }
        if (state == state_) return;
        state_ = state;
        if (auto delegate = delegate_.lock()) delegate->centralManagerDidUpdateState(owner_);
    }

    void forgetAdapter() {
        adapterPath_.clear();
        adapterPrefix_.clear();
        devices_.clear();
        discovery_ = Discovery::idle;
    }

    // Reads every object of the daemon and picks the adapter.
    void readObjects() {
        const auto generation = ++generation_;
        forgetAdapter();
        call("/", kObjectManager, "GetManagedObjects", nullptr,
             [this, generation](sdbus::MethodReply& reply, const sdbus::Error* error) {
                 if (generation != generation_) return;
                 if (error) return objectsRefused(*error);
                 objectsRead(reply);
             });
    }

    void objectsRefused(const sdbus::Error& error) {
        if (isServiceMissing(error.getName())) {
            // NameOwnerChanged tells when it arrives.
            noteOnce("no-bluez",
                     "BlueZ: org.bluez is not on the system bus (bluetoothd not running?)");
            setState(State::unsupported);
        } else if (isRefusal(error.getName())) {
            console_.print("BlueZ: not allowed to talk to org.bluez (" + error.getName() + ")");
            setState(State::unauthorized);
        } else {
            console_.print("BlueZ: reading the objects of org.bluez failed (" + error.getName() +
                           "), trying again in 5 s");
            setState(State::unsupported);
            retryTimer_ = runLoop_.oneShotTimer(kRetryDelay, [this] {
                if (connection_) readObjects();
            });
        }
    }

    void objectsRead(sdbus::MethodReply& reply) {
        reported_.erase("no-bluez");
        MessageReader reader(reply);
        std::map<std::string, bool> adapters;  // path → Powered
        std::map<std::string, std::optional<std::int16_t>> devices;
        // An answer that cannot be read leaves nothing to go on: read again later.
        const auto unreadable = [this](const std::string& what) {
            malformed("GetManagedObjects reply", what);
            setState(State::unsupported);
            retryTimer_ = runLoop_.oneShotTimer(kRetryDelay, [this] {
                if (connection_) readObjects();
            });
        };
        if (!reader.next('a', "{oa{sa{sv}}}"))
            return unreadable("a signature of " + reader.found());
        reply.enterContainer("{oa{sa{sv}}}");
        while (reply.enterDictEntry("oa{sa{sv}}")) {
            if (!reader.next('o')) return unreadable("a path of type " + reader.found());
            sdbus::ObjectPath path;
            reply >> path;
            bool ok = true;
            reader.interfaces([&](std::string_view interface) {
                if (interface == kAdapterInterface) {
                    bluez::AdapterProperties properties;
                    ok = reader.adapterProperties(properties) && ok;
                    adapters[path] = properties.powered.value_or(false);
                } else if (interface == kDeviceInterface) {
                    bluez::DeviceProperties properties;
                    properties.wantServiceData = false;  // cached, not an advertisement
                    ok = reader.deviceProperties(properties) && ok;
                    devices[path] = properties.rssi;
                } else {
                    reader.skipProperties();
                }
            });
            if (!ok) malformed("GetManagedObjects reply", "mistyped properties of " + path);
            reply.exitDictEntry();
        }
        reply.clearFlags();
        reply.exitContainer();

        std::string chosen;
        if (wantedAdapter_) {
            if (adapters.count("/org/bluez/" + *wantedAdapter_) != 0)
                chosen = "/org/bluez/" + *wantedAdapter_;
        } else if (!adapters.empty()) {
            chosen = adapters.begin()->first;  // the lowest path
        }
        if (chosen.empty()) {
            console_.print(wantedAdapter_ ? "BlueZ: no adapter " + *wantedAdapter_
                                          : std::string("BlueZ: no adapter"));
            setState(State::unsupported);
            return;
        }
        adapterPath_ = chosen;
        adapterPrefix_ = chosen + "/";
        for (auto& [path, rssi] : devices) {
            if (path.compare(0, adapterPrefix_.size(), adapterPrefix_) == 0)
                devices_[path].rssi = rssi;
        }
        setState(adapters[chosen] ? State::poweredOn : State::poweredOff);
    }

    // --- signals ---------------------------------------------------------

    void onNameOwnerChanged(sdbus::Message& m) {
        MessageReader reader(m);
        std::string name, oldOwner, newOwner;
        if (!reader.next('s'))
            return malformed("NameOwnerChanged", "arguments of type " + reader.found());
        m >> name;
        if (!reader.next('s'))
            return malformed("NameOwnerChanged", "arguments of type " + reader.found());
        m >> oldOwner;
        if (!reader.next('s'))
            return malformed("NameOwnerChanged", "arguments of type " + reader.found());
        m >> newOwner;
        if (name != kService) return;
        if (newOwner.empty()) {
            console_.print("BlueZ: bluetoothd left the system bus");
            ++generation_;
            forgetAdapter();
            setState(State::resetting);
        } else {
            console_.print("BlueZ: bluetoothd is on the system bus");
            readObjects();
        }
    }

    void onInterfacesAdded(sdbus::Message& m) {
        MessageReader reader(m, &scratch_);
        if (!reader.next('o'))
            return malformed("InterfacesAdded", "a path of type " + reader.found());
        sdbus::ObjectPath path;
        m >> path;
        if (!reader.next('a', "{sa{sv}}"))
            return malformed("InterfacesAdded", "interfaces of type " + reader.found());
        const bool ours = isOurDevice(path);
        bool adapterAdded = false;
        std::optional<bluez::DeviceProperties> device;
        bool ok = true;
        reader.interfaces([&](std::string_view interface) {
            if (interface == kDeviceInterface && ours) {
                device.emplace();
                device->wantServiceData = scanning_;
                ok = reader.deviceProperties(*device) && ok;
            } else if (interface == kAdapterInterface) {
                adapterAdded = true;
                reader.skipProperties();
            } else {
                reader.skipProperties();
            }
        });
        if (!ok) return malformed("InterfacesAdded", "mistyped Device1 properties");
        if (device) {
            auto& known = devices_[path];
            if (device->rssi) known.rssi = device->rssi;
            advertise(*device, known);
        }
        if (adapterAdded && (adapterPath_.empty() || state_ == State::unsupported)) {
            if (!wantedAdapter_ || path == "/org/bluez/" + *wantedAdapter_) {
                console_.print("BlueZ: adapter " + path + " added");
                readObjects();
            }
        }
    }

    void onInterfacesRemoved(sdbus::Message& m) {
        MessageReader reader(m);
        if (!reader.next('o'))
            return malformed("InterfacesRemoved", "a path of type " + reader.found());
        sdbus::ObjectPath path;
        m >> path;
        if (!reader.next('a', "s"))
            return malformed("InterfacesRemoved", "interfaces of type " + reader.found());
        std::vector<std::string> interfaces;
        m >> interfaces;
        const auto has = [&](const char* name) {
            return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
        };
        if (!adapterPath_.empty() && path == adapterPath_ && has(kAdapterInterface)) {
            console_.print("BlueZ: adapter " + path + " removed");
            ++generation_;
            forgetAdapter();
            setState(State::resetting);
            readObjects();  // another adapter may take its place
        } else if (has(kDeviceInterface)) {
            const auto it = devices_.find(std::string_view(path));
            if (it != devices_.end()) devices_.erase(it);
        }
    }

    void onPropertiesChanged(sdbus::Message& m) {
        if (adapterPath_.empty()) return;
        const std::string path = m.getPath();
        MessageReader reader(m, &scratch_);
        if (!reader.next('s'))
            return malformed("PropertiesChanged", "an interface of type " + reader.found());
        char* interface = nullptr;
        m >> interface;
        const std::string_view name(interface != nullptr ? interface : "");
        if (!reader.next('a', "{sv}"))
            return malformed("PropertiesChanged", "properties of type " + reader.found());

        if (name == kDeviceInterface) {
            if (path.size() <= adapterPrefix_.size() ||
                path.compare(0, adapterPrefix_.size(), adapterPrefix_) != 0)
                return;  // another adapter's device
            bluez::DeviceProperties properties;
            properties.wantServiceData = scanning_;
            if (!reader.deviceProperties(properties))
                return malformed("PropertiesChanged",
                                 "mistyped Device1 properties (" + reader.problem() + ")");
            auto it = devices_.find(std::string_view(path));
            if (it == devices_.end()) it = devices_.emplace(path, Device{}).first;
            if (properties.rssi) it->second.rssi = properties.rssi;
            advertise(properties, it->second);
        } else if (name == kAdapterInterface && path == adapterPath_) {
            bluez::AdapterProperties properties;
            if (!reader.adapterProperties(properties))
                return malformed("PropertiesChanged",
                                 "mistyped Adapter1 properties (" + reader.problem() + ")");
            if (properties.powered) {
                if (!*properties.powered)
                    discovery_ = Discovery::idle;  // the adapter ends discovery
                setState(*properties.powered ? State::poweredOn : State::poweredOff);
            }
        }
    }

    struct Device {
        std::optional<std::int16_t> rssi;
    };

    bool isOurDevice(const std::string& path) const {
        return !adapterPrefix_.empty() && path.size() > adapterPrefix_.size() &&
               path.compare(0, adapterPrefix_.size(), adapterPrefix_) == 0;
    }

    // Hands on an advertisement when the signal carried service data under a
    // base-form key and one of its identifiers is scanned for.
    void advertise(bluez::DeviceProperties& properties, const Device& device) {
        if (!scanning_ || properties.serviceData.empty()) return;
        if (!services_.empty()) {
            const bool wanted = std::any_of(properties.serviceData.begin(),
                                            properties.serviceData.end(), [&](const auto& entry) {
                                                return std::find(services_.begin(), services_.end(),
                                                                 entry.first) != services_.end();
                                            });
            if (!wanted) return;
        }
        const std::int64_t rssi = properties.rssi ? *properties.rssi : device.rssi.value_or(0);
        BLEDictionary advertisement;
        advertisement.emplace(std::string(CBAdvertisementDataServiceDataKey),
                              BLEValue(std::move(properties.serviceData)));
        if (auto delegate = delegate_.lock()) delegate->didDiscover(owner_, advertisement, rssi);
    }

    // --- discovery -------------------------------------------------------

    void startDiscovery() {
        discovery_ = Discovery::starting;
        const std::string adapter = adapterPath_;
        call(
            adapter, kAdapterInterface, "SetDiscoveryFilter",
            [](sdbus::MethodCall& message) {
                message << std::map<std::string, sdbus::Variant>{
                    {"Transport", sdbus::Variant(std::string("le"))},
                    {"DuplicateData", sdbus::Variant(true)}};
            },
            [this, adapter](sdbus::MethodReply&, const sdbus::Error* error) {
                if (error) return discoveryFailed("SetDiscoveryFilter", *error);
                call(adapter, kAdapterInterface, "StartDiscovery", nullptr,
                     [this](sdbus::MethodReply&, const sdbus::Error* startError) {
                         if (startError && startError->getName() != "org.bluez.Error.InProgress")
                             return discoveryFailed("StartDiscovery", *startError);
                         if (state_ != State::poweredOn)
                             return;  // turned off meanwhile: discovery ended
                         discovery_ = Discovery::active;
                         if (!scanning_) stopDiscovery();  // stopped while starting
                     });
            });
    }

    void stopDiscovery() {
        discovery_ = Discovery::idle;
        call(adapterPath_, kAdapterInterface, "StopDiscovery", nullptr,
             [this](sdbus::MethodReply&, const sdbus::Error* error) {
                 // "No discovery started" and a powered-off adapter need nothing.
                 if (error && isRefusal(error->getName())) {
                     console_.print("BlueZ: StopDiscovery refused (" + error->getName() + ")");
                     setState(State::unauthorized);
                 }
             });
    }

    // A refusal makes the central unauthorized; any other failure (an adapter
    // not ready, a daemon busy) is tried again in 5 s while the scan is still
    // wanted with the adapter on.
    void discoveryFailed(const char* method, const sdbus::Error& error) {
        discovery_ = Discovery::idle;
        if (isRefusal(error.getName())) {
            scanning_ = false;
            console_.print(std::string("BlueZ: ") + method + " refused (" + error.getName() + ")");
            setState(State::unauthorized);
            return;
        }
        console_.print(std::string("BlueZ: ") + method + " failed (" + error.getName() + ": " +
                       error.getMessage() + "), trying again in 5 s");
        discoveryRetry_ = runLoop_.oneShotTimer(kRetryDelay, [this] {
            if (scanning_ && state_ == State::poweredOn && discovery_ == Discovery::idle)
                startDiscovery();
        });
    }

    Central& owner_;
    RunLoop& runLoop_;
    Console& console_;
    const std::optional<std::string> wantedAdapter_;
    std::weak_ptr<CentralDelegate> delegate_;

    State state_ = State::unknown;
    bool scanning_ = false;  // requested with the adapter on, and not ended since
    Discovery discovery_ = Discovery::idle;
    std::vector<ServiceUUID> services_;

    std::unique_ptr<sdbus::IConnection> connection_;
    std::vector<sdbus::Slot> slots_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
    std::uint64_t generation_ = 0;  // answers of an older generation are dropped

    std::string adapterPath_;    // "/org/bluez/hci0", empty while there is none
    std::string adapterPrefix_;  // "/org/bluez/hci0/"
    std::map<std::string, Device, std::less<>> devices_;

    Bytes scratch_;  // byte arrays are read here first
    std::set<std::string> reported_;
    FdWatch watch_;
    Timer pollTimer_;
    Timer retryTimer_;
    Timer discoveryRetry_;
};

BlueZCentral::BlueZCentral(RunLoop& runLoop, Console& console, std::optional<std::string> adapter) {
    if (!adapter) adapter = adapterFromEnvironment();
    if (adapter && !isAdapterName(*adapter))
        throw std::invalid_argument("not a Bluetooth adapter name: \"" + adapter->substr(0, 32) +
                                    "\" (expected hci0, hci1, ...)");
    impl_ = std::make_unique<Impl>(*this, runLoop, console, std::move(adapter));
}

BlueZCentral::~BlueZCentral() = default;

void BlueZCentral::setDelegate(std::weak_ptr<CentralDelegate> delegate) {
    impl_->setDelegate(std::move(delegate));
}
Central::State BlueZCentral::state() const {
    return impl_->state();
}
bool BlueZCentral::isScanning() const {
    return impl_->isScanning();
}
void BlueZCentral::scanForPeripherals(const std::vector<ServiceUUID>& services,
                                      const BLEDictionary&) {
    impl_->scanForPeripherals(services);
}
void BlueZCentral::stopScan() {
    impl_->stopScan();
}
std::optional<std::string> BlueZCentral::adapterName() const {
    return impl_->adapterName();
}

bool BlueZCentral::isAdapterName(std::string_view name) {
    if (name.size() < 4 || name.size() > 8 || name.substr(0, 3) != "hci") return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vellble

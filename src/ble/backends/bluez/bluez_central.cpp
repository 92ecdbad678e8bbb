#include "vellble/ble/bluez_central.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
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
constexpr const char* kMonitorManager = "org.bluez.AdvertisementMonitorManager1";
constexpr const char* kMonitorInterface = "org.bluez.AdvertisementMonitor1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kInProgress = "org.bluez.Error.InProgress";
constexpr std::chrono::seconds kRetryDelay{5};
constexpr std::chrono::seconds kCallTimeout{10};
// Starting discovery again: the first delay, the longest, and how long a
// discovery must have run before the next outage starts from the first again.
constexpr std::chrono::milliseconds kFirstRestart{1000};
constexpr std::chrono::milliseconds kLongestRestart{30000};
constexpr std::chrono::seconds kSteadyDiscovery{30};
// How long Discovering may take to follow StartDiscovery's answer.
constexpr std::chrono::seconds kDiscoveringWait{2};
constexpr std::chrono::minutes kLongestWatchdog{30};
// bluetoothd sends one monitor's patterns in one kernel command whose length is
// a byte: eight bytes and 34 per pattern, so seven patterns at most.
constexpr std::size_t kPatternsPerMonitor = 7;
constexpr std::uint8_t kServiceData16 = 0x16;
// A roadside frame's first byte: its order, 1 to 10.
constexpr std::uint8_t kFirstOrder = 1;
constexpr std::uint8_t kLastOrder = 10;

// One or_patterns entry: where in the AD structure's data, its AD type, and
// the bytes.
using Pattern = sdbus::Struct<std::uint8_t, std::uint8_t, std::vector<std::uint8_t>>;

// The patterns of the monitors for `services`: each identifier's bytes, for a
// controller that matches; each frame order, for bluetoothd's own matching,
// which starts service data after the identifier. Split into monitors of at
// most kPatternsPerMonitor.
std::vector<std::vector<Pattern>> monitorPatterns(const std::vector<ServiceUUID>& services) {
    std::vector<Pattern> all;
    for (const auto& service : services) {
        const auto value = service.value();
        all.push_back(Pattern{std::uint8_t{0}, kServiceData16,
                              std::vector<std::uint8_t>{static_cast<std::uint8_t>(value & 0xFF),
                                                        static_cast<std::uint8_t>(value >> 8)}});
    }
    for (std::uint8_t order = kFirstOrder; order <= kLastOrder; ++order)
        all.push_back(Pattern{std::uint8_t{0}, kServiceData16, std::vector<std::uint8_t>{order}});
    std::vector<std::vector<Pattern>> monitors;
    for (std::size_t i = 0; i < all.size(); i += kPatternsPerMonitor)
        monitors.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                              all.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(all.size(), i + kPatternsPerMonitor)));
    return monitors;
}

// Calls refused by the bus's policy or by BlueZ's own checks.
bool isRefusal(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.AccessDenied" ||
           errorName == "org.bluez.Error.NotAuthorized" ||
           errorName == "org.bluez.Error.NotPermitted";
}

// The adapter's object went away between our reading it and the call.
bool isObjectMissing(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.UnknownObject" ||
           errorName == "org.freedesktop.DBus.Error.UnknownMethod";
}

bool sameAddress(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string secondsText(std::chrono::milliseconds delay) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s";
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
    Impl(Central& owner, RunLoop& runLoop, Console& console, Settings settings)
        : owner_(owner),
          runLoop_(runLoop),
          console_(console),
          wantedAdapter_(std::move(settings.adapter)),
          watchdogTime_(settings.watchdog),
          powerCycle_(settings.powerCycle),
          scanMode_(settings.scanMode),
          activationWait_(settings.activationWait) {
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
        if (!scanning_) activeOnly_ = false;  // a new scan tries passive again
        services_ = services;
        scanning_ = true;
        if (discovery_ == Discovery::idle && monitor_ == Monitor::none) startScanning();
    }

    void stopScan() {
        scanning_ = false;
        activeOnly_ = false;
        discoveryRetry_.cancel();
        watchdog_.cancel();
        endMonitor();
        if (discovery_ == Discovery::active || discovery_ == Discovery::verifying) stopDiscovery();
        // A start still on its way is undone when its answer comes.
    }

    bool isScanningPassively() const { return monitor_ == Monitor::active; }

    Statistics statistics() const { return statistics_; }
    std::size_t devicesKnown() const { return devices_.size(); }

  private:
    // starting: calls on their way; verifying: StartDiscovery answered, waiting
    // for Discovering; active: Discovering is true.
    enum class Discovery { idle, starting, verifying, active };
    // registering: RegisterMonitor sent, waiting for every Activate; active:
    // every monitor activated.
    enum class Monitor { none, registering, active };
    using Clock = std::chrono::steady_clock;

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
            console_.print(
                std::string("BlueZ: the bus cannot be watched on this run loop (") + e.what() + ")",
                Console::Priority::error);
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
        monitorObjects_.clear();
        retiredObjects_.clear();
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
        console_.print("BlueZ: lost the system bus (" + why + "), trying again every 5 s",
                       Console::Priority::warning);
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
            console_.print(
                std::string("BlueZ: ") + method + " could not be sent (" + e.what() + ")",
                Console::Priority::warning);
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
            endDiscovery();
        }
        if (state == state_) return;
        state_ = state;
        if (auto delegate = delegate_.lock()) delegate->centralManagerDidUpdateState(owner_);
    }

    void forgetAdapter() {
        // Its monitors went with it (or with the daemon): nothing to unregister.
        monitorRegistered_ = false;
        hasMonitorManager_ = false;
        adapterPath_.clear();
        adapterPrefix_.clear();
        devices_.clear();
        discovering_ = false;
        endDiscovery();
    }

    // Discovery is over (the adapter off or gone, the scan ended): nothing of
    // it is waited for any more.
    void endDiscovery() {
        discovery_ = Discovery::idle;
        discoveryRetry_.cancel();
        discoveringWait_.cancel();
        watchdog_.cancel();
        endMonitor();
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
            console_.print("BlueZ: not allowed to talk to org.bluez (" + error.getName() + ")",
                           Console::Priority::error);
            setState(State::unauthorized);
        } else {
            console_.print("BlueZ: reading the objects of org.bluez failed (" + error.getName() +
                               "), trying again in 5 s",
                           Console::Priority::warning);
            setState(State::unsupported);
            retryTimer_ = runLoop_.oneShotTimer(kRetryDelay, [this] {
                if (connection_) readObjects();
            });
        }
    }

    void objectsRead(sdbus::MethodReply& reply) {
        reported_.erase("no-bluez");
        MessageReader reader(reply);
        std::map<std::string, bluez::AdapterProperties> adapters;
        std::set<std::string> monitorManagers;  // adapters with AdvertisementMonitorManager1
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
                    adapters[path] = properties;
                } else if (interface == kMonitorManager) {
                    monitorManagers.insert(path);
                    reader.skipProperties();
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

        const std::string chosen = chooseAdapter(adapters);
        if (chosen.empty()) {
            console_.print(wantedAdapter_ ? "BlueZ: no adapter " + *wantedAdapter_
                                          : std::string("BlueZ: no adapter"),
                           Console::Priority::error);
            setState(State::unsupported);
            return;
        }
        adapterPath_ = chosen;
        adapterPrefix_ = chosen + "/";
        for (auto& [path, rssi] : devices) {
            if (path.compare(0, adapterPrefix_.size(), adapterPrefix_) == 0)
                devices_[path].rssi = rssi;
        }
        discovering_ = adapters[chosen].discovering.value_or(false);
        hasMonitorManager_ = monitorManagers.count(chosen) != 0;
        setState(adapters[chosen].powered.value_or(false) ? State::poweredOn : State::poweredOff);
    }

    // The adapter named (by name or address), else the powered one of the
    // lowest path, else the lowest path; empty when there is none.
    std::string chooseAdapter(const std::map<std::string, bluez::AdapterProperties>& adapters) {
        for (const auto& [path, properties] : adapters) {
            if (!wantedAdapter_ || path.substr(path.rfind('/') + 1) == *wantedAdapter_ ||
                sameAddress(properties.address.value_or(""), *wantedAdapter_))
                if (wantedAdapter_ || properties.powered.value_or(false)) return path;
        }
        return wantedAdapter_ || adapters.empty() ? std::string() : adapters.begin()->first;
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
            console_.print("BlueZ: bluetoothd left the system bus", Console::Priority::warning);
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
            ++heard_;
            auto& known = devices_[path];
            if (device->rssi) known.rssi = device->rssi;
            advertise(*device, known);
        }
        if (adapterAdded && (adapterPath_.empty() || state_ == State::unsupported)) {
            // An adapter named by its address is known only once its objects are read.
            if (!wantedAdapter_ || !BlueZCentral::isAdapterName(*wantedAdapter_) ||
                path == "/org/bluez/" + *wantedAdapter_) {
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
            ++heard_;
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
            // Powered first: turning off also ends discovery, in the same signal.
            if (properties.discovering) discovering_ = *properties.discovering;
            if (properties.powered) {
                if (!*properties.powered) endDiscovery();  // the adapter ends discovery
                setState(*properties.powered ? State::poweredOn : State::poweredOff);
                if (!*properties.powered && powerCycling_) powerOn();
            }
            if (properties.discovering && state_ == State::poweredOn) discoveringChanged();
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
        discoveryRetry_.cancel();
        const std::string adapter = adapterPath_;
        call(
            adapter, kAdapterInterface, "SetDiscoveryFilter",
            [](sdbus::MethodCall& message) {
                message << std::map<std::string, sdbus::Variant>{
                    {"Transport", sdbus::Variant(std::string("le"))},
                    {"DuplicateData", sdbus::Variant(true)},
                    {"RSSI", sdbus::Variant(std::int16_t{-127})}};
            },
            [this, adapter](sdbus::MethodReply&, const sdbus::Error* error) {
                if (error) return discoveryFailed("SetDiscoveryFilter", *error);
                call(adapter, kAdapterInterface, "StartDiscovery", nullptr,
                     [this](sdbus::MethodReply&, const sdbus::Error* startError) {
                         if (startError && startError->getName() != kInProgress)
                             return discoveryFailed("StartDiscovery", *startError);
                         startAnswered(startError ? kInProgress : "success");
                     });
            });
    }

    void startAnswered(const std::string& answer) {
        if (state_ != State::poweredOn || discovery_ != Discovery::starting)
            return;  // turned off or gone meanwhile: discovery ended
        discovery_ = Discovery::verifying;
        if (!scanning_) return stopDiscovery();  // stopped while starting
        if (discovering_) return discoveryRunning();
        discoveringWait_ = runLoop_.oneShotTimer(kDiscoveringWait, [this, answer] {
            if (discovery_ == Discovery::verifying)
                restartLater("StartDiscovery answered " + answer + " but " + adapterPath_ +
                             " is not discovering");
        });
    }

    void discoveryRunning() {
        discoveringWait_.cancel();
        discovery_ = Discovery::active;
        runningSince_ = Clock::now();
        inOutage_ = false;
        armWatchdog();
    }

    // The adapter's Discovering changed while it is on.
    void discoveringChanged() {
        if (discovering_ && discovery_ == Discovery::verifying) return discoveryRunning();
        if (!discovering_ && discovery_ == Discovery::active && scanning_)
            restartLater("discovery on " + adapterPath_ +
                         " stopped (another program, the kernel or a suspend ended it)");
    }

    void stopDiscovery() {
        endDiscovery();
        call(adapterPath_, kAdapterInterface, "StopDiscovery", nullptr,
             [this](sdbus::MethodReply&, const sdbus::Error* error) {
                 // "No discovery started" and a powered-off adapter need nothing.
                 if (error && isRefusal(error->getName())) {
                     console_.print("BlueZ: StopDiscovery refused (" + error->getName() + ")");
                     setState(State::unauthorized);
                 }
             });
    }

    // A refusal makes the central unauthorized and an adapter gone is looked
    // for again; any other failure (Failed, NotReady, Busy: an adapter not
    // ready, a daemon busy) starts discovery again after the backoff while the
    // scan is still wanted with the adapter on.
    void discoveryFailed(const char* method, const sdbus::Error& error) {
        endDiscovery();
        if (isRefusal(error.getName())) {
            scanning_ = false;
            console_.print(std::string("BlueZ: ") + method + " refused (" + error.getName() + ")",
                           Console::Priority::error);
            setState(State::unauthorized);
            return;
        }
        if (isObjectMissing(error.getName())) {
            console_.print("BlueZ: adapter " + adapterPath_ + " is gone (" + error.getName() + ")",
                           Console::Priority::warning);
            ++generation_;
            forgetAdapter();
            setState(State::resetting);
            readObjects();
            return;
        }
        restartLater(std::string(method) + " failed (" + error.getName() + ": " +
                     error.getMessage() + ")");
    }

    // Discovery is wanted but does not run: it is started again after the
    // backoff, with one console line when the outage begins.
    void restartLater(const std::string& cause) {
        endDiscovery();
        if (!inOutage_) {
            inOutage_ = true;
            if (Clock::now() - runningSince_ >= kSteadyDiscovery) restartDelay_ = kFirstRestart;
            console_.print("BlueZ: " + cause + ", trying again in " + secondsText(restartDelay_) +
                               (restartDelay_ < kLongestRestart ? " and then less often" : ""),
                           Console::Priority::warning);
        }
        const auto delay = restartDelay_;
        restartDelay_ = std::min(restartDelay_ * 2, kLongestRestart);
        discoveryRetry_ = runLoop_.oneShotTimer(delay, [this] {
            if (scanning_ && state_ == State::poweredOn && discovery_ == Discovery::idle &&
                monitor_ == Monitor::none) {
                ++statistics_.discoveryRestarts;
                startScanning();
            }
        });
    }

    // --- passive scanning --------------------------------------------------

    // Starts what the scan uses: the monitors when passive is wanted and
    // possible, else discovery.
    void startScanning() {
        if (scanMode_ == ScanMode::active || activeOnly_) return startDiscovery();
        if (!hasMonitorManager_) {
            activeOnly_ = true;
            if (scanMode_ == ScanMode::passive)
                console_.print("BlueZ: " + adapterPath_ +
                               " has no advertisement monitor manager (bluetoothd runs without "
                               "Experimental), scanning actively instead");
            return startDiscovery();
        }
        registerMonitors();
    }

    // Exports the monitors under a root of this registration's own and
    // registers the root; every Activate must follow within activationWait_.
    void registerMonitors() {
        if (!connection_) return;
        monitor_ = Monitor::registering;
        activated_.clear();
        const auto registration = ++registration_;
        monitorRoot_ = "/org/vellble/scan" + std::to_string(registration);
        try {
            exportMonitors();
        } catch (const sdbus::Error& e) {
            return fallBack(std::string("the advertisement monitors could not be exported (") +
                            e.what() + ")");
        }
        const std::string root = monitorRoot_;
        call(
            adapterPath_, kMonitorManager, "RegisterMonitor",
            [root](sdbus::MethodCall& message) { message << sdbus::ObjectPath(root); },
            [this, registration, root](sdbus::MethodReply&, const sdbus::Error* error) {
                if (registration != registration_ || monitor_ == Monitor::none) {
                    // Given up meanwhile: a registration that worked is undone.
                    if (!error) unregisterMonitors(root);
                    return;
                }
                if (error) {
                    if (isRefusal(error->getName())) {
                        endMonitor();
                        scanning_ = false;
                        console_.print("BlueZ: RegisterMonitor refused (" + error->getName() + ")",
                                       Console::Priority::error);
                        return setState(State::unauthorized);
                    }
                    return fallBack("RegisterMonitor failed (" + error->getName() + ": " +
                                    error->getMessage() + ")");
                }
                monitorRegistered_ = true;
                monitorsSettled();
            });
        activationTimer_ = runLoop_.oneShotTimer(activationWait_, [this, registration] {
            if (registration == registration_ && monitor_ == Monitor::registering)
                fallBack("bluetoothd did not activate the advertisement monitors within " +
                         std::to_string(activationWait_.count()) + " ms");
        });
    }

    void exportMonitors() {
        retireObjects();
        auto root = sdbus::createObject(*connection_, monitorRoot_);
        root->addObjectManager();
        root->finishRegistration();
        monitorObjects_.push_back(std::move(root));
        const auto groups = monitorPatterns(services_);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const std::string path = monitorRoot_ + "/" + std::to_string(i);
            auto object = sdbus::createObject(*connection_, path);
            for (const char* method : {"Release", "Activate"})
                object->registerMethod(kMonitorInterface, method, "", "",
                                       [this, method, path](sdbus::MethodCall call) {
                                           monitorEvent(method, path, call);
                                       });
            for (const char* method : {"DeviceFound", "DeviceLost"})
                object->registerMethod(kMonitorInterface, method, "o", "",
                                       [this, method, path](sdbus::MethodCall call) {
                                           monitorEvent(method, path, call);
                                       });
            object->registerProperty(
                kMonitorInterface, "Type", "s",
                [](sdbus::PropertyGetReply& reply) { reply << std::string("or_patterns"); });
            object->registerProperty(
                kMonitorInterface, "RSSISamplingPeriod", "q",
                [](sdbus::PropertyGetReply& reply) { reply << std::uint16_t{0}; });
            object->registerProperty(
                kMonitorInterface, "Patterns", "a(yyay)",
                [patterns = groups[i]](sdbus::PropertyGetReply& reply) { reply << patterns; });
            object->finishRegistration();
            monitorObjects_.push_back(std::move(object));
        }
    }

    // Called by the bus: answers, and leaves the handling to the loop.
    void monitorEvent(const char* method, const std::string& path, sdbus::MethodCall& call) {
        if (std::string_view(method) == "DeviceFound") ++heard_;
        monitorEvents_.emplace_back(method, path);
        if (monitorEvents_.size() == 1)
            monitorEventTimer_ = runLoop_.oneShotTimer(0s, [this] { handleMonitorEvents(); });
        try {
            if (!call.doesntExpectReply()) call.createReply().send();
        } catch (const sdbus::Error&) {
            // A [noreply] call takes no answer.
        }
    }

    void handleMonitorEvents() {
        auto events = std::move(monitorEvents_);
        monitorEvents_.clear();
        const std::string prefix = monitorRoot_ + "/";
        for (const auto& [method, path] : events) {
            // Events of an earlier registration's monitors are over.
            if (monitor_ == Monitor::none || path.compare(0, prefix.size(), prefix) != 0) continue;
            if (method == "Activate") {
                activated_.insert(path);
                monitorsSettled();
            } else if (method == "Release") {
                if (monitor_ == Monitor::registering)
                    fallBack("bluetoothd released the advertisement monitor " + path +
                             " before activating it (a pattern it does not take, or a kernel "
                             "without pattern monitors)");
                else
                    restartLater("bluetoothd released the advertisement monitor " + path);
                return;
            }
        }
    }

    // Passive scanning runs once RegisterMonitor was answered and every
    // monitor was activated (bluetoothd may activate before it answers).
    void monitorsSettled() {
        if (monitor_ != Monitor::registering || !monitorRegistered_ ||
            activated_.size() + 1 < monitorObjects_.size())
            return;
        activationTimer_.cancel();
        monitor_ = Monitor::active;
        runningSince_ = Clock::now();
        inOutage_ = false;
        armWatchdog();
    }

    // Passive scanning does not work for this scan: it turns active.
    void fallBack(const std::string& why) {
        endMonitor();
        activeOnly_ = true;
        console_.print("BlueZ: " + why + ", scanning actively instead");
        if (scanning_ && state_ == State::poweredOn && discovery_ == Discovery::idle)
            startDiscovery();
    }

    // The monitors are not wanted any more: unregistered when registered, and
    // their objects go.
    void endMonitor() {
        if (monitor_ == Monitor::none && !monitorRegistered_ && monitorObjects_.empty()) return;
        monitor_ = Monitor::none;
        activationTimer_.cancel();
        watchdog_.cancel();
        if (monitorRegistered_) {
            monitorRegistered_ = false;
            unregisterMonitors(monitorRoot_);
        }
        retireObjects();
    }

    void unregisterMonitors(const std::string& root) {
        if (adapterPath_.empty()) return;
        call(
            adapterPath_, kMonitorManager, "UnregisterMonitor",
            [root](sdbus::MethodCall& message) { message << sdbus::ObjectPath(root); },
            [this](sdbus::MethodReply&, const sdbus::Error* error) {
                // DoesNotExist: the daemon dropped them already.
                if (error && isRefusal(error->getName()))
                    console_.print("BlueZ: UnregisterMonitor refused (" + error->getName() + ")");
            });
    }

    // The objects may be in the middle of a call of the bus: they go on the
    // loop's next turn.
    void retireObjects() {
        if (monitorObjects_.empty()) return;
        for (auto& object : monitorObjects_) retiredObjects_.push_back(std::move(object));
        monitorObjects_.clear();
        retireTimer_ = runLoop_.oneShotTimer(0s, [this] { retiredObjects_.clear(); });
    }

    // --- watchdog --------------------------------------------------------

    // Looks four times per watchdog period whether anything was heard, so
    // that a deaf adapter is found within 1.25 periods without a clock read
    // per advertisement.
    void armWatchdog() {
        if (watchdogTime_ <= std::chrono::milliseconds::zero()) return;
        if (watchdogStage_ == 0) watchdogPeriod_ = watchdogTime_;
        heardAtCheck_ = heard_;
        lastHeard_ = Clock::now();
        const auto step = std::max(std::chrono::milliseconds(1), watchdogTime_ / 4);
        watchdog_ = runLoop_.repeatingTimer(step, [this] { checkWatchdog(); });
    }

    void checkWatchdog() {
        if (discovery_ != Discovery::active && monitor_ != Monitor::active) return;
        const auto now = Clock::now();
        if (heard_ != heardAtCheck_) {
            heardAtCheck_ = heard_;
            lastHeard_ = now;
            watchdogStage_ = 0;
            watchdogPeriod_ = watchdogTime_;
            return;
        }
        if (now - lastHeard_ < watchdogPeriod_) return;
        const auto silence = std::chrono::duration_cast<std::chrono::seconds>(now - lastHeard_);
        ++watchdogStage_;
        // Every step after the second waits twice as long as the one before.
        const auto next = watchdogStage_ >= 2 ? std::min<std::chrono::milliseconds>(
                                                    watchdogPeriod_ * 2, kLongestWatchdog)
                                              : watchdogPeriod_;
        if (monitor_ == Monitor::active) {
            console_.print("BlueZ: nothing heard on " + adapterPath_ + " for " +
                               std::to_string(silence.count()) +
                               " s, registering the advertisement monitors again",
                           Console::Priority::warning);
            ++statistics_.watchdogRestarts;
            watchdogPeriod_ = next;
            endMonitor();
            registerMonitors();
            return;
        }
        if (watchdogStage_ >= 2 && powerCycle_) {
            console_.print("BlueZ: still nothing heard on " + adapterPath_ + " for " +
                               std::to_string(silence.count()) + " s, turning it off and on",
                           Console::Priority::warning);
            ++statistics_.powerCycles;
            watchdogPeriod_ = next;
            powerOff();
            return;
        }
        console_.print(
            "BlueZ: nothing heard on " + adapterPath_ + " for " + std::to_string(silence.count()) +
                " s, restarting discovery" +
                (watchdogStage_ >= 2 ? " (turning the adapter off and on is not allowed)" : ""),
            Console::Priority::warning);
        ++statistics_.watchdogRestarts;
        watchdogPeriod_ = next;
        stopDiscovery();
        if (scanning_ && state_ == State::poweredOn) startDiscovery();
    }

    void setPowered(bool on, std::function<void()> failed) {
        call(
            adapterPath_, kPropertiesInterface, "Set",
            [on](sdbus::MethodCall& message) {
                message << kAdapterInterface << "Powered" << sdbus::Variant(on);
            },
            [this, on, failed = std::move(failed)](sdbus::MethodReply&, const sdbus::Error* error) {
                if (!error) return;
                console_.print(std::string("BlueZ: turning ") + adapterPath_ +
                                   (on ? " on" : " off") + " failed (" + error->getName() + ")",
                               Console::Priority::warning);
                failed();
            });
    }

    void powerOff() {
        powerCycling_ = true;
        setPowered(false, [this] { powerCycling_ = false; });
    }

    // The watchdog's adapter went off: on again; the scan resumes as after
    // any power cycle, when the host asks for it on poweredOn.
    void powerOn() {
        powerCycling_ = false;
        setPowered(true, [] {});
    }

    Central& owner_;
    RunLoop& runLoop_;
    Console& console_;
    const std::optional<std::string> wantedAdapter_;
    const std::chrono::milliseconds watchdogTime_;
    const bool powerCycle_;
    const ScanMode scanMode_;
    const std::chrono::milliseconds activationWait_;
    std::weak_ptr<CentralDelegate> delegate_;
    Statistics statistics_;

    State state_ = State::unknown;
    bool scanning_ = false;  // requested with the adapter on, and not ended since
    Discovery discovery_ = Discovery::idle;
    bool discovering_ = false;  // the adapter's Discovering property
    std::vector<ServiceUUID> services_;

    bool hasMonitorManager_ = false;  // the adapter has AdvertisementMonitorManager1
    bool activeOnly_ = false;         // passive failed for this scan
    Monitor monitor_ = Monitor::none;
    bool monitorRegistered_ = false;   // RegisterMonitor succeeded, not unregistered since
    std::uint64_t registration_ = 0;   // the current registration's number, in its paths
    std::string monitorRoot_;          // its root
    std::set<std::string> activated_;  // its monitors that got Activate
    // Monitor events are handled outside the bus's processing, where the
    // objects they arrive on may go.
    std::vector<std::pair<std::string, std::string>> monitorEvents_;  // method, path

    std::chrono::milliseconds restartDelay_ = kFirstRestart;
    Clock::time_point runningSince_{};  // when discovery last became active
    bool inOutage_ = false;             // its console line was written

    std::uint64_t heard_ = 0;  // Device1 signals of the adapter
    std::uint64_t heardAtCheck_ = 0;
    Clock::time_point lastHeard_{};
    std::chrono::milliseconds watchdogPeriod_{};
    int watchdogStage_ = 0;  // steps taken since anything was heard
    bool powerCycling_ = false;

    std::unique_ptr<sdbus::IConnection> connection_;
    std::vector<sdbus::Slot> slots_;
    std::vector<std::unique_ptr<sdbus::IObject>> monitorObjects_;  // root first
    std::vector<std::unique_ptr<sdbus::IObject>> retiredObjects_;  // freed on the next turn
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
    Timer discoveringWait_;
    Timer watchdog_;
    Timer activationTimer_;
    Timer monitorEventTimer_;
    Timer retireTimer_;
};

BlueZCentral::BlueZCentral(RunLoop& runLoop, Console& console, std::optional<std::string> adapter)
    : BlueZCentral(runLoop, console, Settings{std::move(adapter)}) {}

BlueZCentral::BlueZCentral(RunLoop& runLoop, Console& console, Settings settings) {
    if (!settings.adapter) settings.adapter = adapterFromEnvironment();
    const auto& adapter = settings.adapter;
    if (adapter && !isAdapterName(*adapter) && !isAdapterAddress(*adapter))
        throw std::invalid_argument("not a Bluetooth adapter name or address: \"" +
                                    adapter->substr(0, 32) +
                                    "\" (expected hci0, hci1, ... or 00:1A:7D:DA:71:13)");
    impl_ = std::make_unique<Impl>(*this, runLoop, console, std::move(settings));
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
bool BlueZCentral::isScanningPassively() const {
    return impl_->isScanningPassively();
}
BlueZCentral::Statistics BlueZCentral::statistics() const {
    return impl_->statistics();
}
std::size_t BlueZCentral::devicesKnown() const {
    return impl_->devicesKnown();
}

bool BlueZCentral::isAdapterAddress(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok =
            i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return false;
    }
    return true;
}

bool BlueZCentral::isAdapterName(std::string_view name) {
    if (name.size() < 4 || name.size() > 8 || name.substr(0, 3) != "hci") return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vellble

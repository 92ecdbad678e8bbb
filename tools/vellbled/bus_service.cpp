/*
 * Serves the daemon's state on D-Bus: properties are read from plain fields, signals announce
 * changes, and two methods pass on to the daemon's handlers. The constructor registers the whole
 * object before taking the bus name, then hands the connection to a driver on the run loop. The
 * setters and newSet() store a value before announcing it, so a getter called for the announcement
 * returns the new one. Outgoing signals and the delayed method reply go through emit(), which
 * absorbs bus errors and prompts the driver.
 */
#include "bus_service.hpp"

#include <stdexcept>
#include <utility>

namespace vellble::daemon {

using cli::kReceiverBusName;
using cli::kReceiverInterface;
using cli::kReceiverObjectPath;

BusService::BusService(RunLoop& loop, std::string_view bus, Handlers handlers,
                       std::function<void(const std::string&)> lost)
    : connection_(cli::connectToBus(bus)), handlers_(std::move(handlers)) {
    const std::string interface = kReceiverInterface;
    object_ = sdbus::createObject(*connection_, kReceiverObjectPath);
    const auto property = [&](const char* name, auto getter) {
        object_->registerProperty(name)
            .onInterface(interface)
            .withGetter(std::move(getter))
            .withUpdateBehavior(sdbus::Flags::EMITS_CHANGE_SIGNAL);
    };
    property("State", [this] { return state_; });
    property("Adapter", [this] { return adapter_; });
    property("UnitsHeard", [this] { return unitsHeard_; });
    property("LastResult", [this] { return lastResult_; });
    property("ReferenceDataVersion", [this] { return referenceDataVersion_; });
    object_->registerSignal("NewSet")
        .onInterface(interface)
        .withParameters<std::string, std::string>("json", "line");
    object_->registerSignal("StateChanged")
        .onInterface(interface)
        .withParameters<std::string>("state");
    object_->registerSignal("PassReported")
        .onInterface(interface)
        .withParameters<std::string>("report");
    object_->registerMethod("GetResults")
        .onInterface(interface)
        .withOutputParamNames("results")
        .implementedAs([this] {
            return handlers_.results ? handlers_.results() : std::vector<std::string>{};
        });
    object_->registerMethod("UpdateReferenceData")
        .onInterface(interface)
        .withOutputParamNames("updated")
        .implementedAs([this](sdbus::Result<bool>&& result) {
            // With no handler set, the caller gets false at once instead of waiting for a reply
            // that would not come.
            if (!handlers_.updateReferenceData) {
                result.returnResults(false);
                return;
            }
            // The reply goes out when the update has finished, on the loop.
            auto shared = std::make_shared<sdbus::Result<bool>>(std::move(result));
            // The update may finish after this service is destroyed. The weak pointer to alive_
            // then reads as expired and the callback returns before touching `this`. The result
            // sits in a shared pointer because std::function needs a copyable callable.
            handlers_.updateReferenceData(
                [this, alive = std::weak_ptr<bool>(alive_), shared](bool updated) {
                    if (alive.expired()) return;
                    emit([&] { shared->returnResults(updated); });
                });
        });
    // Registration is complete before the name is requested, so a client that sees the name appear
    // finds all members in place.
    object_->finishRegistration();
    try {
        connection_->requestName(kReceiverBusName);
    } catch (const sdbus::Error& e) {
        throw std::runtime_error(std::string("cannot own the name ") + kReceiverBusName +
                                 " on the " + std::string(bus) + " bus: " + e.getMessage() +
                                 " (another vellbled running, or the bus's policy refuses it)");
    }
    driver_ = std::make_unique<cli::BusConnectionDriver>(loop, *connection_, std::move(lost));
}

BusService::~BusService() {
    // The driver stops watching before the object and the connection go.
    driver_.reset();
    object_.reset();
    if (connection_) {
        try {
            connection_->releaseName(kReceiverBusName);
        } catch (const sdbus::Error&) {
            // The bus is gone already: so is the name.
        }
    }
}

// Runs `send` before returning, so the callers' lambdas may capture locals by reference. driver_
// is null until the constructor's last step, hence the check.
void BusService::emit(const std::function<void()>& send) {
    try {
        send();
    } catch (const sdbus::Error&) {
        // A connection that failed is reported by the driver; nothing to add.
    }
    if (driver_) driver_->processSoon();
}

// `property` must be a name registered in the constructor, and its field must already hold the new
// value.
void BusService::changed(const char* property) {
    emit([&] { object_->emitPropertiesChangedSignal(kReceiverInterface, {property}); });
}

// The daemon's refresh calls this every 200 ms; the comparison keeps an unchanged state off the
// bus.
void BusService::setState(const std::string& state) {
    if (state == state_) return;
    state_ = state;
    changed("State");
    emit([&] {
        object_->emitSignal("StateChanged").onInterface(kReceiverInterface).withArguments(state_);
    });
}

void BusService::setAdapter(const std::string& adapter) {
    if (adapter == adapter_) return;
    adapter_ = adapter;
    changed("Adapter");
}

void BusService::setUnitsHeard(std::uint64_t units) {
    if (units == unitsHeard_) return;
    unitsHeard_ = units;
    changed("UnitsHeard");
}

void BusService::setReferenceDataVersion(const std::string& version) {
    if (version == referenceDataVersion_) return;
    referenceDataVersion_ = version;
    changed("ReferenceDataVersion");
}

// Unlike the setters this does not compare: two equal results are two deliveries, and both are
// signalled. LastResult is updated first, so it already holds this result when NewSet goes out.
void BusService::newSet(const std::string& json, const std::string& line) {
    lastResult_ = json;
    changed("LastResult");
    emit([&] {
        object_->emitSignal("NewSet").onInterface(kReceiverInterface).withArguments(json, line);
    });
}

void BusService::passReported(const std::string& report) {
    emit([&] {
        object_->emitSignal("PassReported").onInterface(kReceiverInterface).withArguments(report);
    });
}

}  // namespace vellble::daemon

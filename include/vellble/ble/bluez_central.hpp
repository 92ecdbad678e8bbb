#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellble/ble/central.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// The central role on Linux: BlueZ (bluetoothd) over the system D-Bus.
//
// Everything runs on the run loop's thread: the bus connection's descriptor is
// watched by the loop and its messages are handled when it is readable or when
// the connection's own timeout passes. Nothing blocks on the daemon but the
// short subscription calls made when connecting.
//
// Adapter: the one named at creation ("hci1", or its address
// "00:1A:7D:DA:71:13"), else the one named by the environment variable
// VELLBLE_ADAPTER, else the powered org.bluez.Adapter1 of the lowest object
// path, else the lowest path. State: no system bus, no org.bluez on it or no such
// adapter → unsupported; Powered → poweredOn / poweredOff; a call refused
// (AccessDenied, NotAuthorized, NotPermitted) → unauthorized; bluetoothd leaving
// the bus, or the adapter going away → resetting, and the state is read again
// when it comes back. A lost bus is reconnected every 5 seconds. Every change of
// state reaches the delegate.
//
// Active scanning (discovery, the default) always asks BlueZ for duplicates
// ({Transport: "le", DuplicateData: true}): a receiver of frames repeated many
// times a second needs every one of them. The filter also carries
// RSSI: -127, the lowest value BlueZ accepts, which filters nothing out: since
// mid-2026 bluetoothd signals every advertisement's RSSI only to a filter with
// an RSSI or Pathloss entry, and otherwise only changes of 8 dBm or more,
// which would leave the pass tracker with values in 8 dB steps. The service identifiers are
// not handed to BlueZ (its filter matches the advertised UUID list, which a
// roadside unit need not carry): an advertisement is handed on when a key of
// its service data is one of them (any, when the scan names none).
//
// Discovery counts as started only once the adapter's Discovering property
// is true: StartDiscovery's answer alone does not tell (bluetoothd answers
// org.bluez.Error.InProgress both to a client already discovering and to one
// whose start the kernel refused, whose session it then drops). Discovering
// turning false while the host scans (another program, the kernel, a
// suspend), a start answered without Discovering following within 2 s, and
// the failures Failed, NotReady and Busy each start the discovery again after
// 1 s, then 2, 4, ... up to 30 s between attempts, with one console line per
// outage; the delay starts again at 1 s once discovery ran for 30 s. A call
// refused makes the central unauthorized; an adapter whose object is gone
// (UnknownObject) is looked for again, as when it is unplugged.
//
// The watchdog: while discovering, when no device of the adapter has been
// heard of (any Device1 signal, roadside unit or not) for `watchdog`, the
// discovery is stopped and started again; when that does not help either, the
// adapter is turned off and on through its Powered property if `powerCycle`
// allows, else discovery is restarted again. Each step is a console line and
// a count in statistics(); after the second, the watchdog waits twice as long
// before the next (up to 30 minutes), and anything heard resets it.
//
// Passive scanning (Settings::scanMode passive, or automatic where the daemon
// offers it): instead of discovery, which sends a scan request to every unit
// and phone around, the central registers advertisement monitors with the
// adapter's org.bluez.AdvertisementMonitorManager1. That interface exists only
// when bluetoothd runs with `Experimental = true` in the [General] section of
// /etc/bluetooth/main.conf (or with -E), from BlueZ 5.56 with Linux 5.12 or
// later (RSSISamplingPeriod makes bluetoothd use the kernel's pattern monitor
// with RSSI settings; an older kernel refuses it and the monitors are
// released); bluetoothd before 5.72 never matches service data against a
// pattern itself, so with a controller that does not match either, 5.72 is the
// first that hears roadside units passively. From Linux 5.14 the
// kernel turns off the controller's duplicate filter while monitors run, so a
// controller that filters by address alone no longer hides changed frames.
// The monitors (org.bluez.AdvertisementMonitor1, Type "or_patterns",
// RSSISamplingPeriod 0: every packet) are the central's own objects on its own
// bus connection, under an ObjectManager at the registered root. Their
// patterns are on service data (AD type 0x16): the identifier's little-endian
// bytes at offset 0 (01 FF for FF01), which a controller that does the
// matching itself compares with the AD structure's data; and a roadside
// frame's first byte, its order 1 to 10, at offset 0, which bluetoothd's own
// matching (when the controller does not match) compares with the data after
// the identifier. bluetoothd puts one monitor's patterns in one kernel command
// whose length is one byte, which holds seven patterns, so they are spread
// over monitors of at most seven. Passive scanning counts as running once
// every monitor got Activate; the advertisements come as Device1 signals as
// in discovery. The daemon lacking the interface (for `passive`; `automatic`
// then scans actively without a word), RegisterMonitor failing, a monitor
// released before it was activated, or no Activate within
// Settings::activationWait each make the scan active, with one console line
// naming why; the next scan (after a power cycle, a daemon restart or a stop)
// tries passive again. A monitor released while it runs (the kernel removed
// it) is registered again after the backoff above. Stopping the scan
// unregisters the monitors.
//
// What passive scanning costs: with no discovery session asking for
// duplicates, bluetoothd signals a device's ServiceData only when it changed,
// so a frame repeated back to back arrives once (and the device's other
// entries ride along, as the daemon keeps them), and with no discovery filter
// carrying RSSI it signals RSSI only when it moved by 8 dBm or more (device.c's
// threshold; it holds for every monitor-found device), so the pass tracker
// gets coarser values. That is why `active` stays the default.
//
// The watchdog in passive mode registers the monitors again after the silence
// (with the same doubling wait), and never turns the adapter off and on:
// without discovery only roadside units are heard, and a road without them is
// silent.
//
// Each Device1 signal of the adapter (InterfacesAdded or PropertiesChanged)
// whose ServiceData holds a key of the Bluetooth base form
// 0000XXXX-0000-1000-8000-00805f9b34fb is one advertisement, with the 16-bit
// entries of its service data and the RSSI of the same signal (else the
// device's last one). A change of RSSI alone is no advertisement. Messages of
// unexpected types are skipped, with one console line per kind.
class VELLBLE_EXPORT BlueZCentral final : public Central {
  public:
    // How the central scans (see above).
    enum class ScanMode {
        active,     // discovery (StartDiscovery)
        passive,    // advertisement monitors, else discovery with a console line
        automatic,  // advertisement monitors where the daemon offers them, else discovery
    };

    struct Settings {
        // "hci0", "hci1", ... or an address; else VELLBLE_ADAPTER, else the
        // first powered one.
        std::optional<std::string> adapter;
        // Nothing heard for this long while discovering wakes the watchdog;
        // zero turns it off.
        std::chrono::milliseconds watchdog{std::chrono::seconds(90)};
        // Whether the watchdog may turn the adapter off and on. Off by default:
        // it disturbs every other user of the adapter, which a one-shot command
        // should not do; a service that owns the adapter turns it on.
        bool powerCycle = false;
        ScanMode scanMode = ScanMode::active;
        // How long the monitors may take to be activated before the scan
        // turns active.
        std::chrono::milliseconds activationWait{std::chrono::seconds(5)};
    };

    // What the central did to keep discovery running.
    struct Statistics {
        // Discovery started again after it stopped or failed, or the monitors
        // registered again after bluetoothd released them.
        std::uint64_t discoveryRestarts = 0;
        // Either restarted because nothing was heard.
        std::uint64_t watchdogRestarts = 0;
        std::uint64_t powerCycles = 0;  // the adapter turned off and on by the watchdog
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    // Connects on `runLoop` once it runs; `runLoop` and `console` must outlive
    // the central. `adapter` ("hci0", "hci1", ... or an address) must be a valid
    // adapter name or address (std::invalid_argument otherwise, as for a bad
    // VELLBLE_ADAPTER).
    BlueZCentral(RunLoop& runLoop, Console& console,
                 std::optional<std::string> adapter = std::nullopt);
    BlueZCentral(RunLoop& runLoop, Console& console, Settings settings);
    ~BlueZCentral() override;
    BlueZCentral(const BlueZCentral&) = delete;
    BlueZCentral& operator=(const BlueZCentral&) = delete;

    void setDelegate(std::weak_ptr<CentralDelegate> delegate) override;
    State state() const override;
    bool isScanning() const override;
    // With the adapter powered on: sets the discovery filter and starts
    // discovery (once; a further call only changes the services handed on).
    // The options are those of CBCentralManagerScanConfig; duplicates are always
    // reported.
    void scanForPeripherals(const std::vector<ServiceUUID>& services,
                            const BLEDictionary& options) override;
    void stopScan() override;

    // The adapter in use ("hci0"), once one was found.
    std::optional<std::string> adapterName() const;
    // Whether the scan runs through activated advertisement monitors.
    bool isScanningPassively() const;
    Statistics statistics() const;

    // Whether `name` is an adapter name: "hci" and a decimal number.
    static bool isAdapterName(std::string_view name);
    // Whether `text` is a Bluetooth address: six hexadecimal pairs joined by
    // colons, either case ("00:1A:7D:DA:71:13").
    static bool isAdapterAddress(std::string_view text);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble

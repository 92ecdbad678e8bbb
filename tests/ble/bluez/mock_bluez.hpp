#pragma once

// A private system bus (dbus-daemon with the project's configuration, its
// socket in a temporary directory) and the project's BlueZ mock on it
// (python3-dbusmock with tests/ble/bluez/bluez_mock.py). Both are started by
// the constructor, which points DBUS_SYSTEM_BUS_ADDRESS at the bus, and stopped
// by their process ids when the object goes away.

#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellble::test {

class MockBlueZ {
  public:
    using ServiceData =
        std::map<std::string, std::vector<std::uint8_t>>;  // 128-bit UUID text → bytes

    struct Options {
        // The adapters carry org.bluez.AdvertisementMonitorManager1, as with
        // bluetoothd's Experimental setting.
        bool monitorManager = false;
    };

    // Starts the bus and the mock with `adapters` (powered on); throws
    // std::runtime_error when either does not come up within a generous time.
    explicit MockBlueZ(const std::vector<std::string>& adapters = {"hci0"});
    MockBlueZ(const std::vector<std::string>& adapters, Options options);
    ~MockBlueZ();
    MockBlueZ(const MockBlueZ&) = delete;
    MockBlueZ& operator=(const MockBlueZ&) = delete;

    const std::string& address() const { return address_; }

    // The control methods of the mock (see bluez_mock.py).
    void addAdapter(const std::string& name, bool powered);
    void removeAdapter(const std::string& name);
    void setPowered(const std::string& adapter, bool powered);
    void addDevice(const std::string& adapter, const std::string& address, std::int16_t rssi,
                   const ServiceData& services,
                   const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturer = {});
    void advertise(const std::string& adapter, const std::string& address, std::int16_t rssi,
                   const ServiceData& services);
    void advertiseServiceData(const std::string& adapter, const std::string& address,
                              const ServiceData& services);
    void changeRSSI(const std::string& adapter, const std::string& address, std::int16_t rssi);
    void advertiseMistyped(const std::string& adapter, const std::string& address,
                           const std::string& kind);
    void refuse(bool refuse);
    // The next `count` StartDiscovery calls fail with org.bluez.Error.Failed.
    void failStarts(std::uint32_t count);
    // The next `count` StartDiscovery calls answer org.bluez.Error.InProgress
    // without starting discovery, as bluetoothd does when the kernel fails.
    void inProgressStarts(std::uint32_t count);
    // On: RSSI is signalled only when it moved by 8 dBm or more, unless a
    // client's filter has an RSSI or Pathloss entry (newer bluetoothd).
    void rssiThreshold(bool on);
    // Discovery ends under every client (the kernel or another program).
    void endDiscovery(const std::string& adapter);
    // The adapter reports nothing until `until`: "discovery" (a new
    // StartDiscovery), "power" (a power cycle) or "never".
    void silence(const std::string& adapter, const std::string& until);
    void restart(std::chrono::milliseconds away);
    // What RegisterMonitor does: "activate" (the default), "silent" (answers
    // but never activates), "release" (answers, then releases every monitor,
    // as when the kernel refuses them) or the name of an error to answer with.
    void setMonitorAnswer(const std::string& answer);
    // Where patterns are matched: "bluetoothd" (the default; a service data
    // pattern's offset counts after the UUID) or "controller" (offloaded; the
    // offset counts from the UUID's bytes).
    void setMonitorMatching(const std::string& matching);
    // The kernel removes the adapter's monitors: each gets Release.
    void releaseMonitors(const std::string& adapter);
    void playCapture(const std::string& adapter, const std::string& capture, double start,
                     double end);
    // Stops the bus itself (the mock goes with it).
    void stopBus();
    // What the adapters were asked: "hci0 SetDiscoveryFilter DuplicateData=1 RSSI=-127
    // Transport=le", "hci0 StartDiscovery", "hci0 StartDiscovery InProgress",
    // "hci0 Powered=0", "hci0 RegisterMonitor /path", "hci0 monitor /path/0
    // period=0 16@0:01ff ...", "hci0 Activate /path/0", "hci0 Release /path/0",
    // "hci0 DeviceFound /path/0 dev_AA_00_00_00_00_01", "hci0 UnregisterMonitor
    // /path", ...
    std::vector<std::string> log();

    // The full 128-bit text of a 16-bit identifier.
    static std::string uuid128(std::uint16_t shortUUID);

  private:
    void waitForMock();
    sdbus::IProxy& control();

    TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> control_;
};

}  // namespace vellble::test

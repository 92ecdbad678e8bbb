/*
 * Runs a D-Bus daemon and a Python mock of BlueZ as child processes and drives the mock over the
 * bus. Construction goes in steps that depend on each other: start the daemon, point the
 * environment at its socket, connect, start the mock, then wait until it owns org.bluez. After
 * that, the control methods are blocking D-Bus calls through one proxy, made on first use. A
 * child's pid is set to -1 once it has been reaped, and stop() relies on that to leave a finished
 * child alone.
 */
#include "ble/bluez/mock_bluez.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellble::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;  // a loaded machine starts Python slowly

// Starts args[0], which must be a full path because posix_spawn does not search PATH, and returns
// its pid without waiting. The child's output goes to the log file, which logOf can quote if the
// child stops early.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
    // posix_spawn wants an array of mutable char pointers ended by a null. They point into this
    // copy, so argv must not change or go away before the call.
    std::vector<std::string> argv = args;
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
    // made a duplicate of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Polls without blocking. A true result also reaps the child, after which the kernel may reuse the
// pid, so callers must reset their copy to -1.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Ends a child and reaps it, leaving pid at -1 so that a second call does nothing.
void stop(pid_t& pid) {
    // This guard matters: kill() with -1 would signal every process the user may signal, and 0 the
    // caller's own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Up to 200 polls 50 ms apart give the child about 10 seconds to act on SIGTERM.
    for (int i = 0; i < 200; ++i) {
        if (exited(pid)) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// Returns at most the first 4096 bytes of a log, for use in an exception message. A file that
// cannot be opened gives an empty text, so the original failure is still the one reported.
std::string logOf(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return {};
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return text;
}

}  // namespace

MockBlueZ::MockBlueZ(const std::vector<std::string>& adapters) : MockBlueZ(adapters, Options{}) {}

MockBlueZ::MockBlueZ(const std::vector<std::string>& adapters, Options options) {
    const auto socket = dir_ / "system_bus_socket";
    address_ = "unix:path=" + socket.string();
    daemon_ =
        spawn({"/usr/bin/dbus-daemon", "--config-file=" VELLBLE_BLUEZ_TEST_DIR "/system_bus.conf",
               "--address=" + address_, "--nofork", "--nopidfile"},
              dir_ / "dbus-daemon.log");
    // Must come before the connection and the mock: createSystemBusConnection reads this variable,
    // and the mock inherits it through environ.
    environment_ = std::make_unique<ScopedEnvironment>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());

    // One deadline covers both loops below, the wait for the socket file and the wait for a
    // connection. waitForMock starts a new one of its own.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!std::filesystem::exists(socket)) {
        // Without this check a daemon that fails at once, say on a bad configuration, would be
        // reported only after the full minute and without its log.
        if (exited(daemon_)) {
            daemon_ = -1;
            throw std::runtime_error("dbus-daemon stopped: " + logOf(dir_ / "dbus-daemon.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("dbus-daemon did not start");
        std::this_thread::sleep_for(20ms);
    }
    // The socket appears a moment before the daemon listens on it.
    while (!connection_) {
        try {
            connection_ = sdbus::createSystemBusConnection();
        } catch (const sdbus::Error& e) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(std::string("cannot connect to the private bus: ") +
                                         e.what());
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string list;
    // Builds the inside of a JSON array: hci0 and hci1 become "hci0", "hci1", and no adapters give
    // an empty array. Names are not escaped, so they must not contain quotes or backslashes.
    for (const auto& adapter : adapters) list += (list.empty() ? "\"" : ", \"") + adapter + "\"";
    mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                   VELLBLE_BLUEZ_TEST_DIR "/bluez_mock.py", "--parameters",
                   "{\"adapters\": [" + list + "], \"monitor_manager\": " +
                       (options.monitorManager ? "true" : "false") + "}"},
                  dir_ / "mock.log");
    waitForMock();
}

// The proxy uses the connection, so it goes first, and the mock is stopped while its bus still
// runs. After stopBus() the pointers are null and the pids -1, so nothing is left to do here.
MockBlueZ::~MockBlueZ() {
    control_.reset();
    connection_.reset();
    stop(mock_);
    stop(daemon_);
}

// Polls until the mock has claimed its bus name, so that the constructor does not return before
// org.bluez has an owner.
void MockBlueZ::waitForMock() {
    auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        bool owned = false;
        // The question goes to the bus daemon itself, which answers false while the name has no
        // owner. A call to org.bluez would fail with an error instead.
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments("org.bluez")
            .storeResultsTo(owned);
        if (owned) return;
        if (exited(mock_)) {
            mock_ = -1;
            throw std::runtime_error("the BlueZ mock stopped: " + logOf(dir_ / "mock.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the BlueZ mock did not start");
        std::this_thread::sleep_for(50ms);
    }
}

// Makes the proxy on first use and keeps it for later calls. It needs a live connection_, so no
// control method, log() included, may be called after stopBus().
sdbus::IProxy& MockBlueZ::control() {
    if (!control_) control_ = sdbus::createProxy(*connection_, "org.bluez", "/");
    return *control_;
}

namespace {
constexpr const char* kControl = "org.vellble.BlueZMock";
}

// As in the methods below, the call is sent when the full expression ends and blocks for the
// reply. An error reply is thrown as sdbus::Error.
void MockBlueZ::addAdapter(const std::string& name, bool powered) {
    control().callMethod("AddAdapter").onInterface(kControl).withArguments(name, powered);
}
void MockBlueZ::removeAdapter(const std::string& name) {
    control().callMethod("RemoveAdapter").onInterface(kControl).withArguments(name);
}
void MockBlueZ::setPowered(const std::string& adapter, bool powered) {
    control().callMethod("SetPowered").onInterface(kControl).withArguments(adapter, powered);
}
// sdbus-c++ derives the D-Bus signature from the C++ argument types, here ssna{say}a{qay}.
// Changing a parameter's type changes the message, and the mock's method has to match.
void MockBlueZ::addDevice(const std::string& adapter, const std::string& address, std::int16_t rssi,
                          const ServiceData& services,
                          const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturer) {
    control()
        .callMethod("AddDevice")
        .onInterface(kControl)
        .withArguments(adapter, address, rssi, services, manufacturer);
}
void MockBlueZ::advertise(const std::string& adapter, const std::string& address, std::int16_t rssi,
                          const ServiceData& services) {
    control()
        .callMethod("Advertise")
        .onInterface(kControl)
        .withArguments(adapter, address, rssi, services);
}
void MockBlueZ::advertiseServiceData(const std::string& adapter, const std::string& address,
                                     const ServiceData& services) {
    control()
        .callMethod("AdvertiseServiceData")
        .onInterface(kControl)
        .withArguments(adapter, address, services);
}
void MockBlueZ::changeRSSI(const std::string& adapter, const std::string& address,
                           std::int16_t rssi) {
    control().callMethod("ChangeRSSI").onInterface(kControl).withArguments(adapter, address, rssi);
}
void MockBlueZ::advertiseMistyped(const std::string& adapter, const std::string& address,
                                  const std::string& kind) {
    control()
        .callMethod("AdvertiseMistyped")
        .onInterface(kControl)
        .withArguments(adapter, address, kind);
}
void MockBlueZ::refuse(bool refuse) {
    control().callMethod("Refuse").onInterface(kControl).withArguments(refuse);
}
void MockBlueZ::failStarts(std::uint32_t count) {
    control().callMethod("FailStarts").onInterface(kControl).withArguments(count);
}
void MockBlueZ::inProgressStarts(std::uint32_t count) {
    control().callMethod("InProgressStarts").onInterface(kControl).withArguments(count);
}
void MockBlueZ::rssiThreshold(bool on) {
    control().callMethod("RSSIThreshold").onInterface(kControl).withArguments(on);
}
void MockBlueZ::endDiscovery(const std::string& adapter) {
    control().callMethod("EndDiscovery").onInterface(kControl).withArguments(adapter);
}
void MockBlueZ::silence(const std::string& adapter, const std::string& until) {
    control().callMethod("Silence").onInterface(kControl).withArguments(adapter, until);
}
void MockBlueZ::restart(std::chrono::milliseconds away) {
    // The cast makes the argument a D-Bus uint32 (u), where the plain count would go out as a
    // signed 64-bit x. A pause of 1500 ms is sent as 1500; negative values would wrap.
    control().callMethod("Restart").onInterface(kControl).withArguments(
        static_cast<std::uint32_t>(away.count()));
}
void MockBlueZ::setMonitorAnswer(const std::string& answer) {
    control().callMethod("SetMonitorAnswer").onInterface(kControl).withArguments(answer);
}
void MockBlueZ::setMonitorMatching(const std::string& matching) {
    control().callMethod("SetMonitorMatching").onInterface(kControl).withArguments(matching);
}
void MockBlueZ::releaseMonitors(const std::string& adapter) {
    control().callMethod("ReleaseMonitors").onInterface(kControl).withArguments(adapter);
}
void MockBlueZ::playCapture(const std::string& adapter, const std::string& capture, double start,
                            double end) {
    control()
        .callMethod("PlayCapture")
        .onInterface(kControl)
        .withArguments(adapter, capture, start, end);
}
// Stops the daemon before the mock, the reverse of the destructor, so the bus disappears while the
// mock is still attached. DBUS_SYSTEM_BUS_ADDRESS stays set until the object goes away, so later
// connection attempts still aim at the stopped bus.
void MockBlueZ::stopBus() {
    control_.reset();
    connection_.reset();
    stop(daemon_);
    stop(mock_);
}

std::vector<std::string> MockBlueZ::log() {
    std::vector<std::string> lines;
    control().callMethod("Log").onInterface(kControl).storeResultsTo(lines);
    return lines;
}

// Puts the 16-bit value into the Bluetooth base UUID: 0xff01 gives
// 0000ff01-0000-1000-8000-00805f9b34fb. Digits are lower case and padded to four, and the 36
// characters and the terminator fit the buffer.
std::string MockBlueZ::uuid128(std::uint16_t shortUUID) {
    char text[40];
    std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", shortUUID);
    return text;
}

}  // namespace vellble::test

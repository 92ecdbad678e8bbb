/*
 * Tests the messages sent to a service manager by playing the manager: a datagram socket is bound
 * in a temporary folder and NOTIFY_SOCKET names it. Each call on the notifier should arrive as one
 * datagram, which the test reads back in order. The environment is set before a notifier is built
 * and restored when the scope ends, so the cases do not affect each other.
 */
#include "systemd_notifier.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellble::daemon {
namespace {

// A service manager's notification socket of the test's own: a datagram
// socket bound in a temporary folder.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; as the address starts zeroed, the
        // path always ends in a null byte.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }
    // The object owns the descriptor, and a copy would close it a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, or "" when none came within a second.
    std::string next() const {
        pollfd ready{fd_, POLLIN, 0};
        // Poll returns 1 when the socket is ready, 0 when the second has passed and -1 on an
        // error; the last two both give the empty string.
        if (::poll(&ready, 1, 1000) != 1) return "";
        char buffer[4096];
        // One recv takes exactly one datagram, so two notifications are never joined; anything
        // beyond 4096 bytes of one would be cut off.
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }
    // True when nothing is waiting.
    bool empty() const {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 0;
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST(SystemdNotifier, SendsEachNotificationToTheManagersSocket) {
    test::TempDir dir;
    NotifySocket manager(dir / "notify");
    const test::ScopedEnvironment socket("NOTIFY_SOCKET", (dir / "notify").c_str());
    // Unsets the variable, so that a watchdog time in the environment of the test run itself
    // cannot give this notifier an interval.
    const test::ScopedEnvironment watchdog("WATCHDOG_USEC", nullptr);
    SystemdNotifier notifier;
    EXPECT_TRUE(notifier.enabled());
    EXPECT_FALSE(notifier.watchdogPingInterval());
    notifier.ready();
    EXPECT_EQ(manager.next(), "READY=1");
    notifier.status("hci0 scanning, 3 units heard\nlast: 1203");
    // One line: a line break would start another assignment.
    EXPECT_EQ(manager.next(), "STATUS=hci0 scanning, 3 units heard last: 1203");
    notifier.watchdog();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    notifier.stopping();
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_TRUE(manager.empty());
}

TEST(SystemdNotifier, PingsTheWatchdogAtHalfTheTimeAskedForThisProcess) {
    test::TempDir dir;
    // The socket is needed even though nothing is read from it: without a manager there is no ping
    // interval, whatever WATCHDOG_USEC says.
    NotifySocket manager(dir / "notify");
    const test::ScopedEnvironment socket("NOTIFY_SOCKET", (dir / "notify").c_str());
    struct Case {
        const char* usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> interval;
    };
    // The variable counts microseconds: 30000000 is 30 s, half of which is 15 s. Without a process
    // id the request holds for this process; zero and text that is no number give no interval.
    const std::vector<Case> cases = {
        {"30000000", std::nullopt, std::chrono::seconds(15)},
        {"30000000", std::to_string(::getpid()), std::chrono::seconds(15)},
        // Asked of another process (the one that started this one).
        {"30000000", std::to_string(::getppid()), std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"soon", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec) + " " + c.pid.value_or("-"));
        const test::ScopedEnvironment usec("WATCHDOG_USEC", c.usec);
        const test::ScopedEnvironment pid("WATCHDOG_PID", c.pid ? c.pid->c_str() : nullptr);
        const SystemdNotifier notifier;
        EXPECT_EQ(notifier.watchdogPingInterval(), c.interval);
    }
}

TEST(SystemdNotifier, DoesNothingWithoutAManager) {
    const test::ScopedEnvironment socket("NOTIFY_SOCKET", nullptr);
    // A valid watchdog time is set on purpose, so that the missing interval can only come from the
    // missing socket.
    const test::ScopedEnvironment usec("WATCHDOG_USEC", "30000000");
    SystemdNotifier notifier;
    EXPECT_FALSE(notifier.enabled());
    EXPECT_FALSE(notifier.watchdogPingInterval());
    // Nothing can be received here; the test passes when these calls return without throwing or
    // crashing.
    notifier.ready();
    notifier.status("idle");
    notifier.watchdog();
    notifier.stopping();
}

}  // namespace
}  // namespace vellble::daemon

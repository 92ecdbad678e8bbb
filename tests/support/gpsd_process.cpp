/*
 * Finds, starts and stops a gpsd process for tests, and builds the position sentences to feed it.
 * start() spawns the program with its output going to a log file and keeps the process id in pid_,
 * which stop() and signal() act on. An id of -1 means that nothing is running, and this is what
 * makes stop() harmless to repeat, as the destructor does. Call stop() before starting the same
 * object again, because it keeps track of one process only.
 */
#include "support/gpsd_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "support/read_whole.hpp"

extern char** environ;

namespace vellble::test {

using namespace std::chrono_literals;

namespace {

// NMEA's ddmm.mmmm (or dddmm.mmmm) of `degrees` >= 0.
std::string nmeaAngle(double degrees, int width) {
    // Whole degrees and minutes are written side by side: 48.5 with width 2 gives "4830.0000", and
    // 7.25 with width 3 gives "00715.0000". The minutes take 7 characters, zero-padded, so that a
    // reader can split the field by position.
    const double whole = std::floor(degrees);
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%07.4f", width, static_cast<int>(whole),
                  (degrees - whole) * 60);
    return text;
}

}  // namespace

std::string rmcSentenceNow(double latitude, double longitude, double metresPerSecond) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char time[16], date[16], knots[16];
    std::strftime(time, sizeof time, "%H%M%S.00", &utc);
    std::strftime(date, sizeof date, "%d%m%y", &utc);
    // Speed goes out in knots of 1852 metres per hour: 10 m/s becomes 36000 / 1852, written
    // "19.438".
    std::snprintf(knots, sizeof knots, "%.3f", metresPerSecond * 3600 / 1852);
    // The sign is carried by the hemisphere letter alone, so the angles are made positive first;
    // exactly 0 counts as N and E. The course and the magnetic variation are left empty, but their
    // commas must stay because fields are found by position.
    return std::string("GPRMC,") + time + ",A," + nmeaAngle(std::fabs(latitude), 2) + "," +
           (latitude < 0 ? "S" : "N") + "," + nmeaAngle(std::fabs(longitude), 3) + "," +
           (longitude < 0 ? "W" : "E") + "," + knots + ",," + date + ",,,A";
}

std::optional<std::string> gpsdBinary() {
    // The sbin directories are tried first, since an ordinary user's PATH often leaves them out.
    std::vector<std::filesystem::path> candidates{"/usr/sbin/gpsd", "/usr/local/sbin/gpsd",
                                                  "/sbin/gpsd"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty()) candidates.push_back(std::filesystem::path(dir) / "gpsd");
    }
    for (const auto& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    return std::nullopt;
}

GpsdProcess::GpsdProcess(std::string binary, std::filesystem::path dir, std::uint16_t port,
                         std::uint16_t udpPort, std::vector<std::uint16_t> moreUdpPorts)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      port_(port),
      udpPort_(udpPort),
      moreUdpPorts_(std::move(moreUdpPorts)) {}

void GpsdProcess::start() {
    const std::string portText = std::to_string(port_);
    const std::string control = (dir_ / "control.sock").string();
    const std::string source = "udp://127.0.0.1:" + std::to_string(udpPort_);
    // -N keeps gpsd in the foreground, so the spawned id stays that of the daemon itself, and -n
    // makes it read its devices without waiting for a client.
    std::vector<std::string> args{binary_, "-N", "-n", "-b", "-S", portText, "-F", control, source};
    for (const auto more : moreUdpPorts_) args.push_back("udp://127.0.0.1:" + std::to_string(more));
    // The pointers are taken only once `args` is complete, because growing that vector could move
    // the strings they point into. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string log = logPath().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of an earlier run when gpsd is started again in the same
    // directory.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // This has to follow the opening of descriptor 1, so that stderr joins stdout in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error =
        ::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (error != 0) {
        pid_ = -1;
        throw std::system_error(error, std::generic_category(), "posix_spawn gpsd");
    }
}

void GpsdProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped gpsd acts on SIGTERM once continued
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // waitpid gives 0 while the process is still running; any other result ends the loop, and a
    // process that has ended is reaped by the same call.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

void GpsdProcess::signal(int number) const {
    // The check matters beyond avoiding an error: kill with an id of -1 would signal every process
    // the user may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

std::string GpsdProcess::log() const {
    return "gpsd's output:\n" + readWhole(logPath());
}

}  // namespace vellble::test

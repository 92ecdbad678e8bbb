#pragma once

// A gpsd of the test's own, for the tests against a real gpsd.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellble::test {

// An NMEA RMC sentence (without its $ and checksum, as sendNmea takes it) of a
// fix at `latitude`, `longitude` and `metresPerSecond` at the present UTC time.
std::string rmcSentenceNow(double latitude, double longitude, double metresPerSecond);

// The gpsd program: in /usr/sbin, /usr/local/sbin, /sbin or on PATH; nothing
// when it is not installed.
std::optional<std::string> gpsdBinary();

// gpsd in the foreground on the loopback `port`, reading NMEA from the UDP
// `udpPort` (and from each of `moreUdpPorts`, a device each, named
// "udp://127.0.0.1:PORT"), its control socket and output in `dir`; stopped by
// its process id.
class GpsdProcess {
  public:
    GpsdProcess(std::string binary, std::filesystem::path dir, std::uint16_t port,
                std::uint16_t udpPort, std::vector<std::uint16_t> moreUdpPorts = {});
    ~GpsdProcess() { stop(); }
    GpsdProcess(const GpsdProcess&) = delete;
    GpsdProcess& operator=(const GpsdProcess&) = delete;

    // std::system_error when it cannot start.
    void start();
    // Ends the process: SIGTERM, and SIGKILL when it has not gone after ten
    // seconds. Nothing when it is not running.
    void stop();
    // Sends `number` (SIGSTOP, SIGCONT) to the running process.
    void signal(int number) const;

    // What gpsd printed, for failure messages.
    std::string log() const;

  private:
    std::filesystem::path logPath() const { return dir_ / "gpsd.log"; }

    std::string binary_;
    std::filesystem::path dir_;
    std::uint16_t port_;
    std::uint16_t udpPort_;
    std::vector<std::uint16_t> moreUdpPorts_;
    pid_t pid_ = -1;
};

}  // namespace vellble::test

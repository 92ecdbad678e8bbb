/*
 * Gives tests loopback addresses and free ports, and sends NMEA sentences over UDP. The helpers
 * open a short-lived socket, use it and let its destructor close it, also when a later call
 * throws.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace vellble::test {

namespace {

// An owned descriptor.
class Socket {
  public:
    // SOCK_CLOEXEC keeps the descriptor out of processes the tests spawn. When this throws, the
    // destructor does not run, so it never closes a negative descriptor.
    explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    return ntohs(address.sin_port);
}

std::uint16_t freeLoopbackPort(int type) {
    const Socket socket(type);
    // Port 0 lets the system choose. The socket closes on return, so the port is free for the
    // daemon but no longer reserved.
    const sockaddr_in address = loopbackAddress(0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "bind");
    return boundPort(socket.get());
}

void sendNmea(std::uint16_t port, const std::string& body) {
    unsigned sum = 0;
    // The checksum is the XOR of the bytes between $ and *, so it fits two hex digits: "AB" gives
    // 0x41 ^ 0x42, sent as "*03".
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    const std::string sentence = "$" + body + tail;
    const Socket socket(SOCK_DGRAM);
    const sockaddr_in address = loopbackAddress(port);
    if (::sendto(socket.get(), sentence.data(), sentence.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) != static_cast<ssize_t>(sentence.size()))
        throw std::system_error(errno, std::generic_category(), "sendto");
}

}  // namespace vellble::test

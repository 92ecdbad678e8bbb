#pragma once

// Loopback sockets for the tests that start daemons of their own (gpsd, nginx).

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vellble::test {

// The IPv4 loopback address with `port`.
sockaddr_in loopbackAddress(std::uint16_t port);

// The local port the socket `fd` is bound to; std::system_error when it cannot
// be asked.
std::uint16_t boundPort(int fd);

// A loopback port of `type` (SOCK_STREAM, SOCK_DGRAM) that nothing used a
// moment ago; std::system_error when none can be had.
std::uint16_t freeLoopbackPort(int type);

// Sends one NMEA sentence, "$" + body + "*" + checksum + CR LF, as a UDP
// datagram to the loopback `port`; std::system_error when it cannot.
void sendNmea(std::uint16_t port, const std::string& body);

}  // namespace vellble::test

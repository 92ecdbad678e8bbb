#pragma once

// The pcap link types of Bluetooth that recordings are read from, each a small
// reader of its packets' headers that hands what they carry to the parser.

#include <optional>
#include <string>

#include "advertising_parser.hpp"

namespace vellble::drive {

struct LinkType {
    int number;
    const char* name;
    // One packet of the type, captured whole; `place` is its number in the file.
    void (*read)(AdvertisingParser& parser, ByteView packet, AdvertisingParser::TimePoint time,
                 std::uint64_t place);
};

// The reader of link type `number`; nothing for one that holds no Bluetooth
// advertisements vellble reads.
const LinkType* findLinkType(int number);

// The link types read, for an error message: "187 Bluetooth HCI H4, ..., and
// 272 nRF Sniffer for Bluetooth LE".
std::string linkTypeList();

}  // namespace vellble::drive

/*
 * Checks how an untyped advertisement dictionary becomes typed fields, and how scan settings
 * become an option dictionary. The reading tests build dictionaries by hand and compare the parsed
 * fields, including values of the wrong kind, which must read as absent rather than fail. The
 * sender's address is also written back and read again, to tie both directions together. The last
 * tests pin the scan options and the list of service identifiers.
 */
#include "vellble/ble/advertisement_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vellble/ble/config.hpp"
#include "vellble/ble/scan_config.hpp"

namespace vellble {
namespace {

const std::string kManufacturer(CBAdvertisementDataManufacturerDataKey);
const std::string kServiceData(CBAdvertisementDataServiceDataKey);
const std::string kServiceUUIDs(CBAdvertisementDataServiceUUIDsKey);

TEST(AdvertisementData, ReadsEachFieldOfItsKind) {
    // The empty payload of FF01 must survive as an entry, the UUID list must keep its given order,
    // and the unrelated key must not disturb the rest.
    const AdvertisementData data(BLEDictionary{
        {kManufacturer, test::hex("4c 00")},
        {kServiceData, BLEValue::ServiceMap{{ServiceUUID(0xFF02), test::hex("02")},
                                            {ServiceUUID(0xFF01), Bytes{}}}},
        {kServiceUUIDs, BLEValue::List{ServiceUUID(0xFF08), ServiceUUID(0x180F)}},
        {"other", 12},
    });
    EXPECT_EQ(data.manufacturerData, test::hex("4c 00"));
    EXPECT_EQ(data.serviceData,
              (std::map<ServiceUUID, Bytes>{{ServiceUUID(0xFF01), Bytes{}},
                                            {ServiceUUID(0xFF02), test::hex("02")}}));
    EXPECT_EQ(data.serviceUUIDs,
              (std::vector<ServiceUUID>{ServiceUUID(0xFF08), ServiceUUID(0x180F)}));
}

TEST(AdvertisementData, ValuesOfAnotherKindAreAbsentOrEmpty) {
    // Three stages: nothing there, a value of the wrong kind, then the right container with a
    // wrong element. In the last, one bad element empties the whole field: the valid FF01 entry is
    // not kept beside the boolean or the text.
    const BLEDictionary cases[] = {
        {},
        {{kManufacturer, "4c00"},
         {kServiceData, test::hex("01")},
         {kServiceUUIDs, ServiceUUID(0xFF01)}},
        {{kManufacturer, BLEValue::List{test::hex("4c")}},
         {kServiceData, BLEValue::ServiceMap{{ServiceUUID(0xFF01), test::hex("01")},
                                             {ServiceUUID(0xFF02), true}}},
         {kServiceUUIDs, BLEValue::List{ServiceUUID(0xFF01), "FF02"}}},
    };
    for (const auto& dictionary : cases) {
        const AdvertisementData data(dictionary);
        EXPECT_FALSE(data.manufacturerData.has_value());
        EXPECT_TRUE(data.serviceData.empty());
        EXPECT_TRUE(data.serviceUUIDs.empty());
    }
}

TEST(AdvertisementData, TheSendersAddressReadsWithItsTypeWhereBothRead) {
    using Type = SenderAddress::Type;
    const std::string address(advertisementDataAddressKey);
    const std::string type(advertisementDataAddressTypeKey);
    const SenderAddress a{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}, std::nullopt};
    // Gives the same address with another type, so that the expected values differ in the type
    // alone.
    const auto typed = [&](std::optional<Type> t) {
        SenderAddress out = a;
        out.type = t;
        return out;
    };
    // The address decides the outcome. With a good address, an unknown type is merely dropped,
    // while a type without an address gives nothing. Letter case does not matter, but the colons,
    // the six bytes and the text form do.
    const struct {
        const char* name;
        BLEDictionary dictionary;
        std::optional<SenderAddress> read;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"public", {{address, "00:1A:7D:DA:71:13"}, {type, "public"}}, typed(Type::public_)},
        {"lower case, random",
         {{address, "00:1a:7d:da:71:13"}, {type, "random"}},
         typed(Type::random)},
        {"no type", {{address, "00:1A:7D:DA:71:13"}}, a},
        {"an unknown type", {{address, "00:1A:7D:DA:71:13"}, {type, "static"}}, a},
        {"a type alone", {{type, "public"}}, std::nullopt},
        {"five bytes", {{address, "00:1A:7D:DA:71"}}, std::nullopt},
        {"dashes", {{address, "00-1A-7D-DA-71-13"}}, std::nullopt},
        {"not hexadecimal", {{address, "00:1A:7D:DA:71:1G"}}, std::nullopt},
        {"bytes", {{address, test::hex("001a7dda7113")}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AdvertisementData(c.dictionary).address, c.read);
    }
    // What a central puts in reads back, in upper case.
    BLEDictionary put;
    AdvertisementData::putAddress(put, typed(Type::random));
    EXPECT_EQ(put, (BLEDictionary{{address, "00:1A:7D:DA:71:13"}, {type, "random"}}));
    EXPECT_EQ(AdvertisementData(put).address, typed(Type::random));
    // The same address with its bytes reversed: 0x13, last in the text, comes first here.
    const std::uint8_t littleEndian[] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
    EXPECT_EQ(SenderAddress::fromLittleEndian(littleEndian, Type::public_), typed(Type::public_));
}

TEST(CBCentralManagerScanConfig, OptionMapHasTheSolicitedListAndAllowDuplicatesWhenSet) {
    const std::string allow(CBCentralManagerScanOptionAllowDuplicatesKey);
    const std::string solicited(CBCentralManagerScanOptionSolicitedServiceUUIDsKey);
    // The solicited list is present even when empty, whereas the duplicates key appears once a
    // value is set. An explicit false therefore differs from no setting and must show up in the
    // map.
    EXPECT_EQ(CBCentralManagerScanConfig{}.options(),
              (BLEDictionary{{solicited, BLEValue::List{}}}));
    EXPECT_EQ((CBCentralManagerScanConfig{false, {ServiceUUID(0xFF01)}}.options()),
              (BLEDictionary{{allow, false}, {solicited, BLEValue::List{ServiceUUID(0xFF01)}}}));
}

TEST(ConfigBT, EightIdentifiersFromFF01ToFF08InOrder) {
    std::vector<std::string> texts;
    // Goes through the text form, so both the order and the short four-digit spelling are checked.
    for (ServiceUUID id : Config::BT::uuids) texts.push_back(id.uuidString());
    EXPECT_EQ(texts, (std::vector<std::string>{"FF01", "FF02", "FF03", "FF04", "FF05", "FF06",
                                               "FF07", "FF08"}));
    EXPECT_EQ(Config::BT::bt_ff05, ServiceUUID::fromString("FF05"));
}

}  // namespace
}  // namespace vellble

#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/testing/message_builder.hpp"

namespace vellble::test {

// The signing key the message fixtures are made with.
inline std::filesystem::path testKeyFile() {
    return fixturesDir() / "keys" / "test_key.json";
}
inline const testkit::KeyPair& testKey() {
    static const testkit::KeyPair key = testkit::KeyPair::load(testKeyFile());
    return key;
}

// A roadside unit record as the server sends it. `sectionType` adds one
// section location with that type id (4 or 5 are sections).
inline nlohmann::json unitRecord(std::int64_t id, bool active = true, bool judgment = false,
                                 std::string type = "bt",
                                 std::optional<std::int64_t> sectionType = std::nullopt) {
    nlohmann::json offsets = nlohmann::json::array();
    if (sectionType)
        offsets.push_back({{"id", 900 + id},
                           {"type", {{"id", *sectionType}, {"name", "section"}}},
                           {"origin_id", 1},
                           {"freeway", {{"id", 10050}, {"name", "freeway"}}},
                           {"name", "A-B"},
                           {"direction", 0},
                           {"fmileAge", 0},
                           {"tmileAge", 1000},
                           {"icType", {{"id", 1}, {"name", "ic"}}}});
    return {{"id", id},
            {"ip", "10.0.0.1"},
            {"name", "unit"},
            {"place", "place"},
            {"uuid", "FF01"},
            {"type", std::move(type)},
            {"locationOffsets", std::move(offsets)},
            {"active", active},
            {"judgment", judgment},
            {"coordinate", {{"lat", 25.5}, {"lng", 121.25}}}};
}

// A store of its own over fresh directories, with no data until some is
// written; writing reloads it as the data update does.
class TestStore {
  public:
    TestStore() {
        std::filesystem::create_directories(dir_ / "documents");
        std::filesystem::create_directories(dir_ / "resources");
    }

    SaboBLEDecoderDelegate& store() { return store_; }
    operator SaboBLEDecoderDelegate&() { return store_; }

    void writeUnits(const std::vector<nlohmann::json>& units) {
        write("bttcs.json", nlohmann::json(units).dump());
    }
    void writeKey(const std::string& key_n, const std::string& key_d) {
        write("encryption.json", nlohmann::json{{"id", 1},
                                                {"key_n", key_n},
                                                {"key_d", key_d},
                                                {"active", true},
                                                {"created_at", "2026-12-20"}}
                                     .dump());
    }
    void writeTestKey() { writeKey(testKey().n.toHex(), testKey().d.toHex()); }
    void removeKey() {
        std::filesystem::remove(dir_ / "documents" / "encryption.json");
        store_.update();
    }
    // Writes a file into the documents directory as it stands.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / "documents" / name, std::ios::binary) << content;
        store_.update();
    }

  private:
    TempDir dir_;
    SaboBLEDecoderDelegate store_{Paths(dir_ / "documents", dir_ / "resources")};
};

}  // namespace vellble::test

namespace vellble::test {

// Makes `store` the shared one (BLEDecoder::default_().delegate) for the
// lifetime of this object, then puts the old one back.
class SharedStoreOverride {
  public:
    explicit SharedStoreOverride(SaboBLEDecoderDelegate& store)
        : saved_(BLEDecoder::default_().delegate) {
        BLEDecoder::default_().delegate =
            std::shared_ptr<SaboBLEDecoderDelegate>(&store, [](SaboBLEDecoderDelegate*) {});
    }
    ~SharedStoreOverride() { BLEDecoder::default_().delegate = saved_; }
    SharedStoreOverride(const SharedStoreOverride&) = delete;
    SharedStoreOverride& operator=(const SharedStoreOverride&) = delete;

  private:
    std::shared_ptr<SaboBLEDecoderDelegate> saved_;
};

}  // namespace vellble::test

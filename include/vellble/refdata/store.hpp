#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellble/common/big_uint.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/image.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/entry.hpp"
#include "vellble/refdata/stored_set.hpp"

namespace vellble {

// The one in-memory holder of the reference data. Each kind of record is read
// from the local files the first time it is asked for and kept until update()
// reloads everything. All of it comes from one set of the downloaded files
// (StoredSet: the set current when the store first reads, and again at each
// update()), so an update that publishes a new set meanwhile never mixes two.
// For the flat layout of older versions update() also unpacks the stored
// image archive; a published set holds its images already.
//
// Not thread-safe: the library uses it from the main thread only. References
// returned by the list members stay valid until the member is replaced (by
// update() or a setter).
// kept name (docs/glossary.md)
class VELLBLE_EXPORT SaboBLEDecoderDelegate final : public BLEDecoder::ReferenceData {
  public:
    // A store over the files of `paths`, printing its problems on `console` (which must outlive
    // it). Nothing is read until a member is asked for.
    explicit SaboBLEDecoderDelegate(Paths paths = Paths(), Console& console = Console::default_());

    // Where the store's files are.
    const Paths& paths() const { return paths_; }

    const std::vector<Entry::Location::Response>& locations() override;
    // The event types.
    const std::vector<NameID>& events();
    // The graph types.
    const std::vector<NameID>& graphs();
    // The signature key record; nothing when there is none.
    const std::optional<Entry::Encryption::Response>& encryption();
    // Every unit, in the data's order.
    const std::vector<Entry::TC::Response>& tc();
    // tc keyed by id; for repeated ids the last record in tc order.
    const std::unordered_map<std::int64_t, Entry::TC::Response>& tcDict();
    // The validator of the image archive, which names the folder its images
    // were unpacked to; absent until update().
    const std::optional<std::string>& checksum() const { return checksum_; }

    // Replaces the stretches.
    void setLocations(std::vector<Entry::Location::Response> value) {
        locations_ = std::move(value);
    }
    // Replaces the event types.
    void setEvents(std::vector<NameID> value) { events_ = std::move(value); }
    // Replaces the graph types.
    void setGraphs(std::vector<NameID> value) { graphs_ = std::move(value); }
    // Replaces the key record.
    void setEncryption(std::optional<Entry::Encryption::Response> value) {
        encryption_ = std::move(value);
    }
    // Does not rebuild tcDict (update() does).
    void setTc(std::vector<Entry::TC::Response> value) { tc_ = std::move(value); }
    // Replaces the units by id that search() and find() read.
    void setTcDict(std::unordered_map<std::int64_t, Entry::TC::Response> value) {
        tcDict_ = std::move(value);
        lastFound_ = {};
    }
    // Replaces the image archive's validator (and forgets the decoded images).
    void setChecksum(std::optional<std::string> value) {
        checksum_ = std::move(value);
        imageCache_ = {};
    }

    // The unit with this id; nothing when it is not in the data.
    std::optional<Entry::TC::Response> search(std::int64_t tcID) override;
    // The same record without copying it, for the per-frame checks: valid until
    // the next update() or write of tc or tcDict; null when not in the data.
    const Entry::TC::Response* find(std::int64_t tcID) override;
    // The key's modulus and private exponent; nothing without a key record or
    // when its text is not hexadecimal.
    std::optional<BigUInt> key_n() override;
    // The key's private exponent; nothing as for key_n().
    std::optional<BigUInt> key_d() override;

    // Event image `number` (file "<number>.png" in the folder of the current
    // archive); nothing before update() or when the file cannot be loaded
    // (Image::load() and its limits). Each image is decoded once and kept
    // until update() or setChecksum(), up to ImageCache::maxBytes of pixels;
    // beyond that it is decoded at each call.
    std::optional<Image> image(std::uint8_t number) const;

    // Reloads every member from the set current now. In the flat layout it also
    // prepares the image folder: the stored archive is unpacked when its folder
    // is missing, and the image folders older than the previous one are
    // removed. A problem with the images is printed on the console and the
    // reload goes on.
    void update();

    // The folder of extracted images (that of the set read, or the flat
    // layout's DOCUMENTS/images), and the folder of the current archive's
    // images within it.
    std::optional<std::filesystem::path> imagesURL() const;
    // The folder of the current archive's images; nothing without a validator or documents folder.
    std::optional<std::filesystem::path> imagesTargetURL() const;

  private:
    // A key text with the number it reads as: the text is read at every check,
    // and parsed again only when it changed, so an unchanged key keeps its value
    // (and with it the Montgomery form of its modulus).
    struct ParsedKey {
        std::string text;
        std::optional<BigUInt> value;
        bool parsed = false;
    };
    static std::optional<BigUInt> parsed(ParsedKey& key, const std::string& text);

    // The set the members are read from: opened at the first read, and again by update().
    const StoredSet& set() const;
    void prepareImagesFolder() const;
    void unzipImages() const;
    static std::unordered_map<std::int64_t, Entry::TC::Response> toDictionary(
        const std::vector<Entry::TC::Response>& list);

    Paths paths_;
    Console* console_;
    mutable std::optional<StoredSet> set_;
    std::optional<std::vector<Entry::Location::Response>> locations_;
    std::optional<std::vector<NameID>> events_;
    std::optional<std::vector<NameID>> graphs_;
    std::optional<std::optional<Entry::Encryption::Response>> encryption_;
    std::optional<std::vector<Entry::TC::Response>> tc_;
    std::optional<std::unordered_map<std::int64_t, Entry::TC::Response>> tcDict_;
    std::optional<std::string> checksum_;
    ParsedKey keyN_;
    ParsedKey keyD_;
    // The record find() found last: a unit is looked up for each of its frames.
    // Never carried over to a copy, whose records are its own.
    struct LastFound {
        std::int64_t id = 0;
        const Entry::TC::Response* record = nullptr;
        LastFound() = default;
        LastFound(const LastFound&) {}
        LastFound& operator=(const LastFound&) {
            record = nullptr;
            return *this;
        }
    };
    LastFound lastFound_;
    // The event images decoded so far, and the ones that could not be.
    struct ImageCache {
        static constexpr std::uint64_t maxBytes = 64ull << 20;
        std::unordered_map<std::uint8_t, std::optional<Image>> images;
        std::uint64_t bytes = 0;
    };
    mutable ImageCache imageCache_;
};

// The name of the folder, inside the images folder, that the images of the
// archive with this validator are unpacked to: one bounded, safe path
// component. The empty validator (none) has a folder of its own; a short one
// is safePathComponent() of it, the name older versions gave it, so their
// folders are still found; a longer one is a hash of it.
VELLBLE_EXPORT std::string imagesFolderName(std::string_view validator);

// Removes the folders in `images` other than `current` and the newest of the
// others (the previous images); files and staging folders are left alone.
VELLBLE_EXPORT void removeOldImageFolders(const std::filesystem::path& images,
                                          const std::filesystem::path& current);

// The text as one safe path component: every byte outside A-Z a-z 0-9 . _ -
// becomes %XX, and "." and ".." are encoded too; the empty text stays empty.
VELLBLE_EXPORT std::string safePathComponent(std::string_view text);

}  // namespace vellble

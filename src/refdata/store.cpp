#include "vellble/refdata/store.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "zip_archive.hpp"

// The store reads the downloaded reference data as one set (StoredSet): the
// folder that <documents>/current names when the store first reads, or after
// update() rereads, and every file relative to that open folder. The updater
// never writes into a set that is current: it stages a whole new set in a
// folder of its own and swaps the link in one rename(2) (set_staging.hpp), so
// what the store reads is always one set the server published, never half of
// one beside half of another, whatever a crash, a kill or a full disk did to
// an update. The fixed names of the documents folder stay as links through
// `current` for hosts that open them by path; a documents folder without
// `current` (the flat layout of older versions) is read as it is and becomes
// a set at its first update.
namespace vellble {

namespace fs = std::filesystem;

namespace {

template <class T, class Load>
const T& lazy(std::optional<T>& member, Load load) {
    if (!member) member = load();
    return *member;
}

}  // namespace

SaboBLEDecoderDelegate::SaboBLEDecoderDelegate(Paths paths, Console& console)
    : paths_(std::move(paths)), console_(&console) {}

const std::vector<Entry::Location::Response>& SaboBLEDecoderDelegate::locations() {
    return lazy(locations_, [&] {
        return Entry::Location::currentRecords(set(), paths_, *console_)
            .value_or(Entry::Location::JSONType{});
    });
}

const std::vector<NameID>& SaboBLEDecoderDelegate::events() {
    return lazy(events_, [&] {
        return Entry::Events::currentRecords(set(), paths_, *console_)
            .value_or(Entry::Events::JSONType{});
    });
}

const std::vector<NameID>& SaboBLEDecoderDelegate::graphs() {
    return lazy(graphs_, [&] {
        return Entry::Graphs::currentRecords(set(), paths_, *console_)
            .value_or(Entry::Graphs::JSONType{});
    });
}

const std::optional<Entry::Encryption::Response>& SaboBLEDecoderDelegate::encryption() {
    return lazy(encryption_,
                [&] { return Entry::Encryption::currentJSON(set(), paths_, *console_); });
}

const std::vector<Entry::TC::Response>& SaboBLEDecoderDelegate::tc() {
    return lazy(tc_, [&] {
        return Entry::TC::currentRecords(set(), paths_, *console_).value_or(Entry::TC::JSONType{});
    });
}

const std::unordered_map<std::int64_t, Entry::TC::Response>& SaboBLEDecoderDelegate::tcDict() {
    return lazy(tcDict_, [&] { return toDictionary(tc()); });
}

std::unordered_map<std::int64_t, Entry::TC::Response> SaboBLEDecoderDelegate::toDictionary(
    const std::vector<Entry::TC::Response>& list) {
    std::unordered_map<std::int64_t, Entry::TC::Response> dictionary;
    dictionary.reserve(list.size());
    for (const auto& record : list) dictionary.insert_or_assign(record.id, record);
    return dictionary;
}

const Entry::TC::Response* SaboBLEDecoderDelegate::find(std::int64_t tcID) {
    if (lastFound_.record != nullptr && lastFound_.id == tcID) return lastFound_.record;
    const auto& dictionary = tcDict();
    const auto found = dictionary.find(tcID);
    if (found == dictionary.end()) return nullptr;
    lastFound_.id = tcID;
    lastFound_.record = &found->second;
    return lastFound_.record;
}

std::optional<Entry::TC::Response> SaboBLEDecoderDelegate::search(std::int64_t tcID) {
    if (const auto* record = find(tcID)) return *record;
    return std::nullopt;
}

std::optional<BigUInt> SaboBLEDecoderDelegate::parsed(ParsedKey& key, const std::string& text) {
    if (!key.parsed || key.text != text) {
        key.value = BigUInt::fromHex(text);
        key.text = text;
        key.parsed = true;
    }
    return key.value;
}

std::optional<BigUInt> SaboBLEDecoderDelegate::key_n() {
    const auto& record = encryption();
    if (!record) return std::nullopt;
    return parsed(keyN_, record->key_n);
}

std::optional<BigUInt> SaboBLEDecoderDelegate::key_d() {
    const auto& record = encryption();
    if (!record) return std::nullopt;
    return parsed(keyD_, record->key_d);
}

const StoredSet& SaboBLEDecoderDelegate::set() const {
    if (!set_) set_ = StoredSet::open(paths_, *console_);
    return *set_;
}

std::optional<fs::path> SaboBLEDecoderDelegate::imagesURL() const {
    if (!paths_.documents()) return std::nullopt;
    // The images of the set the records were read from, by that set's own
    // path: an update that publishes a newer set meanwhile changes nothing here.
    if (set().isGeneration()) return *set().folder() / "images";
    return *paths_.documents() / "images";
}

std::optional<fs::path> SaboBLEDecoderDelegate::imagesTargetURL() const {
    const auto images = imagesURL();
    if (!checksum_ || !images) return std::nullopt;
    return *images / imagesFolderName(*checksum_);
}

std::optional<Image> SaboBLEDecoderDelegate::image(std::uint8_t number) const {
    if (const auto found = imageCache_.images.find(number); found != imageCache_.images.end())
        return found->second;
    const auto target = imagesTargetURL();
    if (!target) return std::nullopt;
    auto image = Image::load(*target / (std::to_string(number) + ".png"));
    const std::uint64_t bytes = image ? image->pixels.size() : 0;
    if (imageCache_.bytes + bytes <= ImageCache::maxBytes) {
        imageCache_.bytes += bytes;
        imageCache_.images.emplace(number, image);
    }
    return image;
}

void SaboBLEDecoderDelegate::prepareImagesFolder() const {
    const auto images = imagesURL();
    if (!images || isExistDirectory(*images)) return;
    std::error_code ec;
    if (!fs::create_directory(*images, ec)) {
        // create_directory reports no error when a non-directory is in the way.
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        throw std::runtime_error("cannot create the images folder " + images->string() + ": " +
                                 ec.message());
    }
}

void SaboBLEDecoderDelegate::unzipImages() const {
    const auto archive = Entry::GraphData::downloadedURL(paths_);
    if (!archive) return;
    const auto target = imagesTargetURL();
    if (!target) return;
    // Without a validator and without an archive nothing was downloaded yet.
    std::error_code ec;
    const bool none = checksum_->empty() && !fs::exists(fs::symlink_status(*archive, ec));
    if (!none && !isExistDirectory(*target)) extractArchive(*archive, *target);
    removeOldImageFolders(*imagesURL(), *target);
}

void SaboBLEDecoderDelegate::update() {
    // Everything below is read from the one set current now.
    set_ = StoredSet::open(paths_, *console_);
    locations_ = Entry::Location::currentRecords(set(), paths_, *console_)
                     .value_or(Entry::Location::JSONType{});
    events_ =
        Entry::Events::currentRecords(set(), paths_, *console_).value_or(Entry::Events::JSONType{});
    graphs_ =
        Entry::Graphs::currentRecords(set(), paths_, *console_).value_or(Entry::Graphs::JSONType{});
    encryption_ = Entry::Encryption::currentJSON(set(), paths_, *console_);
    tc_ = Entry::TC::currentRecords(set(), paths_, *console_).value_or(Entry::TC::JSONType{});
    // A stored validator that is no entity tag (one kept by an older version)
    // is no validator: the archive's images are in the folder of none.
    const auto validator = utf8Text(
        Entry::GraphData::Checksum::currentData(set(), paths_, *console_).value_or(Bytes{}));
    checksum_ = validator && !validatorProblem(*validator) ? *validator : std::string();
    // A published set holds its images already; the flat layout of older
    // versions has them unpacked here, from its stored archive.
    if (!set_->isGeneration()) {
        try {
            prepareImagesFolder();
            unzipImages();
        } catch (const std::exception& e) {
            console_->print(e.what());
        }
    }
    tcDict_ = toDictionary(*tc_);
    lastFound_ = {};
    imageCache_ = {};
}

std::string imagesFolderName(std::string_view validator) {
    // Never "." or "..", and no name a hash or an encoded entity tag could
    // take: those start with "%22" or "W%2F".
    if (validator.empty()) return "unvalidated";
    auto component = safePathComponent(validator);
    if (component.size() <= 64) return component;
    // FNV-1a, 64 bits: stable across builds and versions, which the name must
    // be; the server that could make two names meet chooses the images anyway.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : validator) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("hash-") + text;
}

void removeOldImageFolders(const fs::path& images, const fs::path& current) {
    // Every folder but the current one and the newest of the others (the
    // previous images, kept one update longer). Staging folders are the sweep
    // of leftovers' to remove; files are not ours.
    std::vector<std::pair<fs::file_time_type, fs::path>> others;
    std::error_code ec;
    fs::directory_iterator it(images, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (it->symlink_status(statusError).type() != fs::file_type::directory || statusError)
            continue;
        if (it->path().filename() == current.filename() ||
            isArchiveStagingName(it->path().filename().string()))
            continue;
        std::error_code timeError;
        const auto time = fs::last_write_time(it->path(), timeError);
        others.emplace_back(timeError ? fs::file_time_type::min() : time, it->path());
    }
    if (others.size() <= 1) return;
    std::sort(others.begin(), others.end());
    others.pop_back();
    for (const auto& [time, folder] : others) {
        std::error_code removeError;
        fs::remove_all(folder, removeError);
    }
}

std::string safePathComponent(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, unsigned char c) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    };
    std::string component;
    if (text == "." || text == "..") {
        for (char c : text) encode(component, static_cast<unsigned char>(c));
        return component;
    }
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (plain)
            component += ch;
        else
            encode(component, c);
    }
    return component;
}

}  // namespace vellble

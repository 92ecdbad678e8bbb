#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/common/bytes.hpp"
#include "vellble/decoder/json_reader.hpp"
#include "vellble/export.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/stored_set.hpp"
#include "vellble/request/json_decoding.hpp"

// The local files of the reference data. Every resource lives in up to two
// places: the copy last downloaded, in the documents directory, and a fallback
// copy of the same name in the library's resource directory. Resource types
// mix in these bases (CRTP) and provide FILE_NAME and FILE_EXTENSION (and for
// JSON resources the JSONType), so Entry::TC::currentJSON(paths, console)
// reads the unit list.
namespace vellble {

// The file's bytes; nothing when the path is absent or the file cannot be read
// (it is no regular file, or holds more than JSONReader::maxDocumentBytes).
VELLBLE_EXPORT std::optional<Bytes> getData(const std::optional<std::filesystem::path>& url);

// The current copy of a resource: the stored copy at `stored`, else the bundled
// copy at `bundled`. Each is opened without blocking and checked to be a
// regular file of at most `maxBytes` before anything is read (a link is
// followed for the bundled copy only: the stored copies are this library's
// own files). A missing stored copy quietly gives the bundled one; one that is
// there but may not be read (a FIFO, device, directory, link, too large,
// unreadable) is said on the console, naming the file and why, and the
// bundled copy is used. Nothing when neither can be read.
VELLBLE_EXPORT std::optional<Bytes> readCurrentCopy(
    const std::optional<std::filesystem::path>& stored,
    const std::optional<std::filesystem::path>& bundled, std::uint64_t maxBytes,
    const Console& console);

// The same with the stored copy `name` of the open set `set` (read relative to
// its folder, so that every file comes from the one set).
VELLBLE_EXPORT std::optional<Bytes> readCurrentCopy(
    const StoredSet& set, const std::string& name,
    const std::optional<std::filesystem::path>& bundled, std::uint64_t maxBytes,
    const Console& console);

// Replaces the file at `url` with `data`: the bytes go to a temporary file in
// the same directory, which is flushed to the disk (fsync) and renamed over the
// old copy, and the directory is flushed after the rename, so the old copy
// stays whole until the new one is complete, also across a power cut. The
// directory is created when missing. False when `url` is absent or the file
// was not written; every failure is also written to `log` in one line with
// its reason ("cannot write FILE: No space left on device").
VELLBLE_EXPORT bool saveData(const std::optional<std::filesystem::path>& url, ByteView data,
                             const LineSink& log);

// The bytes as text when they are valid UTF-8; nothing otherwise.
VELLBLE_EXPORT std::optional<std::string> utf8Text(ByteView bytes);

// The longest validator (entity tag) kept and sent back: far below what a
// server's header buffers take (nginx: 8 KiB for a whole header line).
inline constexpr std::size_t maxValidatorBytes = 1024;

// Why `text` may not be kept as a validator and sent back in If-None-Match, or
// nothing when it may: an entity tag (an optional "W/", then a quoted string of
// the characters 0x21, 0x23-0x7E and 0x80-0xFF, here as well-formed UTF-8) of
// at most maxValidatorBytes. The empty text is no validator at all and fine.
VELLBLE_EXPORT std::optional<std::string> validatorProblem(std::string_view text);

// The validator of an answer as it is stored: the entity tag when
// validatorProblem() has nothing against it, else none (the empty text).
VELLBLE_EXPORT std::string acceptedValidator(const std::optional<std::string>& etag);

// True when the path exists and is a directory (false for a regular file).
VELLBLE_EXPORT bool isExistDirectory(const std::filesystem::path& url);

// Decodes a record (T::decode) or a list of records from a JSON value, and
// reads one from the bytes of a file. A failure to decode is printed on the
// console: the expected type's name, a blank and the error.
template <class T>
struct JSONDecoder {
    static constexpr bool isList = false;
    static T decode(const nlohmann::json& json) { return T::decode(json); }
    static std::optional<T> read(ByteView data, std::size_t, const Console& console, bool) {
        try {
            return decode(JSONReader::parse(data));
        } catch (const JSONDecodeError& e) {
            console.print(responseTypeName<T>() + " " + e.what());
            return std::nullopt;
        }
    }
};
template <class T>
struct JSONDecoder<std::vector<T>> {
    static constexpr bool isList = true;
    static std::vector<T> decode(const nlohmann::json& json) {
        return JSONReader::list<T>(
            json, [](const nlohmann::json& e) { return JSONDecoder<T>::decode(e); });
    }
    // Bytes that are not JSON, or not an array, give an empty list. A record that
    // fails fails the list, or with `skipBad` is left out with a console line
    // naming its index and the error, the others kept. `capacity` is what the
    // bytes' buffer holds (room after them spares the reader a copy).
    static std::optional<std::vector<T>> read(ByteView data, std::size_t capacity,
                                              const Console& console, bool skipBad) {
        std::vector<T> records;
        if (JSONReader::readList(data, capacity, records)) return records;
        const auto json = JSONReader::parse(data);
        if (!skipBad) {
            try {
                return decode(json);
            } catch (const JSONDecodeError& e) {
                console.print(responseTypeName<std::vector<T>>() + " " + e.what());
                return std::nullopt;
            }
        }
        records.clear();
        if (!json.is_array()) return records;
        records.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            try {
                records.push_back(JSONDecoder<T>::decode(json[i]));
            } catch (const JSONDecodeError& e) {
                const std::string index = std::to_string(i);
                console.print(responseTypeName<std::vector<T>>() + " skipped record " + index +
                              ": " + e.within("[" + index + "]").what());
            }
        }
        return records;
    }
};

template <class R>
struct Downloadable {
    // FILE_NAME, a full stop, FILE_EXTENSION: "bttcs.json".
    static std::string FILE_FULL_NAME() {
        return std::string(R::FILE_NAME) + "." + std::string(R::FILE_EXTENSION);
    }
    // The downloaded copy by its fixed name (a link into the current set, or
    // the file itself in the flat layout); absent when there is no documents
    // directory.
    static std::optional<std::filesystem::path> downloadedURL(const Paths& paths) {
        if (!paths.documents()) return std::nullopt;
        return *paths.documents() / FILE_FULL_NAME();
    }
    // The fallback copy among the resources; absent when there is none.
    static std::optional<std::filesystem::path> appJSONURL(const Paths& paths) {
        auto url = paths.resources() / FILE_FULL_NAME();
        std::error_code ec;
        if (!std::filesystem::exists(url, ec)) return std::nullopt;
        return url;
    }
    // The most bytes a local copy may hold (JSON: what the reader takes).
    static constexpr std::uint64_t maxFileBytes = JSONReader::maxDocumentBytes;
    // The downloaded copy's bytes in `set`, else the fallback copy's, else
    // nothing (readCurrentCopy(), within R::maxFileBytes).
    static std::optional<Bytes> currentData(const StoredSet& set, const Paths& paths,
                                            const Console& console = Console::default_()) {
        return readCurrentCopy(set, FILE_FULL_NAME(), appJSONURL(paths), R::maxFileBytes, console);
    }
    // The same in the set current now.
    static std::optional<Bytes> currentData(const Paths& paths,
                                            const Console& console = Console::default_()) {
        return currentData(StoredSet::open(paths, console), paths, console);
    }
    // Replaces the file of this name in the documents folder itself (what the
    // updater does in the folder of a set it stages); true when it was written.
    static bool save(const Paths& paths, ByteView data, const LineSink& log = systemLog) {
        return saveData(downloadedURL(paths), data, log);
    }
};

template <class R>
struct JSONDownloadable : Downloadable<R> {
    // Decodes R::JSONType from the bytes. Bytes that are not JSON read as null
    // (which gives an empty list); a decoding failure prints the expected
    // type's name and the error on the console and gives nothing.
    // (The return types are std::optional<R::JSONType>; they are deduced
    // because R is not complete where it names this base.)
    static auto getJSON(const std::optional<Bytes>& data,
                        const Console& console = Console::default_()) {
        using Result = std::optional<typename R::JSONType>;
        if (!data) return Result();
        return Result(
            JSONDecoder<typename R::JSONType>::read(*data, data->capacity(), console, false));
    }
    static auto currentJSON(const Paths& paths, const Console& console = Console::default_()) {
        return getJSON(Downloadable<R>::currentData(paths, console), console);
    }
    static auto currentJSON(const StoredSet& set, const Paths& paths,
                            const Console& console = Console::default_()) {
        return getJSON(Downloadable<R>::currentData(set, paths, console), console);
    }
    // currentJSON, except that a record of a list that fails to decode is left
    // out (with a console line naming its index and the error) and the others
    // are kept. What the store holds.
    static auto currentRecords(const Paths& paths, const Console& console = Console::default_()) {
        return currentRecords(StoredSet::open(paths, console), paths, console);
    }
    static auto currentRecords(const StoredSet& set, const Paths& paths,
                               const Console& console = Console::default_()) {
        using Result = std::optional<typename R::JSONType>;
        const auto data = Downloadable<R>::currentData(set, paths, console);
        if (!data) return Result();
        return Result(
            JSONDecoder<typename R::JSONType>::read(*data, data->capacity(), console, true));
    }
    // Whether `body` reads as this resource, the check before a download may
    // replace the stored copy: JSON within JSONReader's limits (maxDocumentBytes,
    // maxDepth) of the resource's top-level type, an array of objects every one of
    // which decodes as a record, or the one record. Prints nothing.
    static bool readsAs(ByteView body) {
        using Decoder = JSONDecoder<typename R::JSONType>;
        if constexpr (Decoder::isList)
            if (!JSONReader::isArrayOfObjects(body)) return false;
        const Console quiet{[](std::string_view) {}};
        return Decoder::read(body, body.size(), quiet, false).has_value();
    }
};

template <class R>
struct TextDownloadable : Downloadable<R> {
    static constexpr std::string_view FILE_EXTENSION = "txt";
    // A validator file holds one short line; more is no validator file.
    static constexpr std::uint64_t maxFileBytes = 64u << 10;
    using Downloadable<R>::save;

    // The current copy as UTF-8 text; empty when there is none or it is not UTF-8.
    static std::string text(const Paths& paths, const Console& console = Console::default_()) {
        return text(StoredSet::open(paths, console), paths, console);
    }
    static std::string text(const StoredSet& set, const Paths& paths,
                            const Console& console = Console::default_()) {
        auto data = Downloadable<R>::currentData(set, paths, console);
        if (!data) return {};
        return utf8Text(*data).value_or(std::string());
    }
    static bool save(const Paths& paths, std::string_view text, const LineSink& log = systemLog) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        return Downloadable<R>::save(paths, ByteView(bytes, text.size()), log);
    }
};

// A resource that keeps the validator of its last download in the text
// resource R::ChecksumType.
template <class R>
concept Checksumable =
    std::derived_from<typename R::ChecksumType, TextDownloadable<typename R::ChecksumType>>;

}  // namespace vellble

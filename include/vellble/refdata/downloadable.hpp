#pragma once

#include "vellble/export.hpp"

#include <concepts>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vellble/common/bytes.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/paths.hpp"
#include "vellble/refdata/json_reader.hpp"
#include "vellble/request/json_decoding.hpp"

// The local files of the reference data. Every resource lives in up to two
// places: the copy last downloaded, in the documents directory, and a fallback
// copy of the same name in the library's resource directory. Resource types
// mix in these bases (CRTP) and provide FILE_NAME and FILE_EXTENSION (and for
// JSON resources the JSONType), so Entry::TC::currentJSON(paths, console)
// reads the unit list.
namespace vellble {

// The file's bytes; nothing when the path is absent or the file cannot be read.
VELLBLE_EXPORT std::optional<Bytes> getData(const std::optional<std::filesystem::path>& url);

// Replaces the file at `url` with `data`: the bytes go to a temporary file in
// the same directory, which is flushed and renamed over the old copy, so the
// old copy stays whole until the new one is complete. The directory is created
// when missing. False when `url` is absent or the file was not written; a
// failure to replace the old copy is also written to `log`.
VELLBLE_EXPORT bool saveData(const std::optional<std::filesystem::path>& url, ByteView data, const LineSink& log);

// The bytes as text when they are valid UTF-8; nothing otherwise.
VELLBLE_EXPORT std::optional<std::string> utf8Text(ByteView bytes);

// True when the path exists and is a directory (false for a regular file).
VELLBLE_EXPORT bool isExistDirectory(const std::filesystem::path& url);

// Decodes a record (T::decode) or a list of records from a JSON value.
template <class T>
struct JSONDecoder {
    static T decode(const nlohmann::json& json) { return T::decode(json); }
};
template <class T>
struct JSONDecoder<std::vector<T>> {
    static std::vector<T> decode(const nlohmann::json& json) {
        return JSONReader::list<T>(
            json, [](const nlohmann::json& e) { return JSONDecoder<T>::decode(e); });
    }
};

template <class R>
struct Downloadable {
    // FILE_NAME, a full stop, FILE_EXTENSION: "bttcs.json".
    static std::string FILE_FULL_NAME() {
        return std::string(R::FILE_NAME) + "." + std::string(R::FILE_EXTENSION);
    }
    // The downloaded copy; absent when there is no documents directory.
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
    // The downloaded copy's bytes, else the fallback copy's, else nothing.
    static std::optional<Bytes> currentData(const Paths& paths) {
        if (auto data = getData(downloadedURL(paths))) return data;
        return getData(appJSONURL(paths));
    }
    // Replaces the downloaded copy; true when it was written.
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
        auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (json.is_discarded()) json = nullptr;
        try {
            return Result(JSONDecoder<typename R::JSONType>::decode(json));
        } catch (const JSONDecodeError& e) {
            console.print(responseTypeName<typename R::JSONType>() + " " + e.what());
            return Result();
        }
    }
    static auto currentJSON(const Paths& paths, const Console& console = Console::default_()) {
        return getJSON(Downloadable<R>::currentData(paths), console);
    }
};

template <class R>
struct TextDownloadable : Downloadable<R> {
    static constexpr std::string_view FILE_EXTENSION = "txt";
    using Downloadable<R>::save;

    // The current copy as UTF-8 text; empty when there is none or it is not UTF-8.
    static std::string text(const Paths& paths) {
        auto data = Downloadable<R>::currentData(paths);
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

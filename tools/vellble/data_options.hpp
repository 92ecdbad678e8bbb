#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vellble/platform/paths.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {

// --documents DIR and --resources DIR, for every command that reads reference
// data. Without them the library's defaults apply (VELLBLE_DOCUMENTS,
// VELLBLE_RESOURCES, then the standard places).
struct DataOptions {
    std::optional<std::string> documents;
    std::optional<std::string> resources;

    void addTo(CLI::App& command);
    Paths paths() const;
    // Makes a store over these directories the shared one (the store every part
    // of the library reads) and returns it.
    std::shared_ptr<SaboBLEDecoderDelegate> installStore() const;

    // What a command needs of the reference data.
    enum class Needs { units, unitsAndKey };
    // Warns once on stderr when the store lacks what the command needs (no
    // units, no signature key), naming the folders it looked in.
    static void warnIfMissing(SaboBLEDecoderDelegate& store, Needs needs);
    // "the documents folder D and the resources folder R", for messages.
    static std::string lookedIn(const Paths& paths);
};

}  // namespace vellble::cli

/*
 * Binds the two directory options to a command and turns them into the search paths and the
 * reference-data store the command works with. addTo has to run before the command line is parsed,
 * since CLI11 writes into the members it binds, and paths and installStore only see the given
 * directories after that. The warning takes its folder text from lookedIn, fed with the store's
 * own paths.
 */
#include "data_options.hpp"

#include <iostream>

#include "vellble/refdata/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {

void DataOptions::addTo(CLI::App& command) {
    command
        .add_option("--documents", documents,
                    "Documents directory: downloaded reference data and images (default: "
                    "VELLBLE_DOCUMENTS, else $XDG_DATA_HOME/vellble or ~/.local/share/vellble)")
        ->type_name("DIR");
    command
        .add_option("--resources", resources,
                    "Resource directory: the fallback reference data (default: "
                    "VELLBLE_RESOURCES, else the installed share/vellble/resources)")
        ->type_name("DIR");
}

Paths DataOptions::paths() const {
    Paths paths;
    // An option that was not given leaves its member empty, and the setter is then skipped so that
    // the default of Paths stands.
    if (documents) paths.setDocuments(std::filesystem::path(*documents));
    if (resources) paths.setResources(*resources);
    return paths;
}

std::shared_ptr<SaboBLEDecoderDelegate> DataOptions::installStore() const {
    auto store = std::make_shared<SaboBLEDecoderDelegate>(paths());
    BLEDecoder::default_().delegate = store;
    return store;
}

std::string DataOptions::lookedIn(const Paths& paths) {
    const std::string documents =
        paths.documents() ? paths.documents()->string() : std::string("(none: no home directory)");
    return "looked in " + documents + " and " + paths.resources().string();
}

void DataOptions::warnIfMissing(SaboBLEDecoderDelegate& store, Needs needs) {
    std::string missing;
    if (store.tc().empty()) missing = "no roadside units";
    // With both missing the text reads "no roadside units and no signature key". A command that
    // needs units only is not told about the key.
    if (needs == Needs::unitsAndKey && !store.key_n())
        missing += missing.empty() ? "no signature key" : " and no signature key";
    if (!missing.empty())
        std::cerr << "vellble: warning: the reference data has " << missing << " ("
                  << lookedIn(store.paths()) << ")\n";
}

}  // namespace vellble::cli

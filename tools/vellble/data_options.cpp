#include "data_options.hpp"

#include "vellble/decoder/ble_decoder.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {

void DataOptions::addTo(CLI::App& command) {
    command.add_option("--documents", documents,
                       "Documents directory: downloaded reference data and images");
    command.add_option("--resources", resources, "Resource directory: the fallback reference data");
}

Paths DataOptions::paths() const {
    Paths paths;
    if (documents) paths.setDocuments(std::filesystem::path(*documents));
    if (resources) paths.setResources(*resources);
    return paths;
}

std::shared_ptr<SaboBLEDecoderDelegate> DataOptions::installStore() const {
    auto store = std::make_shared<SaboBLEDecoderDelegate>(paths());
    BLEDecoder::default_().delegate = store;
    return store;
}

}  // namespace vellble::cli

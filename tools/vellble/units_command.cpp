// vellble units: the roadside units of the reference data, as a table or, for
// chosen units, as JSON lines with their geometry and road marks.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "data_options.hpp"
#include "table.hpp"
#include "vellble/refdata/signing_key.hpp"

namespace vellble::cli {
namespace {

// CLI11 writes into these fields while it parses, and run() reads them afterwards. An empty `ids`
// selects the table, and `key` selects the key description.
struct Options {
    DataOptions data;
    std::string speeds;
    std::vector<std::string> ids;
    bool key = false;
};

// from_chars stops at the first character that does not fit, so the end check is what refuses
// "12x". It takes a leading minus, but no plus sign and no leading space; a number too large for
// 64 bits is refused through `error`.
std::int64_t parseInteger(const std::string& text, const char* what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw UsageError(std::string(what) + " is not a decimal integer: \"" + text + "\"");
    return value;
}

// A road-speed display has one cell per kilometre of its 30.
constexpr std::size_t kSpeedCells = 30;

// "1,2,3,..." gives 1, 2, 3, ...: exactly one value per speed cell.
std::vector<std::int64_t> parseSpeeds(const std::string& text) {
    std::vector<std::int64_t> speeds;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // For "1,2" the first comma is at 1, which gives "1"; the next search starts at 2 and
        // finds none, and substr() then cuts the huge count down to the rest, "2". An empty piece,
        // as after a trailing comma, is refused by parseInteger().
        speeds.push_back(parseInteger(text.substr(start, comma - start), "a speed"));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Counted after the split, so a malformed number is reported before a wrong count.
    if (speeds.size() != kSpeedCells)
        throw UsageError("--speeds needs exactly " + std::to_string(kSpeedCells) +
                         " comma-separated values, one per speed cell; got " +
                         std::to_string(speeds.size()));
    return speeds;
}

// Roadside unit ids are 16 bits on the air.
std::int64_t parseUnitID(const std::string& text) {
    // Parsed in 64 bits and then checked against the range, so that 70000 is refused instead of
    // wrapping round to 4464.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 65535)
        throw UsageError("a unit id must be a whole number from 0 to 65535: \"" + text + "\"");
    return value;
}

// A missing location becomes null, so the key is present in every line whether or not the unit has
// one.
nlohmann::ordered_json idOrNull(const std::optional<Entry::Location::Response>& location) {
    return location ? nlohmann::ordered_json(location->id) : nlohmann::ordered_json(nullptr);
}

// Builds the object for one unit. ordered_json keeps the keys in the order they are added here,
// which is the order the help text of the command shows; moving an assignment changes the output.
nlohmann::ordered_json unitLine(const Entry::TC::Response& tc,
                                const std::vector<std::int64_t>& speeds,
                                const std::vector<Entry::Location::Response>& locations) {
    nlohmann::ordered_json line;
    line["id"] = tc.id;
    line["record"] = toJSON(tc);
    const auto direction = tc.direction();
    line["direction"] =
        direction ? nlohmann::ordered_json(direction->rawValue()) : nlohmann::ordered_json(nullptr);
    const auto here = tc.here();
    line["here"] = here ? nlohmann::ordered_json(*here) : nlohmann::ordered_json(nullptr);
    line["location主線"] = idOrNull(tc.location主線());
    line["location區段"] = idOrNull(tc.location區段());
    line["location主線Oska"] = idOrNull(tc.location主線Oska());
    // Made as an array from the start, so that a unit without marks prints [] and not null.
    auto marks = nlohmann::ordered_json::array();
    for (const auto& mark : tc.roadMark(speeds, locations)) marks.push_back(toJSON(mark));
    line["roadMark"] = std::move(marks);
    return line;
}

// The widths in the header and in the rows must be changed together. The id 158 takes 3 columns
// and gets 4 spaces to reach 7. A name wider than its column still gets one space, so it shifts
// the rest of its row but does not run into the next cell. The last column is not padded.
void printTable(const std::vector<Entry::TC::Response>& units) {
    std::cout << cell("id", 7) << cell("name", 16) << cell("type", 6) << cell("active", 8)
              << cell("judgment", 10) << cell("direction", 11) << "here\n";
    for (const auto& tc : units) {
        const auto direction = tc.direction();
        const auto here = tc.here();
        std::cout << cell(std::to_string(tc.id), 7) << cell(tc.name, 16) << cell(tc.type, 6)
                  << cell(tc.active ? "yes" : "no", 8) << cell(tc.judgment ? "yes" : "no", 10)
                  << cell(direction ? std::string(direction->name()) : "-", 11)
                  << (here ? std::to_string(*here) : "-") << '\n';
    }
}

// The key messages are verified with, described without showing it.
int printKey(const Options& options) {
    const auto store = options.data.installStore();
    const auto key = signingKey(*store);
    // Without a key stdout stays empty; the reason goes to stderr with the places looked in.
    if (!key) {
        std::cerr << "vellble: the reference data holds no signature key ("
                  << DataOptions::lookedIn(store->paths()) << "): no message can be verified\n";
        return 1;
    }
    // Only the size, the fingerprint and the origin are printed. For the private exponent the line
    // tells whether it is there, never its value.
    std::cout << "bits: " << key->bits << "\n"
              << "fingerprint: " << key->fingerprint << "\n"
              << "source: " << (key->source ? key->source->string() : std::string("-")) << "\n"
              << "private exponent: "
              << (key->hasPrivateExponent
                      ? "present (whoever holds this reference data can sign messages)"
                      : "absent")
              << "\n";
    return 0;
}

// Arguments are checked before the store is opened, and all the ids before the first line is
// printed: `8 x` fails without printing unit 8. The speeds are checked even when only the table is
// wanted, but not with --key, which returns first.
int run(const Options& options) {
    if (options.key) return printKey(options);
    const auto speeds = parseSpeeds(options.speeds);
    std::vector<std::int64_t> ids;
    for (const auto& id : options.ids) ids.push_back(parseUnitID(id));

    const auto store = options.data.installStore();
    DataOptions::warnIfMissing(*store, DataOptions::Needs::units);
    if (ids.empty()) {
        printTable(store->tc());
        return 0;
    }
    int exitCode = 0;
    // One line per id in the order given, so an id given twice prints twice. An unknown id does
    // not end the loop: the remaining units are still printed, and the exit code remembers the
    // miss.
    for (const auto id : ids) {
        if (const auto tc = store->search(id)) {
            std::cout << jsonText(unitLine(*tc, speeds, store->locations())) << '\n';
        } else {
            // The list of key and value pairs becomes a JSON object. The line on stdout keeps the
            // output in step with the ids asked for, while the explanation goes to stderr.
            std::cout << jsonText({{"id", id}, {"record", nullptr}}) << '\n';
            std::cerr << "vellble: unit " << id << " is not in the reference data ("
                      << DataOptions::lookedIn(store->paths()) << ")\n";
            exitCode = 1;
        }
    }
    return exitCode;
}

}  // namespace

// Registers the subcommand. Parsing only stores the work in `action`; it does not run it here.
// `action` is captured by reference, so it must outlive the parsing.
void addUnitsCommand(CLI::App& app, Action& action) {
    // Shared, because CLI11 keeps references to the fields after this function returns; the copies
    // of the pointer in the callbacks keep them alive.
    auto options = std::make_shared<Options>();
    options->speeds = "0";
    // One "0" and 29 times ",0" make 30 values, the count parseSpeeds() demands. A change of
    // kSpeedCells needs a change here too.
    for (int i = 1; i < 30; ++i) options->speeds += ",0";

    auto* command = app.add_subcommand(
        "units",
        "Show the roadside units of the reference data.\n"
        "Without ids: a table of every unit (id, name, type, active, judgment, direction, "
        "here).\n"
        "With ids: one JSON object per unit on its own line:\n"
        "  {\"id\",\"record\",\"direction\",\"here\",\"location主線\",\"location區段\",\n"
        "   \"location主線Oska\",\"roadMark\":[{\"location\",\"place\",\"gray\",\"speeds\"}]}\n"
        "(direction: the raw value, 0 south, 1 north, 2 unknown, 3 both; the locations by id).\n"
        "An unknown id prints {\"id\":N,\"record\":null}, says so on stderr and the command\n"
        "exits with 1.\n"
        "With --key: the signature key instead, in four lines: its size in bits, its\n"
        "SHA-256 fingerprint (of the modulus' bytes), the file it was read from, and\n"
        "whether the record also carries the private exponent; without a key the\n"
        "command says so on stderr and exits with 1.");
    command->footer(
        "Examples:\n"
        "  vellble units                      the table of every unit\n"
        "  vellble units 8 158                two units with their geometry\n"
        "  vellble units --documents DIR 8    the unit as DIR's downloaded data has it\n"
        "  vellble units --key                the key messages are verified with\n"
        "Environment: VELLBLE_DOCUMENTS and VELLBLE_RESOURCES set the folders that\n"
        "--documents DIR and --resources DIR override.");
    options->data.addTo(*command);
    command
        ->add_option("--speeds", options->speeds,
                     "30 comma-separated speed cells for the road marks (default: 30 zeros)")
        ->type_name("CELLS");
    auto* ids = command->add_option("ID", options->ids, "Roadside-unit ids (decimal, 0 to 65535)")
                    ->type_name("ID");
    // Declared after `ids`, since excludes() needs that option: CLI11 then refuses --key together
    // with ids while it parses.
    command
        ->add_flag("--key", options->key,
                   "Describe the signature key (size, fingerprint, file, private exponent) "
                   "instead of the units")
        ->excludes(ids);
    command->parse_complete_callback(
        [options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli

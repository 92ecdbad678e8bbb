/*
 * Turns a TOML file or single key and text pairs into a DaemonConfig, and prints a configuration
 * back as TOML lines. The table kRules holds it together: each rule joins a setting's description
 * with a function that checks and stores a value and one that writes it. File and command line
 * input both become a Value and run through the same rule, so they obey the same checks. The
 * checks throw std::invalid_argument without naming the setting; readDaemonConfig() adds file,
 * line and key as a ConfigError. Listing and printing walk the table too, so its order is their
 * order.
 */
#include "daemon_config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vellble/config.hpp"
#if VELLBLE_WITH_GPSD
#include "vellble/platform/gpsd_location_source.hpp"
#endif

namespace vellble::daemon {

namespace {

// Longest text of a value quoted in an error.
constexpr std::size_t kQuoted = 40;
// Files larger than this are no configuration.
constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;
// The longest update interval: a year.
constexpr std::int64_t kMaxIntervalSeconds = 366ll * 24 * 3600;

// Control bytes become '?' so that a quoted value cannot break up the error line, while bytes from
// 0x80 up pass through for UTF-8. A text of 45 bytes shows its first 40, followed by "...".
std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (const char c : text.substr(0, kQuoted)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += '?';
        } else {
            out += c;
        }
    }
    if (text.size() > kQuoted) out += "...";
    return out + "\"";
}

// A setting's value as the file (any TOML value) or the command line (text,
// or true/false for a switch) gives it.
using Value = std::variant<std::string, std::int64_t, bool, double, std::monostate>;

// The last line covers std::monostate, which valueOf() returns for the TOML kinds that no setting
// takes.
std::string describe(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return quoteText(*text);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (std::holds_alternative<double>(value)) return "a floating-point number";
    return "a table, an array or a date";
}

// Builds messages such as "must not be negative (not -5)". Being noreturn, it lets the checks
// below use the value after the call without another branch.
[[noreturn]] void bad(const std::string& what, const Value& value) {
    throw std::invalid_argument(what + " (not " + describe(value) + ")");
}

// The result refers to the string inside `value`, so it must not outlive it. Line breaks, tabs and
// other control characters are refused here for paths, adapter names and addresses alike.
const std::string& text(const Value& value, const std::string& what) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) bad("must be " + what + " in quotes", value);
    if (std::any_of(text->begin(), text->end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }))
        bad("must be " + what + " without control characters", value);
    return *text;
}

// The comparison is exact, so "Auto" does not match "auto". The joined names serve only the error
// message, which lists what is allowed.
std::string choice(const Value& value, std::initializer_list<std::string_view> choices) {
    std::string names;
    for (const auto name : choices) names += (names.empty() ? "" : ", ") + std::string(name);
    const auto* given = std::get_if<std::string>(&value);
    if (!given || std::find(choices.begin(), choices.end(), *given) == choices.end())
        bad("must be one of " + names, value);
    return *given;
}

// Takes only a real boolean: the text "true" is refused, which is why applySetting() converts a
// switch's text before it calls the rule.
bool flag(const Value& value) {
    const auto* given = std::get_if<bool>(&value);
    if (!given) bad("must be true or false (without quotes)", value);
    return *given;
}

// Normalising works on the text alone: "/var/lib/../x" becomes "/var/x" without looking at the
// disk. The path need not exist, and symbolic links are not resolved.
std::filesystem::path absolutePath(const Value& value) {
    const std::string& given = text(value, "an absolute path");
    if (given.empty() || given.front() != '/') bad("must be an absolute path", value);
    return std::filesystem::path(given).lexically_normal();
}

// A whole number of `unit`s out of `digits`, or nothing when it is none or too large.
std::optional<std::uint64_t> times(std::string_view digits, std::uint64_t unit) {
    std::uint64_t number = 0;
    // from_chars stops at the first character that is no digit, so `end` must be compared with the
    // end of the text to refuse trailing characters.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // Dividing the limit, rather than multiplying first, finds the overflow before it happens;
    // `unit` must not be 0. For TiB the largest count is 16777215, as 16777216 would make 2^64.
    if (number > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return number * unit;
}

struct Unit {
    std::string_view name;
    std::uint64_t scale;
};

// A count with an optional unit after it ("2 GiB", "6h", "90"): the number in
// the unit's scale, or nothing when it does not read.
std::optional<std::uint64_t> withUnit(std::string_view text, std::span<const Unit> units) {
    // "2 GiB" splits into the digits "2" and the rest " GiB"; one space is dropped and the result
    // is 2 * 2^30 = 2147483648. "1.5 GiB" leaves ".5 GiB", which is no known unit, and "GiB" alone
    // fails in times() for want of digits.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string_view unit = text.substr(digits);
    if (unit.starts_with(' ')) unit.remove_prefix(1);
    // A bare number counts in the base unit, so "90" is 90 seconds or 90 bytes depending on the
    // caller.
    if (unit.empty()) return times(text.substr(0, digits), 1);
    for (const auto& known : units)
        if (unit == known.name) return times(text.substr(0, digits), known.scale);
    return std::nullopt;
}

// The unit of scale 1 must stand first, because withLargestUnit() falls back to the front entry.
// "m" is accepted as a second spelling of "min" but is not used for writing.
constexpr std::array kDurationUnits{Unit{"s", 1}, Unit{"min", 60}, Unit{"m", 60}, Unit{"h", 3600},
                                    Unit{"d", 86400}};
// Decimal and binary units stand side by side and case matters: "1 kB" is 1000 bytes, "1 KiB" is
// 1024, and "1 KB" is refused.
constexpr std::array kSizeUnits{Unit{"B", 1},
                                Unit{"kB", 1000},
                                Unit{"MB", 1000'000},
                                Unit{"GB", 1000'000'000},
                                Unit{"TB", 1000'000'000'000},
                                Unit{"KiB", 1ull << 10},
                                Unit{"MiB", 1ull << 20},
                                Unit{"GiB", 1ull << 30},
                                Unit{"TiB", 1ull << 40}};

std::uint64_t count(const Value& value, std::span<const Unit> units, const std::string& what) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        // Checked before the cast, which would turn -1 into 2^64 - 1. A negative number given as
        // text fails in withUnit() instead, as '-' is no digit.
        if (*number < 0) bad("must not be negative", value);
        return static_cast<std::uint64_t>(*number);
    }
    const auto* given = std::get_if<std::string>(&value);
    const auto read = given ? withUnit(*given, units) : std::nullopt;
    if (!read) bad("must be " + what, value);
    return *read;
}

// The limit is compared while the number is still unsigned, so the cast to a signed count cannot
// overflow. 366d is 31622400 seconds; 0 is allowed and leaves only the update at the start.
std::chrono::seconds duration(const Value& value) {
    const auto seconds =
        count(value, kDurationUnits, "a duration: a number of s, min, h or d (\"6h\", \"90min\")");
    if (seconds > static_cast<std::uint64_t>(kMaxIntervalSeconds))
        bad("must be at most 366d", value);
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// A budget of 0 is refused, whereas duration() accepts 0 with a meaning of its own.
std::uint64_t size(const Value& value) {
    const auto bytes = count(value, kSizeUnits,
                             "a size: a number of B, kB, MB, GB, KiB, MiB, GiB or TiB (\"2 GiB\")");
    if (bytes == 0) bad("must be above 0", value);
    return bytes;
}

std::string adapter(const Value& value) {
    const std::string& given = text(value, "an adapter name or address");
    // "hci" followed by one to five digits, so hci0 and hci12345 pass and a bare "hci" does not.
    const auto isName =
        given.size() > 3 && given.size() <= 8 && given.starts_with("hci") &&
        std::all_of(given.begin() + 3, given.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto isAddress = given.size() == 17;
    for (std::size_t i = 0; isAddress && i < given.size(); ++i) {
        const char c = given[i];
        // An address has 17 characters, six pairs of hex digits with five colons. The colons stand
        // at indexes 2, 5, 8, 11 and 14, those with a remainder of 2 when divided by 3. Both cases
        // of hex digits pass, and the loop ends at the first mismatch.
        isAddress = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!given.empty() && !isName && !isAddress)
        bad("must be an adapter name or address (hci0, hci1, ... or 00:1A:7D:DA:71:13), or \"\" "
            "for "
            "the first powered one",
            value);
    return given;
}

std::string gpsd(const Value& value) {
    const std::string& given = text(value, "HOST:PORT[:DEVICE] or \"none\"");
    // Taken before the build check, so "none" works with and without gpsd support.
    if (given == "none") return given;
#if VELLBLE_WITH_GPSD
    // Parsed only to check the form, and the result is dropped. The text is what the configuration
    // keeps, and the session parses it again when it creates its location source.
    try {
        GpsdServer::parse(given);
    } catch (const std::invalid_argument&) {
        bad("must be HOST:PORT[:DEVICE] (gpsd's own form) or \"none\"", value);
    }
#else
    bad("must be \"none\": this build has no gpsd", value);
#endif
    return given;
}

std::string server(const Value& value) {
    const std::string& given = text(value, "an http:// or https:// URL");
    if (given.empty()) return given;
    for (const std::string_view scheme : {"http://", "https://"})
        if (given.starts_with(scheme) && given.size() > scheme.size() &&
            given[scheme.size()] != '/' && given.find_first_of(" \\") == std::string::npos)
            return given;
    bad("must be an http:// or https:// URL, or \"\" for the built-in server", value);
}

// TOML's basic string of `text`.
std::string tomlString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The count in the largest unit that holds it whole.
std::string withLargestUnit(std::uint64_t number, std::span<const Unit> units, bool space) {
    // Picks the largest scale that divides the number without a remainder: 21600 seconds give
    // "6h", 5400 give "90min", and 2147483648 bytes give "2 GiB". For 0 no unit passes the test
    // and the first one stays.
    const Unit* best = &units.front();
    for (const auto& unit : units)
        if (unit.name != "m" && number % unit.scale == 0 && number / unit.scale > 0 &&
            unit.scale > best->scale)
            best = &unit;
    return tomlString(std::to_string(number / best->scale) + (space ? " " : "") +
                      std::string(best->name));
}

// These words are also the ones the log-level rule accepts. It finds the level by comparing its
// text with them, so a new level must be added here and in both lists of that rule.
const char* name(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return "error";
        case LogLevel::warning:
            return "warning";
        case LogLevel::info:
            return "info";
        case LogLevel::debug:
            return "debug";
    }
    // Reached only by a value outside the enumeration; without it the function would end without
    // returning.
    return "info";
}

// Holds plain function pointers, so the lambdas in the table cannot capture anything and work from
// their arguments alone. A `read` that throws leaves the configuration unchanged, because the
// check runs before the assignment.
struct Rule {
    Setting setting;
    void (*read)(DaemonConfig&, const Value&);
    // The value as the file writes it, or nothing when the setting is unset.
    std::optional<std::string> (*write)(const DaemonConfig&);
};

// The settings, in the order the file example and --check-config list them.
const std::array kRules{
    Rule{{"adapter", "ADAPTER",
          "Adapter to scan with, by name (hci0, ...) or address; \"\" for the first powered one",
          false},
         [](DaemonConfig& c, const Value& v) { c.adapter = adapter(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> { return tomlString(c.adapter); }},
    Rule{
        {"scan-mode", "MODE",
         "How to scan: active (discovery), passive (advertisement monitors) or auto", false},
        [](DaemonConfig& c, const Value& v) {
            c.scanMode = choice(v, {"active", "passive", "auto"});
        },
        [](const DaemonConfig& c) -> std::optional<std::string> { return tomlString(c.scanMode); }},
    Rule{{"gpsd", "HOST:PORT[:DEVICE]", "The gpsd to ask for the location, or none", false},
         [](DaemonConfig& c, const Value& v) { c.gpsd = gpsd(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> { return tomlString(c.gpsd); }},
    Rule{
        {"server", "URL",
         "The server of the reference data and the pass reports; \"\" for the built-in one", false},
        [](DaemonConfig& c, const Value& v) { c.server = server(v); },
        [](const DaemonConfig& c) -> std::optional<std::string> { return tomlString(c.server); }},
    Rule{{"upload", "", "Send a pass report of every unit passed (kept on disk until sent)", true},
         [](DaemonConfig& c, const Value& v) { c.upload = flag(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             // Written without quotes, as flag() would refuse a quoted value when the line is read
             // back.
             return c.upload ? "true" : "false";
         }},
    Rule{{"documents", "DIR", "Folder of the reference data and the pass-report queue", false},
         [](DaemonConfig& c, const Value& v) { c.documents = absolutePath(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             return tomlString(c.documents.string());
         }},
    Rule{{"resources", "DIR", "Folder of the fallback reference data, if not the installed one",
          false},
         [](DaemonConfig& c, const Value& v) { c.resources = absolutePath(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             // An unset folder gives no value, which effectiveSettings() prints as a comment line.
             if (!c.resources) return std::nullopt;
             return tomlString(c.resources->string());
         }},
    Rule{{"update-interval", "DURATION",
          "How often the reference data is updated (\"6h\"); 0 for only at the start", false},
         [](DaemonConfig& c, const Value& v) { c.updateInterval = duration(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             // Written as a bare integer, which count() accepts without a unit.
             if (c.updateInterval.count() == 0) return "0";
             return withLargestUnit(static_cast<std::uint64_t>(c.updateInterval.count()),
                                    kDurationUnits, false);
         }},
    Rule{{"recordings", "DIR",
          "Record the drives as captures into DIR (none, or unset: no recording)", false},
         [](DaemonConfig& c, const Value& v) {
             const auto* none = std::get_if<std::string>(&v);
             // Tested before absolutePath(), which would refuse "none" for lacking a leading '/'.
             // It clears a folder that the configuration already held, so a later source can
             // switch recording off.
             if (none && *none == "none") {
                 c.recordings.reset();
             } else {
                 c.recordings = absolutePath(v);
             }
         },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             if (!c.recordings) return std::nullopt;
             return tomlString(c.recordings->string());
         }},
    Rule{{"recording-budget", "SIZE",
          "Bytes the recordings may take (\"2 GiB\"); the oldest are removed beyond it", false},
         [](DaemonConfig& c, const Value& v) { c.recordingBudget = size(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             return withLargestUnit(c.recordingBudget, kSizeUnits, true);
         }},
    Rule{
        {"recording-period", "PERIOD", "A new recording per start, or per day (local time)", false},
        [](DaemonConfig& c, const Value& v) {
            // choice() lets only the two words through, so whatever is not "day" here is "start".
            c.recordingPeriod = choice(v, {"start", "day"}) == "day" ? RecordingPeriod::day
                                                                     : RecordingPeriod::start;
        },
        [](const DaemonConfig& c) -> std::optional<std::string> {
            return tomlString(c.recordingPeriod == RecordingPeriod::day ? "day" : "start");
        }},
    Rule{{"log-level", "LEVEL", "Lines logged: error, warning, info or debug", false},
         [](DaemonConfig& c, const Value& v) {
             const auto level = choice(v, {"error", "warning", "info", "debug"});
             // choice() has already refused unknown words, so exactly one candidate matches and
             // the level is set.
             for (const auto candidate :
                  {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug})
                 if (level == name(candidate)) c.logLevel = candidate;
         },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             return tomlString(name(c.logLevel));
         }},
    Rule{{"plausibility", "ACTION",
          "A verified message of a unit far from the vehicle: mark (delivered) or hold", false},
         [](DaemonConfig& c, const Value& v) {
             c.plausibility = choice(v, {"mark", "hold"});
         },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             return tomlString(c.plausibility);
         }},
    Rule{{"power-cycle", "",
          "The scan watchdog may turn a silent adapter off and on as its last resort", true},
         [](DaemonConfig& c, const Value& v) { c.powerCycle = flag(v); },
         [](const DaemonConfig& c) -> std::optional<std::string> {
             return c.powerCycle ? "true" : "false";
         }},
    Rule{
        {"bus", "BUS", "The D-Bus the service's interface is offered on: system or session", false},
        [](DaemonConfig& c, const Value& v) {
            c.bus = choice(v, {"system", "session"});
        },
        [](const DaemonConfig& c) -> std::optional<std::string> { return tomlString(c.bus); }},
};

// Keys match exactly. The pointer leads into kRules and stays valid; null means an unknown key,
// which both callers report as an error.
const Rule* findRule(std::string_view key) {
    for (const auto& rule : kRules)
        if (rule.setting.key == key) return &rule;
    return nullptr;
}

// Keeps the kind the file used: 1 stays an integer and does not pass for true, and a quoted "true"
// stays text. Tables, arrays, dates and times become std::monostate, which the rules refuse with a
// message.
Value valueOf(const toml::node& node) {
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* number = node.as_integer()) return number->get();
    if (const auto* truth = node.as_boolean()) return truth->get();
    if (node.is_floating_point()) return node.as_floating_point()->get();
    return std::monostate{};
}

int lineOf(const toml::source_region& region) {
    return static_cast<int>(region.begin.line);
}

std::string systemError(int error) {
    return std::strerror(error);
}

}  // namespace

// Gives "FILE:12: upload: must be ..."; the line is left out when it is 0 and the key when it is
// empty. The base class is initialised first, so the message is built before `file` and `key` are
// moved into the members.
ConfigError::ConfigError(std::filesystem::path file, int line, std::string key,
                         const std::string& message)
    : std::runtime_error(file.string() + (line > 0 ? ":" + std::to_string(line) : "") + ": " +
                         (key.empty() ? "" : key + ": ") + message),
      file_(std::move(file)),
      line_(line),
      key_(std::move(key)) {}

const std::filesystem::path& ConfigError::file() const noexcept {
    return file_;
}

int ConfigError::line() const noexcept {
    return line_;
}

const std::string& ConfigError::key() const noexcept {
    return key_;
}

std::span<const Setting> daemonSettings() {
    // Built once, at the first call, and kept for the rest of the program, so the returned span
    // stays valid. The array takes its size from kRules and follows when a rule is added.
    static const auto settings = [] {
        std::array<Setting, kRules.size()> out{};
        std::transform(kRules.begin(), kRules.end(), out.begin(),
                       [](const Rule& rule) { return rule.setting; });
        return out;
    }();
    return settings;
}

// Errors come as std::invalid_argument without the key, so the caller has to say which setting was
// wrong.
void applySetting(DaemonConfig& config, std::string_view key, std::string_view text) {
    const Rule* rule = findRule(key);
    if (!rule) throw std::invalid_argument("unknown setting");
    if (rule->setting.flag) {
        if (text != "true" && text != "false")
            throw std::invalid_argument("must be true or false (not " + quoteText(text) + ")");
        rule->read(config, text == "true");
    } else {
        // Numbers arrive as text too: "90" for update-interval goes through withUnit() and means
        // 90 seconds, the same as the integer 90 in a file.
        rule->read(config, std::string(text));
    }
}

// `base` supplies the values of settings the file does not mention. It is a copy, so an error part
// way through the file leaves the caller's configuration untouched.
DaemonConfig readDaemonConfig(const std::filesystem::path& file, DaemonConfig base) {
    // Read whole first: a folder, a device or a huge file is refused by name
    // before the parser sees it.
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error) throw ConfigError(file, 0, "", "cannot be read (" + error.message() + ")");
    // Tested before opening, since opening a named pipe could block until a writer appears.
    if (!std::filesystem::is_regular_file(status))
        throw ConfigError(file, 0, "", "is not a regular file");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError(file, 0, "", "cannot be read (" + systemError(errno) + ")");
    std::string content;
    // One byte more than the limit is asked for: a file of 65536 bytes is accepted, while a
    // 65537th byte shows that it is too large without reading the rest.
    content.resize(kMaxFileBytes + 1);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case here.
    // Only the bad bit means a read error.
    if (in.bad()) throw ConfigError(file, 0, "", "cannot be read");
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxFileBytes)
        throw ConfigError(file, 0, "", "is larger than 64 KiB: not a configuration file");

    toml::table table;
    try {
        table = toml::parse(content, file.string());
    } catch (const toml::parse_error& e) {
        throw ConfigError(file, lineOf(e.source()), "", std::string(e.description()));
    }
    // Each setting once, in the file's order of lines.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The pointers refer into `table`, which must stay alive and unchanged until the loop below is
    // done.
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    // The table iterates by key, not by position. Sorting by line makes the first error reported
    // the topmost one in the file.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin.line < b.first->source().begin.line;
    });
    for (const auto& [key, node] : entries) {
        const int line = lineOf(key->source());
        const Rule* rule = findRule(key->str());
        if (!rule) {
            // A [section] header appears as a key whose node is a table, so it gets a message that
            // explains the flat layout.
            throw ConfigError(file, line, std::string(key->str()),
                              node->is_table()
                                  ? "unknown section (the settings stand at the top level)"
                                  : "unknown setting");
        }
        try {
            rule->read(base, valueOf(*node));
        } catch (const std::invalid_argument& e) {
            // Adds the place to the rule's bare message, so the user sees the file, the line and
            // the key together.
            throw ConfigError(file, line, std::string(key->str()), e.what());
        }
    }
    return base;
}

// The result is in TOML syntax, one line per rule, such as update-interval = "6h". Settings
// without a value become comments, so they do not disturb a parser.
std::string effectiveSettings(const DaemonConfig& config) {
    std::string out;
    for (const auto& rule : kRules) {
        const auto value = rule.write(config);
        if (value) {
            out += std::string(rule.setting.key) + " = " + *value + "\n";
        } else {
            out += "# " + std::string(rule.setting.key) + " is not set\n";
        }
    }
    return out;
}

}  // namespace vellble::daemon

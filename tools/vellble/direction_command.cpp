// vellble direction: judges a sequence of roadside-unit identifiers with a fresh
// direction filter and prints the filter's state after each one as a JSON line.
#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "vellble/graph/direction_filter.hpp"
#include "vellble/graph/history_path_filter.hpp"

namespace vellble::cli {
namespace {

// Identifiers come from the command line and may hold any bytes.
void printLine(const nlohmann::ordered_json& line) {
    // With default settings nlohmann's dump throws on text that is not valid UTF-8, which is why
    // the line goes through jsonText instead.
    std::cout << jsonText(line) << '\n';
}

int runGraph2(const std::vector<std::string>& ids) {
    // A copy of the untouched shared filter: fresh state over the built-in graphs.
    GraphFilter2 filter = GraphFilter2::defualt();
    // One filter serves the whole list, so its state carries over and the order of the identifiers
    // matters. The fields are read after predict and therefore show the state with this identifier
    // included.
    for (const auto& id : ids) {
        const auto guess = filter.predict(id);
        // ordered_json keeps keys in the order they are assigned, so moving these assignments
        // changes the printed line.
        nlohmann::ordered_json line;
        line["id"] = id;
        line["guess"] = guess.name();
        line["latest"] = {{"n", filter.latest.n}, {"s", filter.latest.s}};
        line["wrongCountN"] = filter.wrongCountN();
        line["wrongCountS"] = filter.wrongCountS();
        line["fullPath"] = filter.fullPath;
        printLine(line);
    }
    return 0;
}

int runHistory(const std::vector<std::string>& ids) {
    // The filter is created once per run and outside the loop; creating it inside would lose the
    // history that the later guesses and the path fields are read from.
    GraphFilter filter;
    for (const auto& id : ids) {
        const auto guess = filter.predict(id);
        nlohmann::ordered_json line;
        line["id"] = id;
        line["guess"] = name(guess);
        line["fullPath"] = filter.history.fullPath;
        line["adoptPath"] = filter.history.adoptPath;
        // Starting from an explicit array makes a filter without live paths print []. A
        // default-constructed value that nothing was pushed to would print null.
        auto keys = nlohmann::ordered_json::array();
        for (const auto& entry : filter.history.paths) keys.push_back(entry.first);  // ascending
        line["paths"] = std::move(keys);
        printLine(line);
    }
    return 0;
}

}  // namespace

void addDirectionCommand(CLI::App& app, Action& action) {
    struct Options {
        std::string filter = "graph2";
        std::vector<std::string> ids;
    };
    // Both the bound options and the stored action need this object after the function has
    // returned, hence the shared pointer.
    auto options = std::make_shared<Options>();

    auto* command = app.add_subcommand(
        "direction",
        "Judge the direction of travel from a sequence of roadside-unit identifiers.\n"
        "A fresh filter judges the identifiers in order and prints one JSON object per\n"
        "identifier on its own line: its state after that identifier.\n"
        "  graph2:  "
        "{\"id\",\"guess\",\"latest\":{\"n\",\"s\"},\"wrongCountN\",\"wrongCountS\",\"fullPath\"}\n"
        "  history: {\"id\",\"guess\",\"fullPath\",\"adoptPath\",\"paths\"} (paths: the keys of "
        "the\n"
        "           live candidate paths, ascending)\n"
        "Any text is accepted as an identifier; one that is no unit gives \"unknownNode\".\n"
        "Put -- before the identifiers when one of them begins with a dash.");
    command->footer(
        "Examples:\n"
        "  vellble direction 8 2 3 4          north-bound units in order\n"
        "  vellble direction --filter history 16 120 17");
    // The check refuses other names during parsing. The action relies on that, as it treats
    // whatever is not "history" as graph2; a new filter name needs a change in both places.
    command
        ->add_option("--filter", options->filter,
                     "graph2: the two-direction filter (default); history: the history path filter")
        ->check(CLI::IsMember({"graph2", "history"}))
        ->type_name("FILTER")
        ->capture_default_str();
    command
        ->add_option("ID", options->ids,
                     "Roadside-unit identifiers as decimal text, in the order heard")
        ->type_name("ID")
        ->required();
    // Only stores the work, to be run by whoever holds action. The reference to action has to stay
    // valid until parsing is done, and the inner function copies the shared pointer so that the
    // identifiers live as long as it does.
    command->parse_complete_callback([options, &action] {
        action = [options] {
            return options->filter == "history" ? runHistory(options->ids)
                                                : runGraph2(options->ids);
        };
    });
}

}  // namespace vellble::cli

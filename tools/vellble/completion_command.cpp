// vellble completion: shell completion scripts (bash, zsh) and the list of
// commands, made from the command line's own definition so they never drift
// from the options that exist. The build runs it to install the scripts and to
// make one man page per command.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vellble::cli {
namespace {

struct OptionInfo {
    std::vector<std::string> names;  // "--documents", "-q"
    std::string description;
    bool takesValue = false;
    bool isDirectory = false;
};

struct CommandInfo {
    std::string name;
    std::string description;
    std::vector<OptionInfo> options;
};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::vector<OptionInfo> optionsOf(const CLI::App& app) {
    std::vector<OptionInfo> options;
    for (const CLI::Option* option : app.get_options()) {
        if (!option->nonpositional()) continue;
        OptionInfo info;
        for (const auto& name : option->get_lnames()) info.names.push_back("--" + name);
        for (const auto& name : option->get_snames()) info.names.push_back("-" + name);
        info.description = firstLine(option->get_description());
        info.takesValue = option->get_items_expected_max() > 0;
        info.isDirectory =
            option->get_name() == "--documents" || option->get_name() == "--resources";
        options.push_back(std::move(info));
    }
    return options;
}

std::vector<CommandInfo> commandsOf(const CLI::App& app) {
    std::vector<CommandInfo> commands;
    for (const CLI::App* command :
         app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
        commands.push_back(
            {command->get_name(), firstLine(command->get_description()), optionsOf(*command)});
    return commands;
}

std::string joined(const std::vector<OptionInfo>& options, bool valuesOnly) {
    std::string words;
    for (const auto& option : options)
        if (!valuesOnly || option.takesValue)
            for (const auto& name : option.names) words += (words.empty() ? "" : " ") + name;
    return words;
}

// Single quotes for the shell: ' becomes '\''.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void printBash(const CLI::App& app, std::ostream& out) {
    const auto commands = commandsOf(app);
    std::string names;
    for (const auto& command : commands) names += (names.empty() ? "" : " ") + command.name;
    out << "# bash completion for vellble; made by 'vellble completion bash'\n"
           "_vellble() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    local command=\"\" i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case \"${COMP_WORDS[i]}\" in -*) ;; *) command=\"${COMP_WORDS[i]}\"; break ;; "
           "esac\n"
           "    done\n"
           "    local options values\n"
           "    case \"$command\" in\n"
        << "        \"\") COMPREPLY=($(compgen -W "
        << quoted(names + " " + joined(optionsOf(app), false)) << " -- \"$cur\")); return ;;\n";
    for (const auto& command : commands)
        out << "        " << command.name << ") options=" << quoted(joined(command.options, false))
            << "; values=" << quoted(joined(command.options, true)) << " ;;\n";
    out << "        *) return ;;\n"
           "    esac\n"
           "    if [[ \" $values \" == *\" $prev \"* ]]; then\n"
           "        case \"$prev\" in --documents|--resources) COMPREPLY=($(compgen -d -- "
           "\"$cur\"))"
           " ;; *) COMPREPLY=($(compgen -f -- \"$cur\")) ;; esac\n"
           "    elif [[ \"$cur\" == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _vellble vellble\n";
}

// A zsh _arguments entry for one option: '(--a -a)'{--a,-a}'[text]:value:_files'.
std::string zshEntry(const OptionInfo& option) {
    std::string description;
    for (char c : option.description)
        if (c != '[' && c != ']' && c != '\'' && c != ':') description += c;
    std::string value;
    if (option.takesValue) value = option.isDirectory ? ":directory:_files -/" : ":value:_files";
    std::string entry;
    for (const auto& name : option.names)
        entry += (entry.empty() ? "" : " ") + quoted(name + "[" + description + "]" + value);
    return entry;
}

void printZsh(const CLI::App& app, std::ostream& out) {
    const auto commands = commandsOf(app);
    out << "#compdef vellble\n"
           "# zsh completion for vellble; made by 'vellble completion zsh'\n"
           "_vellble() {\n"
           "    local -a commands\n"
           "    commands=(\n";
    for (const auto& command : commands)
        out << "        " << quoted(command.name + ":" + command.description) << "\n";
    out << "    )\n"
           "    if (( CURRENT == 2 )); then\n"
           "        _describe 'command' commands\n"
           "        return\n"
           "    fi\n"
           "    case $words[2] in\n";
    for (const auto& command : commands) {
        out << "        " << command.name << ") _arguments";
        for (const auto& option : command.options) out << " " << zshEntry(option);
        out << " '*:file:_files' ;;\n";
    }
    out << "    esac\n"
           "}\n"
           "_vellble \"$@\"\n";
}

}  // namespace

void addCompletionCommand(CLI::App& app, Action& action) {
    auto shell = std::make_shared<std::string>();
    auto* command = app.add_subcommand(
        "completion",
        "Print a shell completion script (bash or zsh), or with 'commands' the command names,\n"
        "made from the tool's own option definitions.\n"
        "Examples:\n"
        "  source <(vellble completion bash)\n"
        "  vellble completion zsh > ~/.zfunc/_vellble");
    command->group("");  // not listed among the commands
    command->add_option("SHELL", *shell, "bash, zsh or commands")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "commands"}));
    command->parse_complete_callback([shell, &app, &action] {
        action = [shell, &app] {
            if (*shell == "bash")
                printBash(app, std::cout);
            else if (*shell == "zsh")
                printZsh(app, std::cout);
            else
                for (const auto& info : commandsOf(app)) std::cout << info.name << "\n";
            return 0;
        };
    });
}

}  // namespace vellble::cli

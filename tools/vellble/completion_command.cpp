// vellble completion: shell completion scripts (bash, zsh) and the list of
// commands, made from the command line's own definition so they never drift
// from the options that exist. The build runs it to install the scripts and to
// make one man page per command.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vellble::cli {
namespace {

// What a shell offers for a value: file or directory names, nothing (a
// number, a name, an address), or the words the option accepts.
struct ValueInfo {
    enum class Kind { file, directory, nothing, words };
    // Files are the fallback: valueOf changes the kind only when it knows better.
    Kind kind = Kind::file;
    std::vector<std::string> words;
    std::string message;  // what the value is, for zsh: "filter", "dir"
};

// One option under all its spellings. Both scripts work from this and not from the parser's own
// objects, so what they know of an option is decided in optionsOf.
struct OptionInfo {
    std::vector<std::string> names;  // "--documents", "-q"
    std::string description;
    std::optional<ValueInfo> value;  // none for a flag
};

// One position on the command line, which is not always one option: positionalsOf splits an option
// that takes a fixed number of values.
struct PositionalInfo {
    ValueInfo value;
    bool repeats = false;  // takes every word from here on
};

struct CommandInfo {
    std::string name;
    std::string description;
    std::vector<OptionInfo> options;
    std::vector<PositionalInfo> positionals;
};

// Help descriptions run over several lines, while a completion entry has room for one. Without a
// line break find gives npos, and substr then returns the whole text.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The words an option's validators accept, as CLI::IsMember describes its
// set ("{graph2,history}"); each word is checked with every validator, so
// that a description that only looks like a set offers nothing wrong.
std::vector<std::string> acceptedWords(CLI::Option& option) {
    // The type name carries the validators' descriptions after colons. For the SHELL argument
    // below it is TEXT:{bash,zsh,commands}: the opening ":{" is at 4 and the closing brace at 23,
    // so the 17 characters from 6 on are split at the commas into three words.
    const std::string type = option.get_type_name();
    std::vector<std::string> words;
    // The search goes on after each set, so the words of several sets end up in one list; the
    // validators then drop those that do not pass them all.
    for (auto open = type.find(":{"); open != std::string::npos; open = type.find(":{", open + 1)) {
        const auto close = type.find('}', open);
        if (close == std::string::npos) break;
        std::stringstream set(type.substr(open + 2, close - open - 2));
        for (std::string word; std::getline(set, word, ',');) words.push_back(word);
    }
    std::vector<const CLI::Validator*> validators;
    try {
        // The loop has no end condition: get_validator throws once the index is past the last
        // validator, and that exception ends it.
        for (int index = 0;; ++index) validators.push_back(option.get_validator(index));
    } catch (const CLI::OptionNotFound&) {  // past the last one
    }
    // A validator returns an empty string when it accepts a value. It takes the value by reference
    // and may rewrite it, so each call gets its own copy and the word offered stays as it was
    // described.
    std::erase_if(words, [&](const std::string& word) {
        return word.empty() || std::any_of(validators.begin(), validators.end(), [&](auto* v) {
                   std::string value = word;
                   return !(*v)(value).empty();
               });
    });
    return words;
}

// Decides what to offer, the most specific answer first: accepted words, then directories, then
// nothing for a placeholder that is not a file or plain text. TEXT:{bash,zsh,commands} gives the
// message "text" and the kind words; a bare INT gives "int" and nothing; a bare TEXT stays with
// files.
ValueInfo valueOf(CLI::Option& option) {
    ValueInfo value;
    const std::string type = option.get_type_name();
    // Cuts off the validators' descriptions. Without a colon the whole type name is the
    // placeholder.
    const std::string placeholder = type.substr(0, type.find(':'));
    value.message = placeholder.empty() ? "value" : placeholder;
    // The character goes through unsigned char because tolower is undefined for negative values
    // other than EOF.
    std::transform(value.message.begin(), value.message.end(), value.message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    value.words = acceptedWords(option);
    // The order matters: an option with accepted words offers those even if its placeholder is
    // DIR. --documents and --resources are recognised by name, so they offer directories whatever
    // their placeholder is.
    if (!value.words.empty())
        value.kind = ValueInfo::Kind::words;
    else if (placeholder == "DIR" || placeholder == "DIRECTORY" ||
             option.get_name() == "--documents" || option.get_name() == "--resources")
        value.kind = ValueInfo::Kind::directory;
    else if (placeholder != "FILE" && placeholder != "TEXT" && !placeholder.empty())
        // Numbers, names, addresses and URLs: nothing on disk to offer.
        value.kind = ValueInfo::Kind::nothing;
    return value;
}

std::vector<OptionInfo> optionsOf(CLI::App& app) {
    std::vector<OptionInfo> options;
    for (CLI::Option* option : app.get_options()) {
        // Options without a dash name are left to positionalsOf, which skips the others by the
        // same test.
        if (!option->nonpositional()) continue;
        OptionInfo info;
        for (const auto& name : option->get_lnames()) info.names.push_back("--" + name);
        for (const auto& name : option->get_snames()) info.names.push_back("-" + name);
        info.description = firstLine(option->get_description());
        // A flag expects no items and so gets no value. The scripts rely on this to know whether
        // the word after an option belongs to it.
        if (option->get_items_expected_max() > 0) info.value = valueOf(*option);
        options.push_back(std::move(info));
    }
    return options;
}

// Lists what stands at each position, in the order the options were defined. An option that takes
// at most 3 values gives three entries; one without a limit gives a single repeating entry.
std::vector<PositionalInfo> positionalsOf(CLI::App& app) {
    std::vector<PositionalInfo> positionals;
    for (CLI::Option* option : app.get_options()) {
        if (option->nonpositional()) continue;
        const int count = option->get_items_expected_max();
        // The parser's limit for vectors stands for "no limit"; without this comparison the loop
        // below would add an entry for each of that huge number.
        if (count > 1 && count < CLI::detail::expected_max_vector_size) {
            for (int i = 0; i < count; ++i) positionals.push_back({valueOf(*option), false});
        } else {
            positionals.push_back({valueOf(*option), count > 1});
            // Because the loop stops here, only the last entry can repeat. Both scripts depend on
            // that: bash looks at the last entry alone, and zsh writes it as the rest of the line.
            if (count > 1) break;  // it takes the rest
        }
    }
    return positionals;
}

// The commands `vellble help` lists; with `hidden`, also those it leaves out
// (completion), which the shells still complete.
std::vector<CommandInfo> commandsOf(CLI::App& app, bool hidden) {
    std::vector<CommandInfo> commands;
    // A command with an empty group is a hidden one. get_subcommands with a filter looks at all
    // the defined commands, whereas without one it gives those that were parsed.
    for (CLI::App* command :
         app.get_subcommands([hidden](CLI::App* c) { return hidden || !c->get_group().empty(); }))
        commands.push_back({command->get_name(), firstLine(command->get_description()),
                            optionsOf(*command), positionalsOf(*command)});
    return commands;
}

// `vellble help [COMMAND]` is answered before the command line is parsed
// (main.cpp), so it is no subcommand; the scripts complete it as a command
// that takes one of the listed commands.
constexpr const char* kHelpCommand = "help";
constexpr const char* kHelpDescription = "Print the tool's help, or a command's";

// The words are separated by single spaces and not quoted, so the shell splits them there again;
// this suits option names and simple words.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// With valuesOnly, gives just the names that take the next word as their value. The spellings of
// one option are kept together, as each of them can appear on the line.
std::vector<std::string> namesOf(const std::vector<OptionInfo>& options, bool valuesOnly) {
    std::vector<std::string> names;
    for (const auto& option : options)
        if (!valuesOnly || option.value)
            names.insert(names.end(), option.names.begin(), option.names.end());
    return names;
}

// Single quotes for the shell: ' becomes '\''.
std::string quoted(const std::string& text) {
    // The quote is closed, an escaped quote is added and the quote is opened again: it's becomes
    // 'it'\''s'. Inside the quotes the shell expands nothing.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What _vellble_offer gets for a value.
std::string bashOffer(const ValueInfo& value) {
    // The marks starting with @ are matched by the case in _vellble_offer, so the two must change
    // together. A word list is quoted as a whole and arrives there as one argument.
    switch (value.kind) {
        case ValueInfo::Kind::file:
            return "@files";
        case ValueInfo::Kind::directory:
            return "@directories";
        case ValueInfo::Kind::nothing:
            return "@nothing";
        case ValueInfo::Kind::words:
            break;
    }
    return quoted(joined(value.words));
}

// One branch of the bash function's case: the options of a command (or of
// the tool before its command), what their values and its positionals are;
// `extra` (whole lines) follows them.
void printBashBranch(std::ostream& out, const std::string& pattern,
                     const std::vector<OptionInfo>& options,
                     const std::vector<std::string>& positionals, bool repeats,
                     const std::string& extra = "") {
    // The bool prints as 1 or 0, which the script tests with ((more)). The extra lines come after
    // the positionals, since they may replace them, as the branch without a command does.
    out << "        " << pattern << ")\n"
        << "            options=" << quoted(joined(namesOf(options, false)))
        << " values=" << quoted(joined(namesOf(options, true))) << " more=" << repeats << "\n"
        << "            positionals=(" << joined(positionals) << ")\n"
        << extra;
    // An option that takes a value gets a branch on the previous word, with its names joined by |.
    // The return in it matters: without it the script would go on to count positionals and replace
    // the offer.
    std::string cases;
    for (const auto& option : options) {
        if (!option.value) continue;
        std::string names;
        for (const auto& name : option.names) names += (names.empty() ? "" : "|") + name;
        cases += "                " + names + ") _vellble_offer " + bashOffer(*option.value) +
                 "; return ;;\n";
    }
    if (!cases.empty()) out << "            case \"$prev\" in\n" << cases << "            esac\n";
    out << "            ;;\n";
}

void printBash(CLI::App& app, std::ostream& out) {
    // Hidden commands get a branch of their own, so their arguments complete, but only the listed
    // ones are offered as command names.
    const auto commands = commandsOf(app, true);
    std::vector<std::string> listed;
    for (const auto& command : commandsOf(app, false)) listed.push_back(command.name);
    std::vector<std::string> withHelp = listed;
    withHelp.push_back(kHelpCommand);
    const auto global = optionsOf(app);
    std::string skip;  // a global option's value is no command
    // Joined with | because the result is used as a case pattern in the loop that looks for the
    // command.
    for (const auto& name : namesOf(global, true)) skip += (skip.empty() ? "" : "|") + name;
    // For --server=x bash passes the words --server, = and x. On x the previous word is =, so the
    // script steps back one more to reach --server; on the = itself the current word becomes empty
    // and the previous one is right already. The -- given to compgen keeps a word that starts with
    // a dash from being read as its option.
    out << "# bash completion for vellble; made by 'vellble completion bash'\n"
           "# Offers what a value may be: @files, @directories, @nothing or the words given.\n"
           "_vellble_offer() {\n"
           "    case \"$1\" in\n"
           "        @files) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "
           "\"$cur\")) ;;\n"
           "        @directories) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "
           "\"$cur\")) ;;\n"
           "        @nothing) COMPREPLY=() ;;\n"
           "        *) COMPREPLY=($(compgen -W \"$1\" -- \"$cur\")) ;;\n"
           "    esac\n"
           "}\n"
           "_vellble() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    # --option=value: bash splits off the = as a word of its own.\n"
           "    if [[ \"$cur\" == = ]]; then cur=\"\"\n"
           "    elif [[ \"$prev\" == = ]]; then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n"
           "    # The command: the first word that is neither a global option nor its value.\n"
           "    local command=\"\" at=0 i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case \"${COMP_WORDS[i]}\" in\n";
    // Left out when no global option takes a value, since an empty pattern is a syntax error in
    // the shell. It stands before the -* pattern because a case takes the first match.
    if (!skip.empty()) out << "            " << skip << ") ((i++)) ;;\n";
    out << "            -*) ;;\n"
           "            *) command=\"${COMP_WORDS[i]}\"; at=$i; break ;;\n"
           "        esac\n"
           "    done\n"
           "    local options values more positionals\n"
           "    case \"$command\" in\n";
    // help is a command only as the first word: the tool's options before it
    // make it an unknown command.
    printBashBranch(
        out, "\"\"", global, {quoted(joined(listed))}, false,
        "            ((COMP_CWORD == 1)) && positionals=(" + quoted(joined(withHelp)) + ")\n");
    // The variable at holds the index of the command word, so 1 means that help came first.
    // Otherwise the script returns and offers nothing.
    printBashBranch(out, kHelpCommand, {}, {quoted(joined(listed))}, false,
                    "            ((at == 1)) || return\n");
    for (const auto& command : commands) {
        std::vector<std::string> positionals;
        for (const auto& positional : command.positionals)
            positionals.push_back(bashOffer(positional.value));
        // The test for an empty list guards back(), which must not be called on an empty vector.
        printBashBranch(out, command.name, command.options, positionals,
                        !command.positionals.empty() && command.positionals.back().repeats);
    }
    // Example for the count: after a command come --x, v and a, and --x takes a value. --x is
    // found in $values, so v is skipped; a raises n to 1, and the current word is the second
    // positional. With --x=v the next word is =, so two words are skipped. Past the last
    // positional, a repeating one is offered again, and otherwise the options. The spaces around
    // $values make the match one of whole words.
    out << "        *) return ;;\n"
           "    esac\n"
           "    if [[ \"$cur\" == -* ]]; then _vellble_offer \"$options\"; return; fi\n"
           "    # Which positional this word is: count those before it, past the options\n"
           "    # and their values.\n"
           "    local n=0\n"
           "    for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
           "        case \"${COMP_WORDS[i]}\" in\n"
           "            --) ;;\n"
           "            -*) if [[ \"${COMP_WORDS[i+1]}\" == = ]]; then ((i += 2))\n"
           "                elif [[ \" $values \" == *\" ${COMP_WORDS[i]} \"* ]]; then ((i++)); fi "
           ";;\n"
           "            *) ((n++)) ;;\n"
           "        esac\n"
           "    done\n"
           "    if ((n >= ${#positionals[@]})); then\n"
           "        if ((more)); then n=$((${#positionals[@]} - 1)); else _vellble_offer "
           "\"$options\"; return; fi\n"
           "    fi\n"
           "    _vellble_offer \"${positionals[n]}\"\n"
           "}\n"
           "complete -F _vellble vellble\n";
}

// Text for zsh's _arguments inside [...] or a value's message: a backslash
// before \ [ ] : (the characters that end or split the field).
std::string zshEscaped(const std::string& text) {
    // For example, "line: [a]" becomes "line\: \[a\]". Shell quoting is a separate step that comes
    // after this one, in quoted.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

// ":message:action" of a value.
std::string zshValue(const ValueInfo& value) {
    // The action is what zsh runs or offers for the value. A single space makes it show the
    // message and complete nothing, whereas an empty action would leave out that request.
    std::string action;
    switch (value.kind) {
        case ValueInfo::Kind::file:
            action = "_files";
            break;
        case ValueInfo::Kind::directory:
            action = "_files -/";
            break;
        case ValueInfo::Kind::nothing:
            action = " ";
            break;
        case ValueInfo::Kind::words:
            action = "(";
            // The words go into one list in parentheses, such as (graph2 history). The size is 1
            // while only the parenthesis is there, so the first word gets no space before it.
            // Characters that would end the list, split a word or split the field get a backslash.
            for (const auto& word : value.words) {
                if (action.size() > 1) action += ' ';
                for (char c : word) {
                    if (c == '\\' || c == ' ' || c == '(' || c == ')' || c == ':') action += '\\';
                    action += c;
                }
            }
            action += ")";
            break;
    }
    // Only the message is escaped here; the words were escaped one by one, and escaping the action
    // again would spoil it.
    return ":" + zshEscaped(value.message) + ":" + action;
}

// _arguments entries for one option: '--a[text]:value:action' per name.
std::string zshEntry(const OptionInfo& option) {
    // A flag has no value part and ends after its description. An option with two names gives two
    // quoted entries with a space between them, both with the same description and value.
    const std::string value = option.value ? zshValue(*option.value) : "";
    std::string entry;
    for (const auto& name : option.names)
        entry += (entry.empty() ? "" : " ") +
                 quoted(name + "[" + zshEscaped(option.description) + "]" + value);
    return entry;
}

void printZsh(CLI::App& app, std::ostream& out) {
    out << "#compdef vellble\n"
           "# zsh completion for vellble; made by 'vellble completion zsh'\n"
           "_vellble() {\n"
           "    local -a commands help\n"
           "    commands=(\n";
    // The entry is name:description. The first bare colon splits it, so colons in the name are
    // escaped and those in the description can stay.
    for (const auto& command : commandsOf(app, false))
        out << "        " << quoted(zshEscaped(command.name) + ":" + command.description) << "\n";
    // help has an array of its own so that it can be offered as the first word only. The status
    // ret starts at 1 and turns 0 once something was offered.
    out << "    )\n"
        << "    help=(" << quoted(std::string(kHelpCommand) + ":" + kHelpDescription)
        << ")\n"
           "    local curcontext=\"$curcontext\" state line ret=1\n"
           "    typeset -A opt_args\n"
           "    # The tool's own options, then the command; the words after it are the\n"
           "    # command's, with the command as $words[1].\n"
           "    _arguments -C";
    for (const auto& option : optionsOf(app)) out << " " << zshEntry(option);
    // The command's place sets a state instead of completing directly, and the case below handles
    // it. For the arguments, words and CURRENT are counted from the command, so CURRENT is 2 at
    // its first argument. An empty opt_args means that no option of the tool came before help.
    out << " '1:command:->command' '*::argument:->argument' && ret=0\n"
           "    case $state in\n"
           "        # help is a command only as the first word, and takes one command.\n"
           "        command)\n"
           "            if (( CURRENT == 2 )); then\n"
           "                _describe -t commands 'vellble command' commands -- help\n"
           "            else\n"
           "                _describe -t commands 'vellble command' commands\n"
           "            fi && ret=0 ;;\n"
           "        argument)\n"
           "            case $words[1] in\n"
           "                "
        << kHelpCommand
        << ") (( CURRENT == 2 && ${#opt_args} == 0 )) && _describe -t commands 'vellble command' "
           "commands && ret=0 ;;\n";
    // Includes the hidden commands, which the list of names above leaves out.
    for (const auto& command : commandsOf(app, true)) {
        out << "                " << command.name << ") _arguments";
        for (const auto& option : command.options) out << " " << zshEntry(option);
        // Positions count from 1 and advance only for entries that do not repeat. One single
        // positional followed by a repeating one gives entries that start with 1: and *:.
        int position = 1;
        for (const auto& positional : command.positionals)
            out << " "
                << quoted((positional.repeats ? std::string("*") : std::to_string(position++)) +
                          zshValue(positional.value));
        out << " && ret=0 ;;\n";
    }
    out << "            esac ;;\n"
           "    esac\n"
           "    return ret\n"
           "}\n"
           "_vellble \"$@\"\n";
}

}  // namespace

// Registers the command and nothing more; the script is made when the action runs.
void addCompletionCommand(CLI::App& app, Action& action) {
    // Shared between the parser, which writes the chosen word into it, and the action, which reads
    // it after this function has returned.
    auto shell = std::make_shared<std::string>();
    auto* command = app.add_subcommand(
        "completion",
        "Print a shell completion script (bash or zsh), or with 'commands' the command names,\n"
        "made from the tool's own option definitions.\n"
        "Examples:\n"
        "  source <(vellble completion bash)\n"
        "  vellble completion zsh > ~/.zfunc/_vellble");
    command->group("");  // not listed among the commands
    // The check's set is also what acceptedWords reads, so completing this very command offers the
    // three words.
    command->add_option("SHELL", *shell, "bash, zsh or commands")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "commands"}));
    // The app is captured by reference and walked when the action runs, so commands added after
    // this one are included too. Both the app and action must still exist then.
    command->parse_complete_callback([shell, &app, &action] {
        action = [shell, &app] {
            // The last branch needs no test of its own, as the check lets through just the three
            // words.
            if (*shell == "bash")
                printBash(app, std::cout);
            else if (*shell == "zsh")
                printZsh(app, std::cout);
            else
                for (const auto& info : commandsOf(app, false)) std::cout << info.name << "\n";
            return 0;
        };
    });
}

}  // namespace vellble::cli

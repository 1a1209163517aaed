/*
 * Answers shell completion requests and writes the shell scripts that send them. answerCompletion
 * takes the words of a half-typed command line, has readCursorPosition judge where the last one
 * stands, collects candidates for that place and returns the fitting ones, with a directive line
 * at the end. completionScript picks one of four templates, and fill puts in the program's name
 * and the request command, so a loaded script calls the program back and reads such an answer.
 * executeCompletionCommand is the user's side: it prints a script, help or an error. The answer's
 * text format ties the halves together, so changing it means changing the templates too.
 */
#include "cli/completion.h"

#include "cli/help.h"
#include "common/quote.h"

namespace cli {

namespace {

// Goes into an answer line as it is, so it must hold no tab or newline.
constexpr std::string_view completionSummary =
    "Generate the autocompletion script for the specified shell";

// A possible line of the answer. The value is the whole word that would stand at the cursor, not
// just the part still to be typed.
struct Candidate {
    std::string value;
    std::string description;
};

// substr stops at the end of text, so a text shorter than prefix simply compares unequal. An empty
// prefix fits everything.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The switches of the completion command itself, without the program's own. With withShell false
// the table lacks --no-descriptions, so "completion --" offers just --help while "completion bash
// --" offers both.
OptionTable completionOptions(const Command& command, bool withShell) {
    OptionTable table;
    table.push_back(switchOption("help", 'h', "help for completion"));
    if (withShell) {
        table.push_back(switchOption("no-descriptions", '\0', "disable completion descriptions"));
    }
    (void)command;
    return table;
}

// Where the word under the cursor stands, judged from the words before it.
struct CursorPosition {
    // Set only when the first ordinary argument is the word completion and no -- came before it.
    bool inCompletionCommand = false;
    // Set by the next ordinary argument after completion, whether or not it names a known shell.
    bool shellGiven = false;
    int positionals = 0;                    // ordinary arguments before the cursor
    const Option* awaitingValue = nullptr;  // a text option waiting for its value
    bool afterDash = false;
};

// Walks the earlier words once, carrying state from word to word. If --device is a text option,
// the words "--device 7 completion" end with positionals at 1 and inCompletionCommand set: 7 is
// used up as the value and not counted. The result points into table, which must outlive it.
CursorPosition readCursorPosition(const OptionTable& table,
                                  const std::vector<std::string>& before) {
    CursorPosition pos;
    for (const std::string& word : before) {
        // The word after a waiting text option is its value whatever it looks like, even -- or
        // completion, so this test has to come first.
        if (pos.awaitingValue != nullptr) {
            pos.awaitingValue = nullptr;
            continue;
        }
        // An empty word and a lone - count as ordinary arguments. The size test also guarantees
        // that word[1] exists further down.
        if (pos.afterDash || word.size() < 2 || word[0] != '-') {
            if (pos.positionals == 0 && !pos.afterDash && word == "completion") {
                pos.inCompletionCommand = true;
            } else if (pos.inCompletionCommand && !pos.shellGiven) {
                pos.shellGiven = true;
            }
            ++pos.positionals;
            continue;
        }
        if (word == "--") {
            pos.afterDash = true;
            continue;
        }
        if (word[1] == '-') {
            // --name=value already holds its value, and a switch takes none from the next word.
            // Only a known text option without = makes the next word a value.
            if (word.find('=') == std::string::npos) {
                const Option* o = findLong(table, std::string_view(word).substr(2));
                if (o != nullptr && o->kind == Option::Kind::Text) {
                    pos.awaitingValue = o;
                }
            }
            continue;
        }
        // In a group of letters only the last one can leave its value to the next word.
        const Option* last = findLetter(table, word.back());
        if (last != nullptr && last->kind == Option::Kind::Text) {
            pos.awaitingValue = last;
        }
    }
    return pos;
}

// Cuts at a tab as well as at a newline: in an answer the tab parts candidate and description, and
// the newline ends the candidate. Without either, find_first_of gives npos and the whole text
// stays.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\t\n"));
}

void addOptionNames(const OptionTable& table, std::string_view current,
                    std::vector<Candidate>& out) {
    for (const Option& o : table) {
        if (o.hidden) {
            continue;
        }
        out.push_back({"--" + o.name, firstLine(o.description)});
        if (o.letter != '\0' && !startsWith(current, "--")) {
            out.push_back({std::string("-") + o.letter, firstLine(o.description)});
        }
    }
}

// prefix is what already stands before the value in the same word: empty for "--name value",
// "--name=" for the joined form. Duplicates are not removed, so suggestions should not repeat the
// default.
void addValues(const Option& option, std::string_view prefix, std::vector<Candidate>& out) {
    if (!option.defaultValue.empty()) {
        out.push_back({std::string(prefix) + option.defaultValue, "default"});
    }
    for (const std::string& value : option.suggestions) {
        out.push_back({std::string(prefix) + value, ""});
    }
}

}  // namespace

const std::vector<std::string>& completionShells() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // Each name here needs its branch in completionScript and shellHelp.
    static const std::vector<std::string> shells = {"bash", "fish", "powershell", "zsh"};
    return shells;
}

// The last entry of words is the word under the cursor, empty if nothing is typed there yet; an
// empty list is treated the same way. At most one branch below collects candidates, and the loop
// after them keeps those that begin with the current word.
std::string answerCompletion(const Command& command, const std::vector<std::string>& words,
                             bool descriptions) {
    std::string current = words.empty() ? std::string() : words.back();
    std::vector<std::string> before = words;
    if (!before.empty()) {
        before.pop_back();
    }

    // A named local on purpose: pos.awaitingValue points into this table and is used further down,
    // while the table chosen next is a separate copy.
    OptionTable rootTable = fullOptions(command);
    CursorPosition pos = readCursorPosition(rootTable, before);
    const OptionTable table =
        pos.inCompletionCommand ? completionOptions(command, pos.shellGiven) : rootTable;
    std::vector<Candidate> found;
    // Comes before the tests for hyphens, since a value may itself begin with one. Inside the
    // completion command a waiting option is passed over, because the program's text options do
    // not belong to its table.
    if (pos.awaitingValue != nullptr && !pos.inCompletionCommand) {
        addValues(*pos.awaitingValue, "", found);
    } else if (!pos.afterDash && startsWith(current, "--") &&
               current.find('=') != std::string::npos) {
        // For --device=1 the = is at index 8, so the name is the 6 characters from index 2,
        // "device", and the prefix handed on is "--device=". Candidates thus repeat the whole word
        // and pass the filter below.
        std::size_t eq = current.find('=');
        const Option* o = findLong(table, std::string_view(current).substr(2, eq - 2));
        if (o != nullptr && o->kind == Option::Kind::Text) {
            addValues(*o, std::string_view(current).substr(0, eq + 1), found);
        }
    } else if (!pos.afterDash && startsWith(current, "-")) {
        addOptionNames(table, current, found);
    } else if (pos.inCompletionCommand && !pos.shellGiven) {
        for (const std::string& shell : completionShells()) {
            found.push_back({shell, "Generate the autocompletion script for " + shell});
        }
    } else if (!pos.inCompletionCommand && pos.positionals == 0 && !pos.afterDash) {
        // Offered only as the first ordinary argument; the program's other arguments get no
        // candidates.
        found.push_back({"completion", std::string(completionSummary)});
    }

    std::string answer;
    for (const Candidate& c : found) {
        if (!startsWith(c.value, current)) {
            continue;
        }
        answer += c.value;
        if (descriptions && !c.description.empty()) {
            answer += '\t';
            answer += c.description;
        }
        answer += '\n';
    }
    // Written even when no candidate fits, so the answer is then just ":4". The scripts look for
    // the directive in the last line, so nothing may follow it.
    answer += ':' + std::to_string(static_cast<unsigned>(completionNoFiles)) + '\n';
    return answer;
}

namespace {

// Placeholders: @NAME@ the program, @ID@ the name as a shell identifier,
// @REQUEST@ the request command.
constexpr std::string_view bashScript = R"SCRIPT(# bash completion for @NAME@
# Load it in the current shell:    source <(@NAME@ completion bash)
# or install it for every session: @NAME@ completion bash > /etc/bash_completion.d/@NAME@

__@ID@_complete() {
    # Rebuild the words up to the cursor; bash splits "--name=value" at "=".
    local -a words=()
    local i w
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 1)) && ((${#words[@]} > 1)) && [[ $w == "=" || ${COMP_WORDS[i-1]} == "=" ]]; then
            words[-1]+=$w
        else
            words+=("$w")
        fi
    done
    local cur=${words[-1]}

    local out
    out=$("${words[0]}" @REQUEST@ "${words[@]:1}" 2>/dev/null) || return 0
    local -a lines=()
    mapfile -t lines <<<"$out"
    local directive=0
    if ((${#lines[@]} > 0)) && [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        unset 'lines[-1]'
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    ((directive & 1)) && return 0

    local -a values=() notes=()
    local line
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        values+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            notes+=("${line#*$'\t'}")
        else
            notes+=("")
        fi
    done

    # bash replaces only the part after the last "=" of the current word.
    local cut=""
    if [[ $cur == *=* && $COMP_WORDBREAKS == *=* ]]; then
        cut=${cur%"${cur##*=}"}
    fi
    COMPREPLY=()
    for i in "${!values[@]}"; do
        w=${values[i]#"$cut"}
        if ((${#values[@]} > 1)) && [[ -n ${notes[i]} ]]; then
            w="$w  (${notes[i]})"
        fi
        COMPREPLY+=("$w")
    done

    if ((directive & 2)); then
        compopt -o nospace 2>/dev/null
    fi
    if ((${#COMPREPLY[@]} == 0)) && ! ((directive & 4)); then
        compopt -o default 2>/dev/null
    fi
    return 0
}

complete -F __@ID@_complete @NAME@
)SCRIPT";

// words[2,CURRENT] sends the arguments up to the cursor, and the quoted (@) form keeps an empty
// last word. _describe splits value and note at a colon, so colons in the value are escaped first.
// The end serves both ways of loading: autoloaded from $fpath the file runs the function at once,
// while sourced it only registers it with compdef.
constexpr std::string_view zshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
# Load it in the current shell (after compinit): source <(@NAME@ completion zsh)
# or install it as _@NAME@ in a directory of $fpath.

_@ID@() {
    local out line value note directive=0
    local -a lines candidates
    out=$(${words[1]} @REQUEST@ "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    if [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            note=${line#*$'\t'}
            candidates+=("$value:$note")
        else
            candidates+=("$value")
        fi
    done
    if (( ${#candidates} )); then
        if (( directive & 2 )); then
            _describe -t @ID@ '@NAME@' candidates -S ''
        else
            _describe -t @ID@ '@NAME@' candidates
        fi
        return
    fi
    (( directive & 4 )) || _files
}

if [[ "${funcstack[1]}" == "_@ID@" ]]; then
    _@ID@ "$@"
elif (( $+functions[compdef] )); then
    compdef _@ID@ @NAME@
fi
)SCRIPT";

// Fish itself reads "value<tab>description", so the lines are printed unchanged. Earlier
// completions for the program are erased before the new one is registered. Its -f turns off fish's
// own file names, which is why the function calls __fish_complete_path itself when there are no
// candidates and bit 4 is not set.
constexpr std::string_view fishScript = R"SCRIPT(# fish completion for @NAME@
# Load it in the current shell: @NAME@ completion fish | source
# or install it: @NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish

function __@ID@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l out ($program @REQUEST@ $words "$current" 2>/dev/null)
    or return
    set -l directive 0
    if string match -qr '^:[0-9]+$' -- "$out[-1]"
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    set -l count 0
    for line in $out
        if test -n "$line"
            printf '%s\n' $line
            set count (math $count + 1)
        end
    end
    if test $count -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@ID@_complete)'
)SCRIPT";

// Elements that end before the cursor are the earlier words; the word at the cursor comes in as
// $WordToComplete. CompletionResult refuses an empty tooltip, so a candidate without a description
// shows its value there. File names are never added here, so only bit 1 of the directive is
// tested.
constexpr std::string_view powershellScript = R"SCRIPT(# powershell completion for @NAME@
# Load it in the current shell: @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = $CommandAst.CommandElements
    $program = $elements[0].Extent.Text
    $before = @()
    foreach ($element in ($elements | Select-Object -Skip 1)) {
        if ($element.Extent.EndOffset -lt $CursorPosition) {
            $before += $element.Extent.Text
        }
    }
    $current = "$WordToComplete"
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        # older versions drop empty arguments to native programs
        $current = '""'
    }
    $out = @(& $program @REQUEST@ @before $current 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    if ($out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $out = @($out | Select-Object -SkipLast 1)
    }
    if ($directive -band 1) { return }
    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $note = if ($parts.Count -gt 1) { $parts[1] } else { $value }
        if ($value.StartsWith("$WordToComplete")) {
            [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $note)
        }
    }
}
)SCRIPT";

// Replaces the placeholders in one pass from left to right; inserted text is not searched again.
// The command name goes in unquoted, so it has to be a plain word in all four shells.
std::string fill(std::string_view script, const Command& command, bool descriptions) {
    std::string id;
    for (char c : command.name) {
        // Shell function names cannot take every character a program name can: my-tool becomes
        // my_tool.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        id += plain ? c : '_';
    }
    std::string request(descriptions ? completeRequest : completeRequestNoDesc);
    std::string out;
    std::size_t pos = 0;
    while (pos < script.size()) {
        std::size_t at = script.find('@', pos);
        if (at == std::string_view::npos) {
            out.append(script.substr(pos));
            break;
        }
        out.append(script.substr(pos, at - pos));
        std::string_view rest = script.substr(at);
        if (startsWith(rest, "@NAME@")) {
            out += command.name;
            // The steps of 6, 4 and 9 are the lengths of the placeholders and must change with
            // them.
            pos = at + 6;
        } else if (startsWith(rest, "@ID@")) {
            out += id;
            pos = at + 4;
        } else if (startsWith(rest, "@REQUEST@")) {
            out += request;
            pos = at + 9;
        } else {
            // The scripts use @ themselves, as in "$@" or PowerShell's @(), so one that starts no
            // placeholder is copied and the search goes on right after it.
            out += '@';
            pos = at + 1;
        }
    }
    return out;
}

std::string completionHelp(const Command& command) {
    std::string out = "Generate the autocompletion script for " + command.name +
                      " for the specified shell.\n"
                      "See each shell's help for details on how to use the generated script.\n\n"
                      "Usage:\n  " +
                      command.name + " completion [shell]\n\nShells:\n";
    for (const std::string& shell : completionShells()) {
        // Pads the name to a column of 12: bash gets 8 blanks, powershell 2. A name longer than 12
        // would wrap the unsigned difference to a huge count.
        out.append("  ").append(shell).append(12 - shell.size(), ' ');
        out.append("Generate the autocompletion script for ").append(shell).append("\n");
    }
    out += "\nFlags:\n" + optionLines(completionOptions(command, false));
    return out;
}

// Needs a known shell, since the table used here includes --no-descriptions.
std::string shellUsage(const Command& command, const std::string& shell) {
    return cli::usageText(command.name + " completion " + shell + " [flags]",
                          completionOptions(command, true));
}

std::string shellHelp(const Command& command, const std::string& shell) {
    std::string how;
    if (shell == "bash") {
        how = "Load it in the current shell:\n\n  source <(" + command.name +
              " completion bash)\n\nIt needs the bash-completion package.\n";
    } else if (shell == "zsh") {
        how = "Load it in the current shell (after compinit):\n\n  source <(" + command.name +
              " completion zsh)\n";
    } else if (shell == "fish") {
        how = "Load it in the current shell:\n\n  " + command.name + " completion fish | source\n";
    } else {
        // Stands for powershell: executeCompletionCommand rejects unknown names before it asks for
        // this help.
        how = "Load it in the current shell:\n\n  " + command.name +
              " completion powershell | Out-String | Invoke-Expression\n";
    }
    return "Generate the autocompletion script for " + shell + ".\n\n" + how + "\n" +
           shellUsage(command, shell);
}

}  // namespace

std::optional<std::string> completionScript(const Command& command, std::string_view shell,
                                            bool descriptions) {
    if (shell == "bash") {
        return fill(bashScript, command, descriptions);
    }
    if (shell == "zsh") {
        return fill(zshScript, command, descriptions);
    }
    if (shell == "fish") {
        return fill(fishScript, command, descriptions);
    }
    if (shell == "powershell") {
        return fill(powershellScript, command, descriptions);
    }
    return std::nullopt;
}

// The shell has to be found before parsing, because it decides which switches are allowed and
// which usage an error shows. Parse errors are reported ahead of an unknown shell, and help ahead
// of surplus arguments.
int executeCompletionCommand(const Command& command, const std::vector<std::string>& args,
                             const Output& out, const Output& err) {
    // Searched with the fuller table, so that a --no-descriptions before the shell's name is a
    // known switch here. A negative index means no shell was given.
    int first = firstPositionalIndex(completionOptions(command, true), args);
    std::string shell = first >= 0 ? args[static_cast<std::size_t>(first)] : std::string();
    bool known = false;
    for (const std::string& s : completionShells()) {
        known = known || s == shell;
    }
    std::string usage = known ? shellUsage(command, shell)
                              : cli::usageText(command.name + " completion [shell]",
                                               completionOptions(command, false));
    auto fail = [&](const std::string& text) {
        err("Error: " + text + "\n" + usage + "\n");
        return 1;
    };
    // Without a known shell the table lacks --no-descriptions.
    common::Result<ParsedOptions> parsed = parseOptions(completionOptions(command, known), args);
    if (!parsed) {
        return fail(parsed.error().text());
    }
    if (!known && !shell.empty()) {
        return fail("unknown shell " + common::quote(shell) + " for " +
                    common::quote(command.name + " completion"));
    }
    // Plain "completion" prints the general help and succeeds, with or without --help.
    if (shell.empty()) {
        out(completionHelp(command));
        return 0;
    }
    if (parsed->isOn("help")) {
        out(shellHelp(command, shell));
        return 0;
    }
    if (parsed->positionals().size() > 1) {
        return fail("unexpected argument " + common::quote(parsed->positionals()[1]) + " for " +
                    common::quote(command.name + " completion " + shell));
    }
    // The dereference relies on known: each name in completionShells has a script, so the optional
    // is filled.
    out(*completionScript(command, shell, !parsed->isOn("no-descriptions")));
    return 0;
}

}  // namespace cli

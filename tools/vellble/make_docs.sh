#!/bin/sh
# Makes the tool's man pages and its shell completion scripts from the built
# tool itself, so that they never drift from the options that exist:
#   make_docs.sh VELLBLE OUTDIR VERSION
# writes OUTDIR/vellble.bash, OUTDIR/_vellble, OUTDIR/man1/vellble.1, one
# OUTDIR/man1/vellble-COMMAND.1 per command and OUTDIR/man5/*.5 (the file
# formats, written by hand in docs/ beside this script).
#
# help2man lays out the usage line and the option lists. The rest of each
# help text is laid out here, because help2man would run it together: lines
# indented under a line become a block kept line for line; a line "Heading:"
# alone with indented lines under it becomes a section of its own (Examples:
# EXAMPLES, Exit codes: EXIT STATUS); "the README" becomes the format pages,
# which are installed where the README is not.
set -eu
tool=$1 out=$2 version=$3
formats=$(dirname "$0")/docs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/man1" "$out/man5"
"$tool" completion bash > "$out/vellble.bash"
"$tool" completion zsh > "$out/_vellble"
commands=$("$tool" completion commands)

# Roff text of plain text: backslashes and dashes escaped.
roff() {
  sed 's/\\/\\e/g; s/-/\\-/g'
}

# ".BR page (section)" lines, a comma after each but the last.
references() {
  printf '%s\n' "$@" | sed 's/^\(.*\)(\(.\))$/.BR \1 (\2)/; s/-/\\-/g; $!s/$/,/'
}

# The format pages a help text refers to: each section-5 page one of whose
# words the text holds. A page names its words in a comment line
# '.\" Mentioned as: WORD...' (vellble-capture.5: "capture"; vellble-json.5:
# the options that write its outputs).
formats_of() {
  for page in "$formats"/*.5; do
    words=$(sed -n 's/^\.\\" Mentioned as: //p' "$page")
    for word in $words; do
      if grep -qiF -- "$word" "$1"; then
        echo "$(basename "$page" .5)(5)"
        break
      fi
    done
  done
}

# Splits a help text ($1) into what help2man gets ($2: the usage line and the
# option lists) and a help2man include file ($3) with the rest as roff; "the
# README" becomes $4 (roff).
split_help() {
  README_REFS=$4 awk -v helpfile="$2" '
    function replace(s, from, to,    at, done) {
      done = ""
      while ((at = index(s, from)) > 0) {
        done = done substr(s, 1, at - 1) to
        s = substr(s, at + length(from))
      }
      return done s
    }
    function escaped(s) {
      s = replace(s, "\\", "\\e")
      s = replace(s, "-", "\\-")
      first = substr(s, 1, 1)
      if (first == "." || first == "\047" || first == "[" || first == "/") s = "\\&" s
      return s
    }
    # Prose: long options in bold, the README as the format pages.
    function prose(s,    done) {
      s = escaped(s)
      done = ""
      while (match(s, /\\-\\-[a-z][a-z0-9]*(\\-[a-z0-9]+)*/)) {
        done = done substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART, RLENGTH) "\\fR"
        s = substr(s, RSTART + RLENGTH)
      }
      s = done s
      if (readme != "") s = replace(s, "the README", readme)
      return s
    }
    function append(section, text) {
      if (!(section in body)) order[++sections] = section
      body[section] = body[section] text "\n"
    }
    function endBlock() {
      if (block) {
        append(section, ".fi\n.RE")
        paragraph = 1
      }
      block = 0
    }
    BEGIN { section = "=DESCRIPTION"; paragraph = 0; readme = ENVIRON["README_REFS"] }
    /^Usage:/ { endBlock(); print > helpfile; listing = 1; next }
    /^(Positionals|Options):$/ { endBlock(); print "" > helpfile; print > helpfile; listing = 2; next }
    /^Subcommands:$/ { endBlock(); listing = 3; next }
    # An option whose name and value reach the description column has one
    # space before its description: help2man needs two.
    listing == 2 && /^ / {
      if (substr($0, 3) !~ /  / && substr($0, 30, 1) == " ") $0 = substr($0, 1, 30) " " substr($0, 31)
      print > helpfile
      next
    }
    listing == 3 && /^ / { next }
    /^[ \t]*$/ {
      endBlock()
      listing = 0
      section = "=DESCRIPTION"
      paragraph = 1
      next
    }
    { listing = 0 }
    /^[A-Z][A-Za-z ]*:$/ {
      endBlock()
      name = toupper(substr($0, 1, length($0) - 1))
      if (name == "EXIT CODES") name = "EXIT STATUS"
      section = name
      next
    }
    /^ / {
      if (!block) append(section, ".PP\n.RS 2\n.nf")
      block = 1
      line = $0
      sub(/^  /, "", line)
      append(section, escaped(line))
      next
    }
    {
      endBlock()
      section = "=DESCRIPTION"
      if (paragraph && ("=DESCRIPTION" in body)) append(section, ".PP")
      paragraph = 0
      append(section, prose($0))
    }
    END {
      endBlock()
      for (i = 1; i <= sections; ++i) printf "[%s]\n%s\n", order[i], body[order[i]]
    }
  ' "$1" > "$3"
}

# One page: help2man over a stand-in program that prints the help given.
page() {  # NAME HELPFILE INCLUDEFILE
  stand_in="$work/bin/$1"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\ncat "%s"\n' "$2" > "$stand_in"
  chmod +x "$stand_in"
  help2man -N -L C.UTF-8 --version-string="$version" --include="$3" -o "$work/$1.1" "$stand_in"
  # The footer names the package, not the page.
  sed "1,/^\.TH/s/\"$1 $version\"/\"vellble $version\"/" "$work/$1.1" > "$out/man1/$1.1"
}

all_pages=""
for command in $commands; do all_pages="$all_pages vellble-$command(1)"; done
for format in "$formats"/*.5; do
  cp "$format" "$out/man5/"
  all_pages="$all_pages $(basename "$format" .5)(5)"
done

# vellble(1): the tool, with its commands listed and linked.
"$tool" --help > "$work/vellble.help"
split_help "$work/vellble.help" "$work/vellble.options" "$work/vellble.include" ""
{
  printf '%s\n' "[NAME]" \
    'vellble \- receive, decode and replay freeway roadside\-unit broadcasts' \
    "[COMMANDS]" \
    'Each command has its own page; \fBvellble help\fR \fICOMMAND\fR prints its help.'
  for command in $commands; do
    summary=$("$tool" "$command" --help | sed -n '1p' | roff)
    printf '%s\n' ".TP" ".BR vellble\\-$command (1)" "$summary"
  done
  cat "$work/vellble.include"
  printf '%s\n' "[SEE ALSO]"
  # shellcheck disable=SC2086 # one page name a word
  references $all_pages
} > "$work/vellble.man"
page vellble "$work/vellble.options" "$work/vellble.man"

# vellble-COMMAND(1), one per command.
for command in $commands; do
  name=vellble-$command
  "$tool" "$command" --help > "$work/$command.help"
  summary=$(sed -n '1{s/\.$//;p;}' "$work/$command.help" | roff)
  used=$(formats_of "$work/$command.help")
  readme=""
  for format in $used; do
    ref=$(printf '%s\n' "$format" | sed 's/^\(.*\)(\(.\))$/\\fB\1\\fR(\2)/; s/-/\\-/g')
    readme="${readme:+$readme and }$ref"
  done
  split_help "$work/$command.help" "$work/$command.options" "$work/$command.include" "$readme"
  {
    printf '%s\n' "[NAME]" "vellble\\-$command \\- $summary"
    cat "$work/$command.include"
    printf '%s\n' "[SEE ALSO]"
    # shellcheck disable=SC2086 # one page name a word
    others=$(printf '%s\n' $all_pages | grep -v -x -F "$name(1)" | grep -v '(5)$')
    # shellcheck disable=SC2086
    references 'vellble(1)' $others $used
  } > "$work/$command.man"
  page "$name" "$work/$command.options" "$work/$command.man"
done

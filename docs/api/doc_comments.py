#!/usr/bin/env python3
"""Doxygen's input filter for the public headers: reads the headers' own
comments as their documentation.

The headers document their declarations with plain `//` comments: a block of
comment lines right above a declaration, or a comment after a member or an
enumerator on its line. Doxygen reads only its own comment forms, so this
filter rewrites, on the way in, such a block to `///` and such a trailing
comment to `///<`. Everything else stays as it is:

- a comment block followed by a blank line, a preprocessor line, a closing
  brace or an access specifier (a note on a group or on the file);
- comments inside function bodies and initializers (only namespace, class,
  struct, union and enum bodies hold declarations);
- comments that are already Doxygen's (`///`, `//!`, `/** */`) and tool
  annotations (`// NOLINT...`);
- a trailing comment after a closing brace (`}  // namespace vellble`).

Every line keeps its place, so that Doxygen's warnings name the header's own
lines. Standard library only: `doc_comments.py FILE` writes the filtered file
to standard output, as Doxygen's INPUT_FILTER expects.
"""

import re
import sys

SCOPE_KEYWORD = re.compile(r"^(?:typedef\s+)?(?:namespace|class|struct|union|enum|extern)\b")
TEMPLATE_HEAD = re.compile(r"^template\s*<")
ACCESS = re.compile(r"^(?:public|protected|private)\s*:")
ANNOTATION = re.compile(r"^//\s*NOLINT")


def split_line(line, in_block):
    """The code of `line` (strings and block comments blanked out), the column
    of a `//` comment that ends it (or None) and whether a block comment is
    still open at its end."""
    code = []
    i, n = 0, len(line)
    quote = None
    while i < n:
        c = line[i]
        if in_block:
            if line.startswith("*/", i):
                in_block = False
                i += 2
            else:
                i += 1
            code.append(" ")
            continue
        if quote:
            if c == "\\":
                code.append("  ")
                i += 2
                continue
            if c == quote:
                quote = None
            code.append(" ")
            i += 1
            continue
        if line.startswith("//", i):
            return "".join(code), i, False
        if line.startswith("/*", i):
            in_block = True
            code.append("  ")
            i += 2
            continue
        if c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < n and line[i + 1].isalnum():
                code.append(" ")
                i += 1
                continue
            quote = c
            code.append(" ")
            i += 1
            continue
        code.append(c)
        i += 1
    return "".join(code), None, in_block


def strip_template_head(text):
    """`text` without a leading `template <...>`."""
    if not TEMPLATE_HEAD.match(text):
        return text
    depth = 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return text[i + 1:].lstrip()
    return text


def opens_scope(statement):
    """Whether a `{` after `statement` opens a body that holds declarations."""
    text = strip_template_head(" ".join(statement.split()))
    text = ACCESS.sub("", text).lstrip()
    text = re.sub(r"\[\[.*?\]\]", "", text)
    return bool(SCOPE_KEYWORD.match(text)) and "(" not in text and "=" not in text


def is_plain_comment(rest):
    """Whether `rest`, starting with `//`, is a plain comment (not Doxygen's,
    not a tool annotation)."""
    return not rest.startswith(("///", "//!")) and not ANNOTATION.match(rest)


def filter_lines(lines):
    """The filtered lines, one for each line of `lines` (without line ends)."""
    out = list(lines)
    # Per line: its code, the column of its trailing comment, whether all the
    # braces around its start are declaration scopes.
    info = []
    stack = []  # True for a scope that holds declarations
    statement = ""
    in_block = False
    for line in lines:
        started_in_block = in_block
        code, comment, in_block = split_line(line, in_block)
        in_scope = all(stack)
        info.append((code, comment, in_scope, started_in_block))
        for c in code:
            if c == "{":
                stack.append(all(stack) and opens_scope(statement))
                statement = ""
            elif c == "}":
                if stack:
                    stack.pop()
                statement = ""
            elif c == ";":
                statement = ""
            else:
                statement += c
        if not code.strip().startswith("#"):
            statement += " "
        else:
            statement = ""

    def comment_only(k):
        code, comment, _, started_in_block = info[k]
        return (comment is not None and not code.strip() and not started_in_block
                and is_plain_comment(lines[k][comment:]))

    k = 0
    while k < len(lines):
        code, comment, in_scope, _ = info[k]
        if comment_only(k):
            # A block of comment lines: documentation of the declaration right below.
            end = k
            while end + 1 < len(lines) and comment_only(end + 1):
                end += 1
            if end + 1 < len(lines) and in_scope:
                next_code = info[end + 1][0].strip()
                declaration = (next_code and not next_code.startswith(("#", "}"))
                               and not ACCESS.match(next_code) and info[end + 1][2])
                if declaration:
                    for j in range(k, end + 1):
                        column = info[j][1]
                        out[j] = lines[j][:column] + "///" + lines[j][column + 2:]
            k = end + 1
            continue
        if (comment is not None and in_scope and is_plain_comment(lines[k][comment:])
                and code.rstrip().endswith((";", ","))
                and not code.strip().startswith("}")):
            out[k] = lines[k][:comment] + "///<" + lines[k][comment + 2:]
            # Comment lines below it in the same column carry the same comment on.
            while (k + 1 < len(lines) and comment_only(k + 1)
                   and info[k + 1][1] == comment):
                k += 1
                out[k] = lines[k][:comment] + "///<" + lines[k][comment + 2:]
        k += 1
    return out


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: doc_comments.py HEADER\n")
        return 2
    with open(sys.argv[1], encoding="utf-8", newline="") as header:
        text = header.read()
    lines = text.split("\n")
    sys.stdout.reconfigure(encoding="utf-8", newline="")
    sys.stdout.write("\n".join(filter_lines(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

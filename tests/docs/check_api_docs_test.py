#!/usr/bin/env python3
"""Tests the API reference's two pieces on small inputs: the filter that reads
the headers' `//` comments as documentation (docs/api/doc_comments.py), and the
check of Doxygen's warnings (check_api_docs.py) on probe headers with known
faults, run through the build's own Doxyfile.

  check_api_docs_test.py --doxygen DOXYGEN --doxyfile DOXYFILE --source SOURCE
"""

import argparse
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_api_docs  # noqa: E402

OPTIONS = None


def load_filter(source):
    sys.path.insert(0, str(Path(source) / "docs/api"))
    import doc_comments
    return doc_comments


class FilterTest(unittest.TestCase):
    # (what, header lines, the lines Doxygen must read)
    CASES = [
        ("a block above a declaration documents it",
         ["// Adds one.", "// Never throws.", "int next(int value);"],
         ["/// Adds one.", "/// Never throws.", "int next(int value);"]),
        ("a trailing comment documents its member or enumerator",
         ["struct S {", "    int count = 0;  // items seen", "    Mode mode,  // the mode", "};"],
         ["struct S {", "    int count = 0;  ///< items seen", "    Mode mode,  ///< the mode", "};"]),
        ("a trailing comment goes on in its column",
         ["struct S {", "    int a = 0;  // first", "                // second", "    int b;", "};"],
         ["struct S {", "    int a = 0;  ///< first", "                ///< second", "    int b;", "};"]),
        ("a note above a blank line, a closing brace or an access specifier stays",
         ["// A note on the file.", "", "class C {", "    int a;", "    // no more members",
          "  public:", "    // end", "};"],
         ["// A note on the file.", "", "class C {", "    int a;", "    // no more members",
          "  public:", "    // end", "};"]),
        ("comments in a function body or an initializer stay",
         ["inline int f() {", "    // the answer", "    return 42;  // always", "}",
          "inline const int table[] = {", "    // first", "    1,  // one", "};"],
         ["inline int f() {", "    // the answer", "    return 42;  // always", "}",
          "inline const int table[] = {", "    // first", "    1,  // one", "};"]),
        ("namespaces, classes with attributes, templates and enums hold declarations",
         ["namespace a::b {", "template <class T>", "struct X final : Base<T> {",
          "    enum class E : int {", "        // the first", "        one,", "    };", "};",
          'class [[nodiscard]] [[gnu::visibility("default")]] T {', "    // Stops.",
          "    void cancel();", "};", "}  // namespace a::b"],
         ["namespace a::b {", "template <class T>", "struct X final : Base<T> {",
          "    enum class E : int {", "        /// the first", "        one,", "    };", "};",
          'class [[nodiscard]] [[gnu::visibility("default")]] T {', "    /// Stops.",
          "    void cancel();", "};", "}  // namespace a::b"]),
        ("no comment in a string, Doxygen's own comments and tool annotations stay",
         ['inline const char* url = "https://x.invalid";', "/// Already Doxygen's.",
          "int a;", "S(int v) : v_(v) {}  // NOLINT(google-explicit-constructor)",
          "/* block // not a line comment */", "int b;"],
         ['inline const char* url = "https://x.invalid";', "/// Already Doxygen's.",
          "int a;", "S(int v) : v_(v) {}  // NOLINT(google-explicit-constructor)",
          "/* block // not a line comment */", "int b;"]),
        ("a comment above a preprocessor line stays",
         ["// Only with BlueZ.", "#if VELLBLE_WITH_BLUEZ", "int c;", "#endif"],
         ["// Only with BlueZ.", "#if VELLBLE_WITH_BLUEZ", "int c;", "#endif"]),
    ]

    def test_cases(self):
        doc_comments = load_filter(OPTIONS.source)
        for what, lines, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(doc_comments.filter_lines(lines), expected)


class CheckTest(unittest.TestCase):
    """Each probe header is run through Doxygen with the build's configuration,
    as the only input."""

    GOOD = """#pragma once
namespace probe {
// Something a host uses.
class Thing {
  public:
    // Adds `value` to the total; @p value may be negative.
    int add(int value);
    int count = 0;  // values added
};
}  // namespace probe
"""
    # (what, header text, whether it is listed as complete, the error expected
    # or None when it must pass)
    CASES = [
        ("a documented header passes", GOOD, True, None),
        ("@param naming no parameter", GOOD.replace(
            "// Adds `value` to the total; @p value may be negative.",
            "// Adds to the total.\n    // @param amount what is added"), False,
         "argument 'amount' of command @param is not found"),
        ("an unknown command", GOOD.replace("// values added", r"// values matching \q"), False,
         "Found unknown command"),
        ("a reference to nothing", GOOD.replace("// Something a host uses.",
                                                "// Something a host uses; see @ref Nowhere."),
         False, "unable to resolve reference to 'Nowhere'"),
        ("a member without a comment in a complete header",
         GOOD.replace("    int count = 0;  // values added", "    int count = 0;"), True,
         "Member count (variable) of class probe::Thing is not documented."),
        ("a member without a comment elsewhere is left for later",
         GOOD.replace("    int count = 0;  // values added", "    int count = 0;"), False, None),
    ]

    def test_cases(self):
        doxyfile = Path(OPTIONS.doxyfile)
        for what, text, complete, expected in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                include = Path(root) / "include"
                (include / "vellble").mkdir(parents=True)
                (include / "vellble/probe.hpp").write_text(text, encoding="utf-8")
                errors, _ = check_api_docs.check(
                    Path(OPTIONS.doxygen), doxyfile, include,
                    ["vellble/probe.hpp"] if complete else [],
                    {"INPUT": f'"{include / "vellble"}"', "USE_MDFILE_AS_MAINPAGE": "",
                     "STRIP_FROM_PATH": f'"{include}"', "STRIP_FROM_INC_PATH": f'"{include}"'})
                if expected is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(expected in error for error in errors),
                                    f"expected {expected!r} in {errors}")

    def test_a_listed_header_that_is_gone(self):
        with tempfile.TemporaryDirectory() as root:
            errors, _ = check_api_docs.check(Path(OPTIONS.doxygen), Path(OPTIONS.doxyfile),
                                             Path(root), ["vellble/gone.hpp"])
        self.assertEqual(errors, ["listed as complete, but not found: vellble/gone.hpp"])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--doxygen", required=True)
    parser.add_argument("--doxyfile", required=True)
    parser.add_argument("--source", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Self-test of check_includes.py: small trees with known violations.

Run by CTest with the project's layer rules after "--":
  check_includes_test.py -- --layers ... --side-layer ... --umbrella-layer ...
"""

import re
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

CHECKER = Path(__file__).with_name("check_includes.py")
RULE_ARGS = []


@dataclass
class Case:
    name: str
    files: dict  # path below the root -> text
    violations: list = field(default_factory=list)  # one fragment per expected line


CASES = [
    Case("downward includes, version header and system headers pass", {
        "src/receiver/receiver.cpp": '#include "vellble/decoder/tc_info.hpp"\n'
                                     "#include <vellble/common/bytes.hpp>\n"
                                     "#include <vector>\n",
        "include/vellble/common/bytes.hpp": '#include "vellble/version.hpp"\n',
    }),
    Case("upward include fails naming file and line", {
        "src/decoder/tc_info.cpp": "// comment\n\n#include \"vellble/refdata/store.hpp\"\n",
    }, ["src/decoder/tc_info.cpp:3: decoder includes vellble/refdata/store.hpp "
        "of layer refdata, which is above it"]),
    Case("angle-bracket vellble header counts like the quoted form", {
        "include/vellble/graph/graph.hpp": "#include <vellble/present/scenes.hpp>\n",
    }, ["include/vellble/graph/graph.hpp:1: graph includes vellble/present/scenes.hpp"]),
    Case("same layer passes", {
        "include/vellble/graph/graph_filter.hpp": '#include "vellble/graph/graph.hpp"\n',
    }),
    Case("request including platform fails", {
        "src/request/session.cpp": '#include "vellble/common/bytes.hpp"\n'
                                   '#include "vellble/platform/run_loop.hpp"\n',
    }, ["src/request/session.cpp:2: request includes vellble/platform/run_loop.hpp "
        "of layer platform, but request may include only request, common"]),
    Case("decoder including request fails", {
        "src/decoder/crypto.cpp": '#include "vellble/request/session.hpp"\n',
    }, ["src/decoder/crypto.cpp:1: decoder includes vellble/request/session.hpp "
        "of layer request, but only refdata"]),
    Case("refdata including request passes", {
        "src/refdata/data_update.cpp": '#include "vellble/request/session.hpp"\n',
    }),
    Case("private quoted include passes", {
        "src/refdata/data_update.cpp": '#include "zip_archive.hpp"\n',
    }),
    Case("quoted path climbing into another layer is that layer's", {
        "src/decoder/crypto.cpp": '#include "../refdata/store_private.hpp"\n',
        "src/refdata/store_private.hpp": "",
    }, ["src/decoder/crypto.cpp:1: decoder includes ../refdata/store_private.hpp of layer refdata"]),
    Case("unknown layer fails", {
        "src/receiver/receiver.cpp": '#include "vellble/refdta/store.hpp"\n',
    }, ["src/receiver/receiver.cpp:1: receiver includes vellble/refdta/store.hpp "
        "of unknown layer refdta"]),
    Case("file in a folder that is no layer fails", {
        "src/refdta/store.cpp": "",
    }, ["src/refdta/store.cpp: in folder refdta, which is not a layer"]),
    Case("umbrella including testing fails", {
        "include/vellble/vellble.hpp": '#include "vellble/receiver/receiver.hpp"\n'
                                       '#include "vellble/request/session.hpp"\n'
                                       '#include "vellble/testing/message_builder.hpp"\n',
    }, ["include/vellble/vellble.hpp:3: umbrella header (receiver) includes "
        "vellble/testing/message_builder.hpp of layer testing, which is above it"]),
    Case("backends folder maps to its layer", {
        "src/ble/backends/bluez/bluez_central.cpp": '#include "vellble/platform/run_loop.hpp"\n'
                                                    '#include "vellble/receiver/receiver.hpp"\n',
        "src/platform/location/gpsd/gpsd_source.cpp": '#include "vellble/ble/central.hpp"\n',
    }, ["src/ble/backends/bluez/bluez_central.cpp:2: ble includes vellble/receiver/receiver.hpp",
        "src/platform/location/gpsd/gpsd_source.cpp:1: platform includes vellble/ble/central.hpp"]),
]


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), *RULE_ARGS, "--root", str(root)],
                          capture_output=True, text=True, check=False)


def make_tree(root, files):
    for rel, text in files.items():
        path = Path(root, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case.name), tempfile.TemporaryDirectory() as root:
                make_tree(root, case.files)
                result = run_checker(root)
                lines = result.stdout.splitlines()
                found = lines[:-1]
                self.assertEqual(result.returncode, 1 if case.violations else 0, result.stdout)
                self.assertEqual(len(found), len(case.violations), result.stdout)
                for fragment in case.violations:
                    self.assertTrue(any(fragment in line for line in found),
                                    f"missing {fragment!r} in:\n{result.stdout}")
                self.assertRegex(lines[-1], rf"^{len(case.files)} files, \d+ includes checked")

    def test_closing_line_counts_checked_includes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CASES[0].files)
            result = run_checker(root)
        self.assertEqual(result.returncode, 0, result.stdout)
        # The system header <vector> is not checked.
        self.assertEqual(result.stdout.splitlines(), ["2 files, 3 includes checked"])

    def test_tree_without_source_folders_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            result = run_checker(root)
        self.assertEqual(result.returncode, 2)
        self.assertIn("has none of src, include, tools", result.stderr)


if __name__ == "__main__":
    if "--" not in sys.argv:
        sys.exit(f"usage: {sys.argv[0]} [unittest options] -- <check_includes.py rule arguments>")
    split = sys.argv.index("--")
    RULE_ARGS[:] = sys.argv[split + 1:]
    unittest.main(argv=sys.argv[:split])

#!/usr/bin/env python3
"""Checks that every #include of the library keeps the one-way order of its layers.

A file's layer is its folder: src/<layer>/..., include/vellble/<layer>/... (backends in
deeper folders belong to the layer above them), and tools/... is `tools`. A header named
"vellble/<layer>/..." (quoted or in angle brackets) belongs to <layer>; any other quoted
header sits beside the including file and shares its layer; other angle-bracket headers
are system or third-party ones and are not checked.

A file may include headers of its own layer and of the layers listed after it, never of
one listed before it. A side layer stands apart from the order: it may include only
itself and the layers it names, and only the layers that name it may include it.

The rules come from cmake/VellbleLayers.cmake, passed by the CTest test:

  check_includes.py --layers tools drive ... common \\
      --side-layer request:common:refdata,receiver,drive,testing,tools \\
      --umbrella-layer receiver --shared-headers version.hpp --root <tree>

Prints one line per violation, FILE:LINE first, and exits 1 if there is any; otherwise
prints how much it checked and exits 0. A bad rule or tree exits 2.
"""

import argparse
import os
import posixpath
import re
import sys
from dataclasses import dataclass

SCANNED_FOLDERS = ("src", "include", "tools")
SCANNED_SUFFIXES = (".hpp", ".cpp", ".h")
UMBRELLA = "vellble.hpp"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


class RuleError(Exception):
    """The rules given on the command line contradict themselves."""


@dataclass(frozen=True)
class SideLayer:
    may_include: tuple
    used_by: tuple


class Rules:
    def __init__(self, order, sides, umbrella_layer, shared_headers):
        self.order = list(order)
        self.rank = {name: i for i, name in enumerate(self.order)}
        self.sides = dict(sides)
        self.shared_headers = set(shared_headers)
        if not self.order:
            raise RuleError("the layer order is empty")
        if len(self.rank) != len(self.order):
            raise RuleError(f"a layer is listed twice in {' '.join(self.order)}")
        for name, side in self.sides.items():
            if name in self.rank:
                raise RuleError(f"side layer {name} is also in the order")
            for other in side.may_include + side.used_by:
                if not self.known(other):
                    raise RuleError(f"side layer {name} names unknown layer {other}")
        if not self.known(umbrella_layer):
            raise RuleError(f"umbrella layer {umbrella_layer} is unknown")
        self.umbrella_layer = umbrella_layer

    def known(self, layer):
        return layer in self.rank or layer in self.sides

    def problem(self, layer, other):
        """Why a file of `layer` may not include a header of `other`, or None."""
        if layer == other:
            return None
        if other in self.sides:
            used_by = self.sides[other].used_by
            if layer not in used_by:
                if not used_by:
                    return f"but no layer may include {other}"
                return f"but only {', '.join(used_by)} may include {other}"
        if layer in self.sides:
            may_include = self.sides[layer].may_include
            if other not in may_include:
                return f"but {layer} may include only {', '.join((layer,) + may_include)}"
        if layer in self.rank and other in self.rank and self.rank[other] < self.rank[layer]:
            return "which is above it"
        return None


@dataclass(frozen=True)
class Place:
    """Where a file or a header sits: its layer, or why it has none."""

    layer: str = None
    label: str = None  # how violations name the including file's layer
    shared: bool = False  # may be included from anywhere
    unknown: str = None  # the folder name that is not a layer
    outside: bool = False  # in no layer folder at all


def place_of_file(parts, rules):
    """The layer of a file at `parts` (its path below the root, split)."""
    top = parts[0]
    if top == "tools":
        return Place(layer="tools", label="tools")
    if top == "src" and len(parts) >= 3:
        return place_of_folder(parts[1], rules)
    if top == "include" and len(parts) >= 3 and parts[1] == "vellble":
        return place_of_vellble_header(parts[2:], rules)
    return Place(outside=True)


def place_of_vellble_header(parts, rules):
    """The layer of include/vellble/<parts...>, as a file or as an included header."""
    if len(parts) >= 2:
        return place_of_folder(parts[0], rules)
    if parts[0] == UMBRELLA:
        return Place(layer=rules.umbrella_layer, label=f"umbrella header ({rules.umbrella_layer})")
    if parts[0] in rules.shared_headers:
        # Includable from anywhere, so it may itself depend only on the lowest layer.
        return Place(layer=rules.order[-1], label=f"shared header ({rules.order[-1]})", shared=True)
    return Place(outside=True)


def place_of_folder(name, rules):
    if rules.known(name):
        return Place(layer=name, label=name)
    return Place(unknown=name)


@dataclass
class Tally:
    files: int = 0
    includes: int = 0


def scan(root, rules):
    """Every violation in the tree under `root`, as printable lines, and the tally."""
    violations = []
    tally = Tally()
    for path in source_files(root):
        rel = posixpath.join(*os.path.relpath(path, root).split(os.sep))
        place = place_of_file(rel.split("/"), rules)
        tally.files += 1
        if place.unknown:
            violations.append(f"{rel}: in folder {place.unknown}, which is not a layer "
                              f"(layers: {', '.join(all_layers(rules))})")
            continue
        if place.outside:
            violations.append(f"{rel}: not in any layer folder "
                              "(src/<layer>/, include/vellble/<layer>/ or tools/)")
            continue
        for number, form, name in includes_of(path):
            target = place_of_include(form, name, rel, root, place, rules)
            if target is None:
                continue
            tally.includes += 1
            where = f"{rel}:{number}: {place.label} includes {name}"
            if target.unknown:
                violations.append(f"{where} of unknown layer {target.unknown}")
            elif target.outside:
                violations.append(f"{where}, which is in no layer")
            elif not target.shared:
                reason = rules.problem(place.layer, target.layer)
                if reason:
                    violations.append(f"{where} of layer {target.layer}, {reason}")
    return violations, tally


def all_layers(rules):
    return rules.order + sorted(rules.sides)


def source_files(root):
    for folder in SCANNED_FOLDERS:
        top = os.path.join(root, folder)
        for directory, subdirs, names in os.walk(top):
            subdirs.sort()
            for name in sorted(names):
                if name.endswith(SCANNED_SUFFIXES):
                    yield os.path.join(directory, name)


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, start=1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2).strip()


def place_of_include(form, name, rel, root, including, rules):
    """The layer of an included header, or None when it is not checked."""
    normal = posixpath.normpath(name)
    parts = normal.split("/")
    if parts[0] == "vellble" and len(parts) >= 2:
        return place_of_vellble_header(parts[1:], rules)
    if form == "<":
        return None
    if ".." in name.split("/"):
        # A relative path that climbs out of the folder may reach another layer.
        resolved = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
        resolved_parts = resolved.split("/")
        if resolved_parts[0] in SCANNED_FOLDERS and os.path.isfile(os.path.join(root, resolved)):
            return place_of_file(resolved_parts, rules)
    return Place(layer=including.layer, label=including.label)


def parse_side_layer(text):
    """NAME:MAY,INCLUDE:USED,BY (either list may be empty)."""
    fields = text.split(":")
    if len(fields) != 3 or not fields[0]:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME:MAY_INCLUDE,...:USED_BY,...")

    def names(field):
        return tuple(name for name in field.split(",") if name)

    return fields[0], SideLayer(may_include=names(fields[1]), used_by=names(fields[2]))


def main(argv):
    parser = argparse.ArgumentParser(description="Check the include order of the layers.")
    parser.add_argument("--layers", nargs="+", required=True, help="layers from top to bottom")
    parser.add_argument("--side-layer", action="append", default=[], type=parse_side_layer,
                        metavar="NAME:MAY_INCLUDE:USED_BY",
                        help="a layer outside the order, with comma-separated lists")
    parser.add_argument("--umbrella-layer", required=True,
                        help="the layer that include/vellble/vellble.hpp is checked as")
    parser.add_argument("--shared-headers", nargs="*", default=[],
                        help="headers directly in include/vellble/ that any layer may include")
    parser.add_argument("--root", required=True, help="the source tree to check")
    args = parser.parse_args(argv)

    try:
        rules = Rules(args.layers, args.side_layer, args.umbrella_layer, args.shared_headers)
    except RuleError as error:
        print(f"check_includes: {error}", file=sys.stderr)
        return 2
    if not any(os.path.isdir(os.path.join(args.root, folder)) for folder in SCANNED_FOLDERS):
        print(f"check_includes: {args.root} has none of {', '.join(SCANNED_FOLDERS)}",
              file=sys.stderr)
        return 2

    violations, tally = scan(args.root, rules)
    for violation in violations:
        print(violation)
    summary = f"{tally.files} files, {tally.includes} includes checked"
    if violations:
        print(f"{summary}: {len(violations)} violations")
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Generates the library's bundled demo reference data.

Reads the layout of the demo road (scripts/demo_data/units.txt) and the built-in
unit graphs (scripts/demo_data/edges.txt), checks that the layout fits the
graphs, and writes the demo data set (resources/demo):

  locations.json, bttcs.json, event.json, graph.json, encryption.json and the
  six validator files (*_Checksum.txt, GraphData_checksum.txt);

and the library's fallback copies (resources): the same without the signing
key (encryption.json, Encryption_Checksum.txt), so that a library that never
downloaded its data trusts no key anyone could sign with.

The output is the same on every run: the demo key pair comes from a seeded
generator, and nothing depends on the time or the machine.

    python3 scripts/generate_demo_data.py [--layout FILE] [--edges FILE] [--out DIR] [--fallback DIR]
"""

import argparse
import hashlib
import json
import math
import random
import sys
import uuid
from collections import deque
from pathlib import Path

from rsa_key import distinct_primes

ROOT = Path(__file__).resolve().parent.parent

MAINLINE = {"id": 1, "name": "主線"}
ON_RAMP = {"id": 2, "name": "交流道_上閘道"}
SURFACE_ON = {"id": 4, "name": "平面路段_上閘道"}
SURFACE_OFF = {"id": 5, "name": "平面路段_下閘道"}
IC_SYSTEM = {"id": 1, "name": "系統交流道"}
IC_NORMAL = {"id": 2, "name": "一般交流道"}

SOUTH, NORTH, BOTH = 0, 1, 3
SIDE_DIRECTION = {"N": NORTH, "S": SOUTH, "B": BOTH}
SIDE_WORD = {"N": "北上", "S": "南下", "B": "雙向"}

PUBLIC_EXPONENT = 0x10001
KEY_SEED = "vellble demo key 1"
KEY_ROUNDS = 40  # Miller-Rabin rounds; they draw from the seeded source too

EVENTS = ["事故", "施工", "壅塞", "落石", "濃霧", "豪雨", "車輛故障", "散落物"]
GRAPHS = ["事故", "施工", "壅塞", "落石", "濃霧", "豪雨", "車輛故障", "散落物"]


class LayoutError(Exception):
    pass


# --- reading ---------------------------------------------------------------


def read_edges(path):
    """{"north": {vertex: [successors]}, "south": {...}} from runs of edges."""
    graphs = {"north": {}, "south": {}}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        direction, _, run = line.partition(":")
        if direction not in graphs or len(run.split()) < 2:
            raise LayoutError(f"{path}:{number}: expected 'north: a b ...' or 'south: a b ...'")
        ids = run.split()
        graph = graphs[direction]
        for a, b in zip(ids, ids[1:]):
            graph.setdefault(a, []).append(b)
            graph.setdefault(b, [])
    return graphs


def read_layout(path):
    layout = {"freeways": {}, "interchanges": [], "branch": [], "units": [], "drives": []}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{path}:{number}"
        kind, rest = words[0], words[1:]
        try:
            if kind == "freeway":
                layout["freeways"][int(rest[0])] = rest[1]
            elif kind == "interchange":
                layout["interchanges"].append((float(rest[0]), rest[1]))
            elif kind == "branch":
                layout["branch"].append((float(rest[0]), rest[1]))
            elif kind == "unit":
                flags = {}
                for flag in rest[4:]:
                    key, _, value = flag.partition("=")
                    flags[key] = value
                layout["units"].append(
                    {"id": int(rest[0]), "role": rest[1], "side": rest[2], "km": float(rest[3]),
                     "flags": flags, "where": where})
            elif kind == "drive":
                layout["drives"].append((rest[0], [int(i) for i in rest[1:]], where))
            else:
                raise LayoutError(f"{where}: unknown line '{kind}'")
        except (IndexError, ValueError) as e:
            raise LayoutError(f"{where}: {e}") from e
    layout["interchanges"].sort()
    layout["branch"].sort()
    return layout


# --- checks ----------------------------------------------------------------


def distance(graph, start, goal):
    """Edges on the shortest path, or None."""
    seen, queue = {start}, deque([(start, 0)])
    while queue:
        vertex, steps = queue.popleft()
        for nxt in graph.get(vertex, []):
            if nxt == goal:
                return steps + 1
            if nxt not in seen:
                seen.add(nxt)
                queue.append((nxt, steps + 1))
    return None


def check(layout, graphs):
    north, south = graphs["north"], graphs["south"]
    units = {}
    for unit in layout["units"]:
        key = str(unit["id"])
        if unit["id"] in units:
            raise LayoutError(f"{unit['where']}: unit {key} appears twice")
        units[unit["id"]] = unit
        expected = {"N": (True, False), "S": (False, True), "B": (True, True)}.get(unit["side"])
        if expected is None:
            raise LayoutError(f"{unit['where']}: side must be N, S or B")
        if (key in north, key in south) != expected:
            raise LayoutError(f"{unit['where']}: unit {key} is in the north graph: {key in north}, "
                              f"in the south graph: {key in south}; side {unit['side']} does not fit")
        if unit["role"] not in ("main", "off", "surface", "onramp", "branch", "merge", "absent"):
            raise LayoutError(f"{unit['where']}: unknown role {unit['role']}")
    for direction, route, where in layout["drives"]:
        graph = graphs[direction]
        previous = None
        for unit_id in route:
            unit = units.get(unit_id)
            if unit is None:
                raise LayoutError(f"{where}: unit {unit_id} is not laid out")
            if unit["role"] == "absent" or "inactive" in unit["flags"]:
                continue  # heard, but the receiver drops it before judging direction
            if previous is not None:
                steps = distance(graph, str(previous), str(unit_id))
                if steps is None or not 1 <= steps <= 4:
                    raise LayoutError(f"{where}: {previous} -> {unit_id} takes {steps} edges in the "
                                      f"{direction} graph (1 to 4 needed)")
            previous = unit_id
    return units


# --- geometry --------------------------------------------------------------


def mainline_point(km):
    """Latitude and longitude of freeway 10050 at a mileage (km, growing southward)."""
    return 24.9800 - 0.0079 * km, 121.6200 + 0.0030 * km + 0.0060 * math.sin(km / 9.0)


def unit_point(unit, layout):
    km, side = unit["km"], unit["side"]
    lat, lng = mainline_point(km)
    role = unit["role"]
    if role == "branch":
        # The branch comes from the north-west and joins at 竹林.
        join_lat, join_lng = mainline_point(dict((n, k) for k, n in layout["interchanges"])["竹林"])
        lat, lng = join_lat + 0.0022 * km, join_lng - 0.0078 * km
    elif role == "surface":
        lng -= 0.0150  # the surface road runs about 1.5 km to the west
    elif role == "off":
        lng += 0.0016 if side == "N" else -0.0016
    else:
        lng += {"N": 0.00018, "S": -0.00018, "B": 0.0}[side]
    return round(lat, 6), round(lng, 6)


def metres(km):
    return int(round(km * 1000))


class Locations:
    """Every stretch of the demo road, numbered in the order they are made."""

    def __init__(self, layout):
        self.records = []
        self.freeways = layout["freeways"]
        self.by_key = {}
        ends = layout["interchanges"]
        for (a_km, a), (b_km, b) in zip(ends, ends[1:]):
            # Northbound stretches run from the southern end (higher mileage) to
            # the northern one; southbound ones the other way.
            self.add(("main", NORTH, a_km), MAINLINE, 10050, f"{b}-{a}", NORTH, metres(b_km), metres(a_km), IC_NORMAL)
            self.add(("main", SOUTH, a_km), MAINLINE, 10050, f"{a}-{b}", SOUTH, metres(a_km), metres(b_km), IC_NORMAL)
            self.add(("main", BOTH, a_km), MAINLINE, 10050, f"{b}-{a}", BOTH, metres(b_km), metres(a_km), IC_NORMAL)
        branch = layout["branch"]
        for (a_km, a), (b_km, b) in zip(branch, branch[1:]):
            self.add(("branch", NORTH, a_km), MAINLINE, 10030, f"{b}-{a}", NORTH, metres(b_km), metres(a_km),
                     IC_SYSTEM)
        self.interchanges = ends
        self.branch = branch

    def add(self, key, kind, freeway, name, direction, f, t, ic):
        record = {"id": 1001 + len(self.records), "type": dict(kind), "origin_id": 50001 + len(self.records),
                  "freeway": {"id": freeway, "name": self.freeways[freeway]}, "name": name,
                  "direction": direction, "fmileAge": f, "tmileAge": t, "icType": dict(ic)}
        self.records.append(record)
        self.by_key[key] = record
        return record

    def stretch(self, kind, direction, km, ends):
        """The stretch of that kind and direction holding the mileage km."""
        for (a_km, _), (b_km, _) in zip(ends, ends[1:]):
            if a_km <= km <= b_km:
                return self.by_key[(kind, direction, a_km)]
        raise LayoutError(f"no stretch holds km {km}")

    def next_exit(self, km, side):
        """The interchange a unit at km reaches next in its direction of travel."""
        if side == "S":
            ahead = [(k, n) for k, n in self.interchanges if k > km]
            return min(ahead) if ahead else None
        ahead = [(k, n) for k, n in self.interchanges if k < km]
        return max(ahead) if ahead else None

    def section(self, kind, name, direction, mileage, freeway=20009):
        key = ("section", kind["id"], name, direction)
        if key not in self.by_key:
            self.add(key, kind, freeway, name, direction, mileage, mileage, IC_NORMAL)
        return self.by_key[key]


def with_offset(location, offset):
    """A unit's copy of a stretch with its own offset (None: no offset key)."""
    record = dict(location)
    if offset is not None:
        record["offset"] = offset
    return record


def offset_for(location, here):
    """The offset that puts a unit at mileage `here` on the stretch."""
    if location["direction"] == SOUTH:
        return location["tmileAge"] - here
    return here - location["tmileAge"]


# --- records ---------------------------------------------------------------


def unit_record(unit, layout, locations):
    role, side, km, flags = unit["role"], unit["side"], unit["km"], unit["flags"]
    direction = SIDE_DIRECTION[side]
    here = metres(km)
    offsets = []
    unit_type = "bttc"
    names = dict((name, k) for k, name in locations.interchanges)

    if role == "main":
        stretch = locations.stretch("main", direction, km, locations.interchanges)
        offsets.append(with_offset(stretch, offset_for(stretch, here)))
    elif role in ("branch", "merge"):
        branch_km = float(flags["branch"]) if role == "merge" else km
        stretch = locations.stretch("branch", NORTH, branch_km, locations.branch)
        offsets.append(with_offset(stretch, offset_for(stretch, metres(branch_km))))
        if role == "merge":
            main = locations.stretch("main", NORTH, km, locations.interchanges)
            offsets.append(with_offset(main, offset_for(main, here)))
    elif role == "off":
        unit_type = "btg"
        exit_name = next(n for k, n in locations.interchanges if abs(k - km) < 1e-9)
        section = locations.section(SURFACE_OFF, f"{exit_name}出口-{exit_name}市區", direction, here)
        offsets.append(with_offset(section, 400))
    elif role == "surface":
        junction = names["楓橋"] - 1.8  # where the surface road meets the freeway
        section = locations.section(SURFACE_ON, "省道甲線-楓橋", NORTH, metres(junction))
        offset = None if flags.get("section") == "none" else here - metres(junction)
        offsets.append(with_offset(section, offset))
    elif role == "onramp":
        unit_type = "btg"
        ramp = locations.section(ON_RAMP, "楓橋入口-雲嶺高速公路", NORTH, here)
        offsets.append(with_offset(ramp, 200))

    if role == "main" and "section" in flags:
        exit_km, exit_name = locations.next_exit(km, side if side != "B" else "N")
        section = locations.section(SURFACE_ON, f"{exit_name}交流道-{exit_name}市區", direction, metres(exit_km))
        value = flags["section"]
        record = with_offset(section, None if value == "none" else abs(here - metres(exit_km)))
        if value == "null":
            record["offset"] = None
        offsets.append(record)

    lat, lng = unit_point(unit, layout)
    nearest = min(locations.interchanges, key=lambda e: abs(e[0] - km))[1]
    if role == "surface":
        name = f"省道甲線{km:.1f}K"
    elif role in ("branch", "merge"):
        name = f"濱海支線{float(flags.get('branch', km)):.1f}K"
    elif role == "off":
        name = f"{nearest}{SIDE_WORD[side]}出口"
    elif role == "onramp":
        name = f"{nearest}北上入口"
    else:
        name = f"雲嶺{SIDE_WORD[side]}{km:.1f}K"
    return {
        "id": unit["id"],
        "ip": f"10.50.{unit['id'] // 256}.{unit['id'] % 256}",
        "name": name,
        "place": nearest,
        "uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, f"urn:vellble:demo-unit:{unit['id']}")),
        "type": unit_type,
        "locationOffsets": offsets,
        "active": "inactive" not in flags,
        "judgment": "judgment" in flags,
        "coordinate": {"lat": lat, "lng": lng},
    }


# --- the demo key ----------------------------------------------------------


def demo_key():
    """A 256-bit modulus with public exponent 0x10001 and its private exponent."""
    rng = random.Random(KEY_SEED)
    p, q = distinct_primes(128, rng, KEY_ROUNDS, PUBLIC_EXPONENT)
    n = p * q
    d = pow(PUBLIC_EXPONENT, -1, (p - 1) * (q - 1))
    assert n.bit_length() == 256
    message = 0x1234567890ABCDEF
    assert pow(pow(message, d, n), PUBLIC_EXPONENT, n) == message
    return n, d


# --- output ----------------------------------------------------------------


def json_text(value):
    return json.dumps(value, ensure_ascii=False, indent=2) + "\n"


def validator(text):
    return '"demo-' + hashlib.sha1(text.encode("utf-8")).hexdigest()[:16] + '"'


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layout", type=Path, default=ROOT / "scripts" / "demo_data" / "units.txt")
    parser.add_argument("--edges", type=Path, default=ROOT / "scripts" / "demo_data" / "edges.txt")
    parser.add_argument("--out", type=Path, default=ROOT / "resources" / "demo")
    parser.add_argument("--fallback", type=Path, default=ROOT / "resources")
    args = parser.parse_args(argv)

    try:
        layout = read_layout(args.layout)
        check(layout, read_edges(args.edges))
        locations = Locations(layout)
        units = [unit_record(u, layout, locations) for u in layout["units"] if u["role"] != "absent"]
    except LayoutError as e:
        print(f"generate_demo_data: {e}", file=sys.stderr)
        return 1
    units.sort(key=lambda u: u["id"])
    n, d = demo_key()

    files = {
        "locations.json": (json_text(locations.records), "Location_Checksum.txt"),
        "bttcs.json": (json_text(units), "TC_Checksum.txt"),
        "event.json": (json_text([{"id": i, "name": name} for i, name in enumerate(EVENTS, 1)]),
                       "Events_Checksum.txt"),
        "graph.json": (json_text([{"id": i, "name": name} for i, name in enumerate(GRAPHS, 1)]),
                       "Graphs_Checksum.txt"),
        "encryption.json": (json_text({"id": 1, "key_n": f"{n:064x}", "key_d": f"{d:x}", "active": True,
                                       "created_at": "2026-12-01 00:00:00"}), "Encryption_Checksum.txt"),
    }
    for out, keyed in ((args.out, True), (args.fallback, False)):
        out.mkdir(parents=True, exist_ok=True)
        for name, (text, checksum) in files.items():
            if name == "encryption.json" and not keyed:
                continue
            (out / name).write_text(text, encoding="utf-8")
            (out / checksum).write_text(validator(text), encoding="utf-8")
        # No image archive ships with the library, so its validator is empty: the
        # first data update then asks for the archive unconditionally.
        (out / "GraphData_checksum.txt").write_text("", encoding="utf-8")
    print(f"generate_demo_data: {len(units)} units, {len(locations.records)} stretches -> {args.out}, "
          f"without the key -> {args.fallback}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Measures how `vellble replay` scales with the length of a drive.

Simulates drives of 1, 3 and 10 hours (laps of the sample's northbound route over
the bundled demo data, each unit advertising six times a second, the sample's other
broadcast settings kept: a 10-hour drive is then about 940,000 lines), replays each and
prints, per drive: capture size, results delivered, wall time, capture lines
replayed per second of wall time and peak resident memory of the replay. The replay reads its capture one line at a time and keeps
nothing per line, so its memory should grow only with the receiver's `results`
(every delivered result is kept, as the library defines): the last column is the
growth over the 1-hour drive divided by the extra results.

    cmake --build --preset release --target vellble_cli
    python3 bench/long_drive.py [--tool build/release/tools/vellble/vellble] [--hours 1 3 10]
                                [--interval 0.167] [--repeat 3] [--cpu N]

Each drive is replayed --repeat times (pinned to CPU N with --cpu) and the median
time is printed.

Writes its captures to a temporary directory and removes them afterwards.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The demo data set the sample scenario is signed with (the fallback resources hold no key).
DEMO = os.path.join(ROOT, "resources", "demo")


def scenario(hours, sample, interval):
    """Laps of the sample's route, each unit 64 s after the one before, advertising every
    `interval` seconds."""
    route = [{k: v for k, v in unit.items() if k != "at"} for unit in sample["route"]]
    passes, t = [], sample.get("leadIn", 30)
    while t < hours * 3600:
        for unit in route:
            passes.append(dict(unit, at=round(t, 3)))
            t += 64
    broadcast = dict(sample.get("broadcast", {}), interval=interval)
    return dict(sample, route=passes, adapter=[], faint=[], broadcast=broadcast)


def replay(tool, capture, cpu):
    """Replays with the output discarded; returns (seconds, peak RSS in KiB, delivered)."""
    command = [tool, "replay", capture, "--resources", DEMO]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit("replay failed: " + err)
    delivered = next(int(line.split()[1]) for line in err.splitlines() if line.startswith("  delivered"))
    return seconds, usage.ru_maxrss, delivered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(ROOT, "build/release/tools/vellble/vellble"))
    parser.add_argument("--hours", type=float, nargs="+", default=[1, 3, 10])
    parser.add_argument("--interval", type=float, default=0.167,
                        help="seconds between a unit's advertisements (the sample has 1.0)")
    parser.add_argument("--repeat", type=int, default=3, help="replays of each drive; the median is printed")
    parser.add_argument("--cpu", type=int, help="pin the replays to this CPU")
    args = parser.parse_args()
    with open(os.path.join(ROOT, "resources/sample-drive.scenario.json"), encoding="utf-8") as f:
        sample = json.load(f)

    print("%6s %12s %10s %10s %9s %12s %12s %16s" % ("hours", "lines", "MB", "delivered", "seconds", "lines/s",
                                                     "peak KiB", "KiB per result"))
    base = None
    with tempfile.TemporaryDirectory() as tmp:
        for hours in args.hours:
            path = os.path.join(tmp, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario(hours, sample, args.interval), f, ensure_ascii=False)
            capture = os.path.join(tmp, "drive.jsonl")
            with open(capture, "wb") as out:
                subprocess.run([args.tool, "simulate", path, "--resources", DEMO], stdout=out,
                               check=True)
            with open(capture, "rb") as f:
                lines = sum(1 for _ in f)
            runs = sorted(replay(args.tool, capture, args.cpu) for _ in range(max(1, args.repeat)))
            seconds, _, delivered = runs[len(runs) // 2]
            peak = max(run[1] for run in runs)
            per = "-"
            if base is None:
                base = (peak, delivered)
            elif delivered > base[1]:
                per = "%.2f" % ((peak - base[0]) / (delivered - base[1]))
            print("%6g %12d %10.1f %10d %9.2f %12.0f %12d %16s" % (hours, lines, os.path.getsize(capture) / 1e6,
                                                                    delivered, seconds, lines / seconds, peak, per))
            os.remove(capture)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Peak memory of `vellble replay` and `vellble report` over very long captures.

Writes each capture into a temporary directory (removed afterwards), runs the
commands on it under /usr/bin/time -v and prints the peak resident memory:

- states:    LINES adapter-state lines, poweredOn and poweredOff in turn;
- locations: LINES location lines;
- drive:     laps of the sample drive's capture (every kind of line, its results,
             hold-backs and rejections), times moved on a lap at a time, up to LINES;
- results:   a simulated drive of laps of the sample route with short passes (units
             8 s apart, heard within 60 m, ten frames every 0.5 s), long enough for
             about RESULTS delivered results.

    cmake --build --preset release --target vellble_cli
    python3 bench/long_captures.py [--tool build/release/tools/vellble/vellble]
                                   [--lines 10000000] [--results 300000]
                                   [--only states locations drive results] [--cpu N]

With --tool PATH the commands of that build are measured (an older build, for a
comparison: give it its libraries with LD_LIBRARY_PATH). The captures take about
0.5 GB each on disk for 10 M lines.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_states(path, lines):
    with open(path, "w", encoding="ascii") as f:
        for i in range(lines):
            f.write('{"t":%.3f,"state":"%s"}\n' % (i * 0.001, "poweredOff" if i % 2 else "poweredOn"))


def write_locations(path, lines):
    with open(path, "w", encoding="ascii") as f:
        for i in range(lines):
            # Northwards along the sample's freeway, one position every 0.1 s.
            f.write('{"t":%.3f,"lat":%.6f,"lng":121.805290,"speed":%.1f}\n'
                    % (i * 0.1, 24.4 + (i % 100000) * 2e-6, 20 + i % 13))


def write_drive(path, lines):
    """Laps of the sample capture, each lap 30 s after the end of the one before."""
    with open(os.path.join(ROOT, "resources", "sample-drive.jsonl"), encoding="utf-8") as f:
        sample = f.read().splitlines()
    start, body = sample[0], []
    for line in sample[1:]:
        match = re.match(r'\{"t":([0-9.]+),(.*)$', line)
        body.append((float(match.group(1)), match.group(2)))
    lap = body[-1][0] + 30
    with open(path, "w", encoding="utf-8") as f:
        f.write(start + "\n")
        written, n = 0, 0
        while written < lines:
            for t, rest in body[: lines - written]:
                f.write('{"t":%.3f,%s\n' % (t + n * lap, rest))
            written += min(len(body), lines - written)
            n += 1


def write_results(path, results, tool):
    """A simulated drive of about `results` delivered results (about 150 per 10 laps)."""
    with open(os.path.join(ROOT, "resources", "sample-drive.scenario.json"), encoding="utf-8") as f:
        sample = json.load(f)
    route = [{k: v for k, v in unit.items() if k != "at"} for unit in sample["route"]]
    laps = results // 15 + 1
    passes, t = [], sample.get("leadIn", 30)
    for _ in range(laps):
        for unit in route:
            passes.append(dict(unit, at=round(t, 3)))
            t += 8
    scenario = dict(sample, route=passes, adapter=[], faint=[],
                    broadcast={"interval": 0.5, "range": 60}, location={"interval": 4.0})
    scenario_path = path + ".scenario.json"
    with open(scenario_path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, ensure_ascii=False)
    subprocess.run([tool, "simulate", scenario_path, "-o", path], check=True)
    os.remove(scenario_path)


def measure(command, cpu):
    """Runs `command` under /usr/bin/time -v; returns (seconds, peak RSS in KiB, stderr)."""
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, errors="replace")
    seconds = time.monotonic() - start
    if run.returncode != 0:
        sys.exit(" ".join(command) + " failed:\n" + run.stderr[-2000:])
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    return seconds, peak, run.stderr


def counter(err, name):
    match = re.search(r"^  %s\s+(\d+)" % re.escape(name), err, re.M)
    return int(match.group(1)) if match else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(ROOT, "build/release/tools/vellble/vellble"))
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--results", type=int, default=300_000)
    parser.add_argument("--only", nargs="+", default=["states", "locations", "drive", "results"],
                        choices=["states", "locations", "drive", "results"])
    parser.add_argument("--cpu", type=int, help="pin the commands to this CPU")
    args = parser.parse_args()

    print("%-10s %-8s %12s %10s %10s %10s %9s %12s" % ("capture", "command", "lines", "MB", "delivered",
                                                        "rejected", "seconds", "peak MB"))
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.only:
            capture = os.path.join(tmp, kind + ".jsonl")
            if kind == "states":
                write_states(capture, args.lines)
            elif kind == "locations":
                write_locations(capture, args.lines)
            elif kind == "drive":
                write_drive(capture, args.lines)
            else:
                write_results(capture, args.results, args.tool)
            with open(capture, "rb") as f:
                lines = sum(1 for _ in f)
            size = os.path.getsize(capture) / 1e6
            html = os.path.join(tmp, kind + ".html")
            for name, command in (("replay", [args.tool, "--quiet", "replay", capture]),
                                  ("report", [args.tool, "--quiet", "report", capture, "-o", html])):
                seconds, peak, err = measure(command, args.cpu)
                match = re.search(r"complete messages\s+\d+ \((\d+) undecodable, (\d+) with an invalid", err)
                rejected = int(match.group(1)) + int(match.group(2)) if match else 0
                print("%-10s %-8s %12d %10.1f %10d %10d %9.1f %12.1f" % (
                    kind, name, lines, size, counter(err, "delivered"), rejected, seconds, peak / 1024),
                    flush=True)
                if name == "report":
                    print("%-10s page: %.1f MB" % ("", os.path.getsize(html) / 1e6), flush=True)
                    os.remove(html)
            os.remove(capture)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The Wireshark dissector (tools/wireshark/vellble.lua) against `vellble decode`.

A drive is exported with `vellble export`, read by tshark with the dissector
loaded, and every frame whose message set is full at that frame is checked:
the unit, the order and the records the dissector shows for the frame must be
what `vellble decode` gives for the ten frames the set holds then (the latest
of each order of the same sender and identifier, as the receiver keeps them).
A set that does not decode must show, on the frames of the part at fault, the
reason `vellble decode` gives.

Two drives: the sample drive (every kind of record, changing messages,
undecodable ones) and a small one made here of frames the sample has not
(short parts, texts that are not UTF-16, unknown orders, identifiers the
dissector leaves alone), which is also read in tshark's two passes, where the
second pass shows what the first one kept.

    wireshark_dissector_test.py --vellble VELLBLE --lua vellble.lua --resources DIR --sample CAPTURE
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def tshark_packets(tshark, lua, capture, two_pass=False):
    """The packets tshark reads, as its JSON (HCI event and dissector layers)."""
    command = [tshark, "-n", "-X", f"lua_script:{lua}", "-r", str(capture), "-T", "json",
               "--no-duplicate-keys", "-J", "bthci_evt vellble"]
    if two_pass:
        command.append("-2")
    result = run(command)
    if result.returncode != 0:
        sys.exit(f"tshark failed ({result.returncode}): {result.stderr.strip()}")
    # A dissector that raises shows as a "Lua Error" item and a warning on stderr.
    for stream in (result.stdout, result.stderr):
        errors = [line.strip() for line in stream.splitlines() if "Lua Error" in line]
        check(not errors, f"{capture.name}: the dissector raised: {errors[:3]}")
    return json.loads(result.stdout)


def service_entries(layers):
    """(sender, uuid, payload hex) of every 16-bit service data entry of a packet."""
    event = layers.get("bthci_evt")
    if not isinstance(event, dict):
        return []
    sender = event.get("bthci_evt.bd_addr")
    out = []
    for data in as_list(event.get("btcommon.eir_ad.advertising_data")):
        for entry in as_list(data.get("btcommon.eir_ad.entry")):
            if entry.get("btcommon.eir_ad.entry.type") != "0x16":
                continue
            payload = entry.get("btcommon.eir_ad.entry.service_data", "").replace(":", "")
            out.append((sender, int(entry["btcommon.eir_ad.entry.uuid_16"], 16), payload))
    return out


def experts(tree):
    """Every expert message in a dissector tree, in tree order."""
    found = []
    if isinstance(tree, dict):
        for key, value in tree.items():
            if key == "_ws.expert.message":
                found.extend(as_list(value))
            else:
                found.extend(experts(value))
    elif isinstance(tree, list):
        for item in tree:
            found.extend(experts(item))
    return found


def meta_of(tree):
    meta = tree["vellble.meta"]
    return {"msgType": int(meta["vellble.meta.msgType"]),
            "metaOrder": int(meta["vellble.meta.metaOrder"]),
            "metaPirority": int(meta["vellble.meta.metaPirority"])}


class Decoder:
    """`vellble decode` of the ten payloads of a set, once for each distinct set."""

    def __init__(self, vellble, resources, documents):
        self.command = [vellble, "decode", "--resources", resources, "--documents", documents]
        self.results = {}

    def __call__(self, uuid, payloads):
        key = (uuid, payloads)
        if key not in self.results:
            result = run([*self.command, "--uuid", f"{uuid:04X}", *payloads])
            if result.returncode == 0:
                self.results[key] = (json.loads(result.stdout), None)
            else:
                prefix = "vellble decode: cannot decode: "
                check(result.stderr.startswith(prefix),
                      f"vellble decode failed otherwise: {result.stderr.strip()}")
                self.results[key] = (None, result.stderr[len(prefix):].strip())
        return self.results[key]


def compare_frame(where, order, frame, decoded, reason, seen):
    """One frame's fields against the decoded message of its set."""
    if reason is not None:
        part = ({1} if reason.startswith("the info part") else
                {2, 3} if reason.startswith("the signature part") else set(range(6, 11)))
        if order in part:
            seen["undecodable"] += 1
            check(reason in experts(frame),
                  f"{where}: the dissector does not say {reason!r} (it says {experts(frame)})")
        return
    info = decoded["info"]
    check(frame.get("vellble.bttcID") == str(info["id"]),
          f"{where}: bttcID {frame.get('vellble.bttcID')}, decode says {info['id']}")
    if order == 1:
        seen["info"] += 1
        shown = frame["vellble.info"]
        check(shown["vellble.info.tcID"] == str(info["id"]) and
              shown["vellble.info.direction"] == info["direction"],
              f"{where}: BTInfo {shown}, decode says {info}")
    elif order in (2, 3):
        seen["signature"] += 1
        shown = frame["vellble.crypto"].get("vellble.crypto.encryptedHash", "").replace(":", "")
        check(shown == decoded["crypto"]["encryptedHash"],
              f"{where}: encryptedHash {shown}, decode says {decoded['crypto']['encryptedHash']}")
    elif order == 4:
        expected = decoded["roadSegment"].get("content")
        shown = frame.get("vellble.roadSegment")
        if expected is None:
            seen["left out"] += 1
            check(shown is None and any("left out" in m for m in experts(frame)),
                  f"{where}: decode leaves the road segment out, the dissector shows {frame}")
        elif check(shown is not None, f"{where}: no road segment, decode says {expected}"):
            seen["roadSegment"] += 1
            got = {**meta_of(shown), "roadID": int(shown["vellble.roadSegment.roadID"]),
                   "speeds": shown["vellble.roadSegment.speeds"]}
            check(got == expected, f"{where}: road segment {got}, decode says {expected}")
    elif order == 5:
        expected = decoded["travelTime"].get("content")
        shown = frame.get("vellble.travelTime")
        if expected is None:
            seen["left out"] += 1
            check(shown is None and any("left out" in m for m in experts(frame)),
                  f"{where}: decode leaves the travel time out, the dissector shows {frame}")
        elif check(shown is not None, f"{where}: no travel time, decode says {expected}"):
            seen["travelTime"] += 1
            got = {**meta_of(shown),
                   "averageSpeed": int(shown["vellble.travelTime.averageSpeed"]),
                   "levelOfService": int(shown["vellble.travelTime.levelOfService"]),
                   "travelDelay": int(shown["vellble.travelTime.travelDelay"])}
            if "vellble.travelTime.freeText" in shown:
                got["freeText"] = shown["vellble.travelTime.freeText"]
            check(got == expected, f"{where}: travel time {got}, decode says {expected}")
    elif 6 <= order <= 10:
        events = frame.get("vellble.events")
        got = []
        for event in as_list(events.get("vellble.event") if isinstance(events, dict) else None):
            meta = meta_of(event)
            got.append({"type": meta["msgType"], "length": int(event["vellble.event.length"]),
                        **meta, "freeText": event.get("vellble.event.freeText", ""),
                        "graph": int(event["vellble.event.graph"])})
        seen["events"] += len(got)
        check(got == decoded["events"], f"{where}: events {got}, decode says {decoded['events']}")


def check_drive(name, packets, decode):
    """Every frame of a full set against `vellble decode`; what was compared, by kind."""
    sets = {}
    seen = dict.fromkeys(["info", "signature", "roadSegment", "travelTime", "events",
                          "left out", "undecodable"], 0)
    for number, packet in enumerate(packets, start=1):
        layers = packet["_source"]["layers"]
        frames = as_list(layers.get("vellble"))
        ours = [e for e in service_entries(layers) if 0xFF01 <= e[1] <= 0xFF08 and e[2]]
        where = f"{name} packet {number}"
        if not check(len(frames) == len(ours),
                     f"{where}: {len(ours)} frames of FF01 to FF08, the dissector shows {len(frames)}"):
            continue
        for (sender, uuid, payload), frame in zip(ours, frames):
            order = int(payload[:2], 16)
            check(frame["vellble.uuid"] == f"{uuid:04X}" and frame["vellble.order"] == str(order),
                  f"{where}: uuid {frame['vellble.uuid']} order {frame['vellble.order']}, "
                  f"sent {uuid:04X} order {order}")
            bodies = sets.setdefault((sender, uuid), {})
            bodies[order] = payload
            if not all(o in bodies for o in range(1, 11)):
                continue
            decoded, reason = decode(uuid, tuple(bodies[o] for o in range(1, 11)))
            compare_frame(f"{where} ({uuid:04X} frame {order})", order, frame, decoded, reason, seen)
    return seen


# The small drive: frames the sample does not have, each line (label, uuid,
# payload). FF02 sends one full set twice: the decoder leaves its road segment
# and travel time out and reads its two events, the first of them split over
# frames 6 and 7 and with a text that is not UTF-16; FF05's info part is too
# short; FF06's events part does not decode.
NORTH = "5317"  # 北 in UTF-16 big-endian
FF02 = [
    ("info", "01" + "f0" + "00" + "0258" + "0064" + "00ab"),  # attr 15, south, unit 171
    ("sign1", "02" + "11" * 16),
    ("sign2", "03" + "22" * 16),
    ("road", "04" + "0020"),                                 # 2 bytes: left out
    ("travel", "05" + "0041" + "29" + "07" + "00"),          # a text of one byte
    ("ev6", "06" + "08" + "00a1" + "05"),                    # event 1: 8 bytes, text 北 and
    ("ev7", "07" + NORTH + "d800"),                          #   a high surrogate alone
    ("ev8", "08" + "06" + "80"),                             # event 2: 6 bytes, text 北
    ("ev9", "09" + "62" + "00" + NORTH),
    ("ev10", "0a"),                                          # an empty body
]
SMALL_DRIVE = [
    *[(label, "FF02", payload) for label, payload in FF02],
    *[(label + " again", "FF02", payload) for label, payload in FF02],
    ("short info", "FF05", "01" + "1080"),                   # 2 bytes
    *[(f"FF05 {o}", "FF05", payload) for o, payload in
      [(2, "02" + "33" * 16), (3, "03" + "44" * 16), (4, "04" + "004001" + "21"),
       (5, "05" + "00600315"), (6, "06"), (7, "07"), (8, "08"), (9, "09"), (10, "0a")]],
    ("short info again", "FF05", "01" + "1080"),
    ("order 11", "FF03", "0b" + "0102"),                     # an order outside 1 to 10
    ("FF09", "FF09", "01108004d20ce40010"),                  # not one of ours
    ("empty", "FF04", ""),                                   # an empty payload
    ("short event", "FF06", "06" + "02" + "000000"),         # events only, the set never full
    *[(f"FF06 {o}", "FF06", f"{o:02x}") for o in range(7, 11)],
]

# What the dissector shows for single frames of the small drive beyond the
# comparison with the decoder: (line label, field path, value), value None for
# "absent"; or (line label, "expert", message).
SMALL_EXPECTED = [
    ("info", ("vellble.info", "vellble.info.attr"), "15"),
    ("info", ("vellble.info", "vellble.info.roadType"), "unknown"),
    ("info", ("vellble.info", "vellble.info.direction"), "往南"),
    ("info", ("vellble.info", "vellble.info.mileage"), "600"),
    ("info", ("vellble.info", "vellble.info.battery"), "100"),
    ("sign1", ("vellble.bttcID",), "171"),
    ("sign1", ("vellble.crypto", "vellble.crypto.encryptedHash"), None),
    ("road", "expert", "the road segment part (frame 4) is left out: BTRoadSegment needs 3 bytes, the part has 2"),
    ("travel", ("vellble.travelTime", "vellble.travelTime.freetext"), "00"),
    ("travel", ("vellble.travelTime", "vellble.travelTime.freeText"), None),
    ("travel", "expert", "freeText is not well-formed UTF-16 big-endian (1 byte)"),
    ("travel", ("vellble.travelTime", "vellble.travelTime.levelOfService"), "2"),
    ("travel", ("vellble.travelTime", "vellble.travelTime.averageSpeed"), "9"),
    ("ev9", ("vellble.events",), ""),  # nothing read yet: frame 10 is missing
    ("ev10", "expert", "freeText is not well-formed UTF-16 big-endian (4 bytes)"),
    ("short info", "expert", "the info part (frame 1) is too short: BTInfo needs 8 bytes at offset 0, the part has 2"),
    ("short info", ("vellble.bttcID",), None),
    ("FF05 4", ("vellble.roadSegment", "vellble.roadSegment.speeds"), "1, 2" + ", 0" * 28),
    ("FF05 5", ("vellble.travelTime", "vellble.travelTime.freeText"), ""),
    ("order 11", "expert", "order 11 is not part of a message (orders 1 to 10)"),
    ("order 11", ("vellble.body",), "01:02"),
    ("order 11", ("vellble.bttcID",), None),
    ("FF09", (), None),
    ("empty", (), None),
    ("FF06 10", "expert", "event 1 at offset 0 of the events part (frames 6 to 10) is malformed: length 2 is shorter than its 4-byte header"),
]


def write_small_drive(path):
    lines = [json.dumps({"start": "2026-05-01T08:00:00+08:00"})]
    for i, (_, uuid, payload) in enumerate(SMALL_DRIVE):
        lines.append(json.dumps({"t": round(0.1 * (i + 1), 1), "uuid": uuid, "data": payload,
                                 "rssi": -60}))
    path.write_text("\n".join(lines) + "\n")


def check_small_frames(packets):
    """SMALL_EXPECTED against the dissector's frames, found by their line."""
    ours = [p for p in packets if service_entries(p["_source"]["layers"])]
    if not check(len(ours) == len(SMALL_DRIVE),
                 f"small drive: {len(ours)} advertisements read, {len(SMALL_DRIVE)} written"):
        return
    by_label = {label: packet["_source"]["layers"].get("vellble")
                for (label, _, _), packet in zip(SMALL_DRIVE, ours)}
    uuid_of = {label: uuid for label, uuid, _ in SMALL_DRIVE}
    for label, path, value in SMALL_EXPECTED:
        frame = by_label[label]
        where = f"small drive line {label!r}"
        if path == ():
            check(frame is None, f"{where}: the dissector shows {frame}")
            continue
        if not check(isinstance(frame, dict) and frame.get("vellble.uuid") == uuid_of[label],
                     f"{where}: no frame of {uuid_of[label]} shown: {frame}"):
            continue
        if path == "expert":
            check(value in experts(frame), f"{where}: no {value!r} (experts: {experts(frame)})")
            continue
        got = frame
        for key in path:
            got = got.get(key) if isinstance(got, dict) else None
        check(got == value, f"{where}: {'/'.join(path)} is {got!r}, not {value!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vellble", required=True)
    parser.add_argument("--lua", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--sample", required=True)
    args = parser.parse_args()
    tshark = shutil.which("tshark")
    if not tshark:
        sys.exit("tshark is not installed: scripts/setup.sh installs it (Debian package tshark)")

    with tempfile.TemporaryDirectory(prefix="vellble-dissector-") as work:
        work = Path(work)
        documents = work / "documents"
        documents.mkdir()
        decode = Decoder(args.vellble, args.resources, str(documents))

        sample = work / "sample.btsnoop"
        exported = run([args.vellble, "export", args.sample,
                        "-o", str(sample)])
        if exported.returncode != 0:
            sys.exit(f"vellble export failed: {exported.stderr.strip()}")
        seen = check_drive("sample", tshark_packets(tshark, args.lua, sample), decode)
        print(f"sample drive: compared {seen}")
        # The sample has every kind of record and undecodable sets: a comparison
        # that found none of a kind compared nothing of it.
        for kind in ("info", "signature", "roadSegment", "travelTime", "events", "undecodable"):
            check(seen[kind] > 0, f"sample drive: no frame of kind {kind} was compared")

        small = work / "small.jsonl"
        write_small_drive(small)
        small_snoop = work / "small.btsnoop"
        exported = run([args.vellble, "export", str(small), "-o", str(small_snoop)])
        if exported.returncode != 0:
            sys.exit(f"vellble export failed: {exported.stderr.strip()}")
        one_pass = tshark_packets(tshark, args.lua, small_snoop)
        seen = check_drive("small", one_pass, decode)
        print(f"small drive: compared {seen}")
        for kind in ("info", "signature", "events", "left out", "undecodable"):
            check(seen[kind] > 0, f"small drive: no frame of kind {kind} was compared")
        check_small_frames(one_pass)
        two_pass = tshark_packets(tshark, args.lua, small_snoop, two_pass=True)
        check([p["_source"]["layers"].get("vellble") for p in two_pass] ==
              [p["_source"]["layers"].get("vellble") for p in one_pass],
              "small drive: tshark's second pass shows other fields than its single pass")

    for failure in failures[:40]:
        print("FAIL:", failure)
    if len(failures) > 40:
        print(f"... and {len(failures) - 40} more")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora, fuzz/corpus/<target>/, reproducibly.

Besides ordinary inputs (the bundled reference data, lines of the sample drive,
a small image archive) the seeds hold the inputs that once broke the library:
JSON nested 100,000 levels deep in a unit's text, in the key record and in a
capture line, and archive bombs (entries declaring 2 GiB; an entry unpacking to
more than it declares). fuzz.sh runs with a max_len that reaches the largest.
Run from anywhere: python3 fuzz/make_corpus.py (the seeds of targets it does not
write, such as fuzz_import's, are kept by hand and left alone)
"""
import io
import json
import pathlib
import shutil
import struct
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
RESOURCES = ROOT / "resources"
DEEP = 100_000


def nested(depth, open_="[", close="]"):
    return open_ * depth + close * depth


def deep_object(depth):
    return '{"a":' * depth + "1" + "}" * depth


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 5, 1, 8, 0, 0))
            info.external_attr = (0o100644 << 16)
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, content)
    return out.getvalue()


def with_declared_sizes(data, size):
    """The archive with every entry's declared uncompressed size set to `size`."""
    data = bytearray(data)
    at = 0
    while True:
        at = data.find(b"PK\x03\x04", at)
        if at < 0:
            break
        struct.pack_into("<I", data, at + 22, size)
        at += 4
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0:
            break
        struct.pack_into("<I", data, at + 24, size)
        at += 4
    return bytes(data)


def unit(**fields):
    record = {"id": 1, "ip": "", "name": "N", "place": "", "uuid": "", "type": "bttc",
              "active": True, "judgment": False, "coordinate": {"lat": 24.0, "lng": 121.0}}
    record.update(fields)
    return record


# The targets written by this run: each one's folder is made anew on its first
# seed, and the folders of targets whose seeds are kept by hand stay as they are.
STARTED = set()


def write(target, name, data):
    folder = CORPUS / target
    if target not in STARTED:
        STARTED.add(target)
        if folder.exists():
            shutil.rmtree(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def main():
    png = bytes.fromhex("89504e470d0a1a0a") + b"\0" * 32  # a PNG signature, not an image
    zeros = b"\0" * (1 << 20)
    unit_text = json.dumps([unit()])
    deep_name = unit_text[:-2] + ', "place": ' + nested(DEEP) + "}]"
    deep_key = '{"id": 1, "key_n": ' + nested(DEEP) + ', "key_d": "0D", "active": true, "created_at": ""}'

    # Downloads: every body is checked as each of the six resources.
    for file in ["bttcs.json", "encryption.json", "event.json", "locations.json"]:
        write("fuzz_download", file, (RESOURCES / file).read_bytes())
    write("fuzz_download", "deep_unit_text.json", deep_name)
    write("fuzz_download", "deep_key_n.json", deep_key)
    write("fuzz_download", "deep_objects.json", deep_object(40_000))
    write("fuzz_download", "cut_short.json", unit_text[:40])
    write("fuzz_download", "error_page.html", "<html><body>Internal Server Error</body></html>")
    write("fuzz_download", "numbers.json", "[1,2,3]")
    write("fuzz_download", "images.zip", zip_bytes([("7.png", png), ("8.png", png)]))
    write("fuzz_download", "bomb_declared.zip",
          with_declared_sizes(zip_bytes([("1.png", zeros), ("2.png", zeros), ("3.png", zeros)]), 1 << 31))
    write("fuzz_download", "bomb_lying.zip", with_declared_sizes(zip_bytes([("1.png", zeros)]), 1000))
    write("fuzz_download", "traversal.zip", zip_bytes([("../x", b"escaped")]))

    # Reference data files as the store reads them.
    for file in ["bttcs.json", "encryption.json", "event.json", "locations.json"]:
        write("fuzz_refdata", file, (RESOURCES / file).read_bytes())
    write("fuzz_refdata", "deep_unit_text.json", deep_name)
    write("fuzz_refdata", "deep_key_n.json", deep_key)
    write("fuzz_refdata", "nan_latitude.json", json.dumps([unit(), unit(id=2, coordinate={"lat": "NaN", "lng": 121})]))

    # Captures: the sample drive's first lines, and lines nested deep.
    sample = (RESOURCES / "sample-drive.jsonl").read_text().splitlines(keepends=True)
    write("fuzz_capture", "sample_start.jsonl", "".join(sample[:40]))
    write("fuzz_capture", "deep_state.jsonl", '{"t":0,"state":' + nested(DEEP) + "}\n")
    write("fuzz_capture", "deep_start.jsonl", '{"start":' + deep_object(40_000) + "}\n")
    write("fuzz_capture", "deep_line.jsonl", nested(DEEP) + "\n")

    # Frames and receiver scripts: a few shapes of each.
    write("fuzz_message", "ten_frames", bytes([20] + list(range(20))) * 10)
    write("fuzz_message", "empty_frames", bytes(10))
    write("fuzz_receiver", "signed_messages", bytes([0x04, 2, 1, 5, 8, 10, 20, 0x08, 30]) * 8)
    write("fuzz_receiver", "raw_payloads", bytes([0x00, 12] + list(range(1, 13))) * 6)

    # gpsd's report lines as gpsd 3.22 writes them, one spaced, and one nested deep.
    write("fuzz_gpsd_report", "tpv.json",
          '{"class":"TPV","device":"/dev/ttyUSB0","status":8,"mode":3,"time":"2024-05-01T10:00:00.000Z",'
          '"ept":0.005,"lat":25.000000000,"lon":121.500000000,"alt":10.0,"track":90.0,"speed":5.144,'
          '"eph":17.1,"epx":3.0,"epy":4.0}')
    write("fuzz_gpsd_report", "spaced.json", '{ "mode" : 2 , "class" : "TPV", "lat" : -1e1, "lon" : 0 }')
    write("fuzz_gpsd_report", "devices.json",
          '{"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyUSB0","activated":"2024-05-01T10:00:00.000Z"}]}')
    write("fuzz_gpsd_report", "device_gone.json", '{"class":"DEVICE","path":"/dev/pts1","activated":0}')
    write("fuzz_gpsd_report", "time_2263.json",
          '{"class":"TPV","mode":2,"time":"2263-01-01T00:00:00.000Z","lat":25.0,"lon":121.5}')
    write("fuzz_gpsd_report", "error.json", '{"class":"ERROR","message":"Too many clients."}')
    write("fuzz_gpsd_report", "deep.json", '{"class":"SKY","satellites":' + nested(DEEP) + "}")


if __name__ == "__main__":
    main()

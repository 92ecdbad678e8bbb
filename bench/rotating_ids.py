#!/usr/bin/env python3
"""Measures `vellble replay --upload` against a sender that makes up unit ids.

A capture of information frames only, each of another unit id (100,000 passes by
default, the 16-bit ids taken in turn; 100 a second of the drive), is fed to
`vellble replay - --upload` through a pipe, with the pass reports going to a slow
local server: it takes at most --accept-rate new connections a second and answers
each report after --delay seconds. Prints the peak resident memory of the replay,
the peak of its open file descriptors, the most connections the server saw at
once, the reports sent, accepted, not sent and dropped, and the seconds from the
drive's end (the pipe closed after its last line) to the replay's exit.

    cmake --build --preset release --target vellble_cli
    python3 bench/rotating_ids.py [--tool build/release/tools/vellble/vellble]
                                  [--ids 100000] [--delay 0.2] [--accept-rate 50]

Run by hand, not by CI: it takes about 40 s (the replay waits up to 35 s at the
end for the reports still out). Writes its capture to a temporary directory and
removes it afterwards; the replay's documents and resources are the bundled ones
(`--documents` a temporary folder).
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def info_frame(unit):
    """An information frame (order 1) of unit `unit`: mainline, northbound, 33.00 km."""
    return bytes([1, 0x10, 0x80, 0, 0, 3300 >> 8, 3300 & 0xFF, unit >> 8 & 0xFF, unit & 0xFF])


def write_capture(path, ids, per_second):
    with open(path, "w", encoding="ascii") as f:
        f.write('{"start":"2026-05-01T08:00:00+08:00"}\n')
        f.write('{"t":0.0,"lat":24.499779,"lng":121.80529,"speed":25.0}\n')
        for i in range(ids):
            t = 1 + i / per_second
            f.write('{"t":%.3f,"uuid":"FF01","data":"%s","rssi":-70}\n' % (t, info_frame(i % 65536).hex()))


class SlowServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Accepts at most `rate` connections a second; counts connections open at once."""
    daemon_threads = True
    request_queue_size = 16

    def __init__(self, rate, delay):
        self.rate, self.delay = rate, delay
        self.lock = threading.Lock()
        self.open = self.most = self.requests = 0
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        pass  # the replay closes what is still open when it ends

    def get_request(self):
        time.sleep(1 / self.rate)
        return super().get_request()

    def process_request_thread(self, request, client_address):
        with self.lock:
            self.open += 1
            self.most = max(self.most, self.open)
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.lock:
                self.open -= 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        time.sleep(self.server.delay)
        with self.server.lock:
            self.server.requests += 1
            body = json.dumps({"data_id": self.server.requests}).encode()
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build/release/tools/vellble/vellble"))
    parser.add_argument("--ids", type=int, default=100_000)
    parser.add_argument("--per-second", type=float, default=100, help="new unit ids a second of the drive")
    parser.add_argument("--delay", type=float, default=0.2, help="seconds before each answer")
    parser.add_argument("--accept-rate", type=float, default=50, help="new connections a second")
    args = parser.parse_args()

    server = SlowServer(args.accept_rate, args.delay)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "rotating.jsonl")
        write_capture(capture, args.ids, args.per_second)
        command = [args.tool, "replay", "-", "--documents", os.path.join(tmp, "documents"),
                   "--upload", "--server", "http://127.0.0.1:%d" % server.server_address[1]]
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        most_fds, done = 0, threading.Event()

        def watch():
            nonlocal most_fds
            while not done.is_set():
                most_fds = max(most_fds, open_descriptors(child.pid))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        with open(capture, "rb") as f:
            for block in iter(lambda: f.read(1 << 16), b""):
                child.stdin.write(block)
        child.stdin.close()
        drive_end = time.monotonic()
        err = child.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(child.pid, 0)
        after_end = time.monotonic() - drive_end
        done.set()
        watcher.join()
    server.shutdown()

    line = next((l for l in err.splitlines() if l.startswith("  pass reports")), "")
    print("capture: %d unit ids, %g new ids a second; server: answers after %g s, accepts %g connections/s"
          % (args.ids, args.per_second, args.delay, args.accept_rate))
    print("exit status           %d" % (os.waitstatus_to_exitcode(status)))
    print("peak resident memory  %.1f MB" % (usage.ru_maxrss / 1024))
    print("peak open descriptors %d" % most_fds)
    print("server connections    %d at most at once, %d reports answered" % (server.most, server.requests))
    print("drive's end to exit   %.1f s" % after_end)
    print(line.strip())
    for extra in err.splitlines():
        if re.match(r"(vellble replay: \d+ of|  unknown units|  passes evicted|Pass reports dropped)", extra):
            print(extra.strip())


if __name__ == "__main__":
    sys.exit(main())

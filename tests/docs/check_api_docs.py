#!/usr/bin/env python3
"""Runs Doxygen over the public headers, as the build's API reference does, and
fails on every warning it gives: a comment that names a parameter the function
does not have, an unknown command, a reference to nothing, a malformed tag.

Members without a comment are errors in the headers listed in COMPLETE, where
every public member is documented; in the other headers they are left for
later and only counted. Standard library only.

  check_api_docs.py --doxygen DOXYGEN --doxyfile DOXYFILE --source SOURCE
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# The headers (below include/) whose every public member has its comment.
COMPLETE = [
    "vellble/vellble.hpp",
    "vellble/common/base64.hpp",
    "vellble/common/bytes.hpp",
    "vellble/common/line_sink.hpp",
    "vellble/cstruct/byte_order.hpp",
    "vellble/platform/device_id.hpp",
    "vellble/platform/location.hpp",
    "vellble/platform/run_loop.hpp",
    "vellble/decoder/decode_result.hpp",
    "vellble/decoder/decode_set.hpp",
    "vellble/decoder/reference_data.hpp",
    "vellble/decoder/utf16be.hpp",
    "vellble/refdata/ble_decoder.hpp",
    "vellble/refdata/data_update.hpp",
    "vellble/refdata/store.hpp",
    "vellble/refdata/update_data.hpp",
    "vellble/present/host_records.hpp",
    "vellble/present/regex_helper.hpp",
    "vellble/receiver/event_filter.hpp",
    "vellble/receiver/live_receiver.hpp",
    "vellble/receiver/offline_receiver.hpp",
    "vellble/receiver/pass_sighting.hpp",
    "vellble/receiver/receiver.hpp",
    "vellble/receiver/receiver_delegate.hpp",
    "vellble/receiver/receiver_observer.hpp",
    "vellble/receiver/receiver_wiring.hpp",
    "vellble/receiver/result.hpp",
    "vellble/receiver/server.hpp",
    "vellble/replay/capture.hpp",
    "vellble/replay/replay.hpp",
    "vellble/request/json_decoding.hpp",
    "vellble/request/request_debug.hpp",
]

# The start of one of Doxygen's messages; the lines after it that start
# otherwise are its continuation.
MESSAGE = re.compile(r"^(?:(?P<file>[^:\n]+):(?P<line>\d+): )?(?:warning|error): ")
UNDOCUMENTED = re.compile(r"\bis not documented\.$")


def run_doxygen(doxygen, doxyfile, overrides, work):
    """Doxygen's messages from a run with `doxyfile` and `overrides`
    (setting: value), its output in `work`, as (file, text) pairs; file is None
    for a message that names none. Raises RuntimeError when Doxygen failed."""
    config = doxyfile.read_text(encoding="utf-8")
    settings = {"OUTPUT_DIRECTORY": str(work), "WARN_IF_UNDOCUMENTED": "YES",
                "WARN_LOGFILE": "", "WARN_AS_ERROR": "NO", "QUIET": "YES", **overrides}
    config += "".join(f"\n{key} = {value}" for key, value in settings.items()) + "\n"
    result = subprocess.run([str(doxygen), "-"], input=config, capture_output=True,
                            text=True, encoding="utf-8", errors="replace")
    messages = []
    for line in result.stderr.splitlines():
        match = MESSAGE.match(line)
        if match or not messages:
            messages.append([match.group("file") if match else None, line])
        else:
            messages[-1][1] += "\n" + line
    if result.returncode != 0:
        raise RuntimeError(f"doxygen exited with {result.returncode}:\n{result.stderr[-3000:]}")
    return [(file, text) for file, text in messages]


def judge(messages, include_dir, complete):
    """The messages that are errors (each once), and the number of members
    left undocumented outside the `complete` headers (paths below
    `include_dir`)."""
    complete_paths = {str((include_dir / header).resolve()) for header in complete}
    errors, left = [], 0
    for file, text in messages:
        undocumented = UNDOCUMENTED.search(text.split("warning: ", 1)[-1])
        if undocumented and file and str(Path(file).resolve()) not in complete_paths:
            left += 1
        else:
            errors.append(text)
    return list(dict.fromkeys(errors)), left


def check(doxygen, doxyfile, include_dir, complete, overrides=None):
    """The errors of one run over the headers and the members left undocumented."""
    missing = [header for header in complete if not (include_dir / header).is_file()]
    if missing:
        return [f"listed as complete, but not found: {', '.join(missing)}"], 0
    with tempfile.TemporaryDirectory(prefix="vellble-api-docs-") as work:
        messages = run_doxygen(doxygen, doxyfile, overrides or {}, Path(work))
    return judge(messages, include_dir, complete)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--doxygen", required=True)
    parser.add_argument("--doxyfile", required=True, help="the build's Doxyfile")
    parser.add_argument("--source", required=True, help="the vellble source tree")
    options = parser.parse_args()
    include_dir = Path(options.source) / "include"
    try:
        errors, left = check(Path(options.doxygen), Path(options.doxyfile), include_dir, COMPLETE)
    except RuntimeError as failure:
        print(f"FAILED: {failure}")
        return 1
    for error in errors:
        print(error)
    print(f"{left} members without a comment in the headers not yet complete")
    if errors:
        print(f"FAILED: {len(errors)} problems in the API reference's comments")
        return 1
    print(f"PASSED: no problems; {len(COMPLETE)} headers documented in full")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# A desktop encoder written independently of the companion's: reads a terminal canvas frame as
# JSON on standard input (cells as absolute [row, column, width, style, text]) and writes, with
# the cbor2 module, its compact frame and the binary payload that carries it, once with cbor2's
# default encoding and once with canonical=True. Prints "unavailable" without cbor2.
import json
import struct
import sys

try:
    import cbor2
except ImportError:
    print("unavailable")
    sys.exit(0)


def counter(text):
    return struct.pack(">Q", int(text))


def row_groups(cells):
    groups = []
    for row, column, width, style, text in cells:
        if not groups or groups[-1][0] != row:
            groups.append([row, []])
            end = 0
        groups[-1][1].append([column - end, width, style, text])
        end = column + width
    return groups


def compact(frame):
    return [
        frame["rows"],
        frame["columns"],
        counter(frame["frame_sequence"]),
        counter(frame["publication_generation"]),
        counter(frame["content_generation"]),
        frame["default_foreground"],
        frame["default_background"],
        frame["cursor_color"],
        frame["frame_flag"],
        frame["styles"],
        row_groups(frame["cells"]),
        frame["cursor"],
        float(frame["font_size"]),
        float(frame["cell_width"]),
        float(frame["cell_height"]),
        float(frame["logical_width"]),
        float(frame["logical_height"]),
    ]


def main():
    frame = compact(json.load(sys.stdin))
    written = {}
    for name, canonical in (("default", False), ("canonical", True)):
        body = cbor2.dumps(frame, canonical=canonical)
        written[name] = {
            "frame": body.hex(),
            "payload": cbor2.dumps([body, b""], canonical=canonical).hex(),
        }
    print(json.dumps(written))


main()

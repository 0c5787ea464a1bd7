#!/usr/bin/env python3
"""Reads and writes sfnt fonts with fontTools, independently of the framework's own rewriter.

    font_peer.py names FONT        JSON: directory order, layout checks and every name record
    font_peer.py add-name IN OUT NAME_ID LANGUAGE TEXT
                                   IN with one more Windows name record, as OUT
"""

import json
import struct
import sys

from fontTools.ttLib import TTFont


def word_sum(data):
    data = data + b"\0" * (-len(data) % 4)
    return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF


def names(path):
    with open(path, "rb") as file:
        data = file.read()
    count = struct.unpack(">H", data[4:6])[0]
    directory = [struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i]) for i in range(count)]
    tags = [tag.decode("latin-1") for tag, _, _, _ in directory]
    # Raises on any table whose recorded checksum is wrong.
    font = TTFont(path, checkChecksums=2)
    records = []
    for record in font["name"].names:
        try:
            text = record.toUnicode()
        except UnicodeDecodeError:
            text = None
        records.append([record.platformID, record.platEncID, record.langID, record.nameID, text,
                        record.string.hex() if isinstance(record.string, bytes)
                        else record.toBytes().hex()])
    print(json.dumps({
        "tags": tags,
        "aligned": all(offset % 4 == 0 for _, _, offset, _ in directory),
        "whole_sum": word_sum(data),
        "names": records,
    }))


def add_name(source, target, name_id, language, text):
    font = TTFont(source)
    font["name"].setName(text, int(name_id), 3, 1, int(language, 0))
    font.save(target)


if __name__ == "__main__":
    if sys.argv[1:2] == ["names"] and len(sys.argv) == 3:
        names(sys.argv[2])
    elif sys.argv[1:2] == ["add-name"] and len(sys.argv) == 7:
        add_name(*sys.argv[2:])
    else:
        sys.exit(__doc__)

#!/usr/bin/env python3
"""The desktop's half of the canvas image records, written from their byte layout alone with
struct, base64 and Debian's python3-xxhash. Prints one JSON object:

  record        hex of an images record holding the three sample slices
  token         XXH3-128 of the record, as 32 lowercase hex digits
  pixel_hashes  the content hash of each slice image (width, height, format, pixels)
  placement     the slices' placement data in URL-safe base64 without padding
  placement_padded, placement_standard   the same data with "=" padding, and in the
                standard alphabet

Exit status 77 when the xxhash module is missing.
"""
import base64
import json
import struct
import sys

try:
    import xxhash
except ImportError:
    sys.exit(77)

FORMAT_RGBA8888_PREMULTIPLIED = 18

# row, column, cell width, cell height, image key, image width, image height
SLICES = [
    (0, 2, 8, 16, 11, 20, 16),
    (3, 4090, 8, 18, -5, 48, 7),
    (9, 0, 1, 1, 1 << 40, 3, 1),
]


def pixels(index, width, height):
    """Opaque pixels whose colours depend on slice, column and row."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 7 + index * 31) & 0xFF, (y * 13 + index) & 0xFF, (x ^ y) & 0xFF, 0xFF))
    return bytes(out)


def main():
    record = struct.pack(">hbi", 1, 0, len(SLICES))
    hashes = []
    placement = struct.pack(">i", len(SLICES))
    for index, (row, column, cell_width, cell_height, key, width, height) in enumerate(SLICES):
        data = pixels(index, width, height)
        record += struct.pack(">iiiiqii", row, column, cell_width, cell_height, key, width, height)
        record += data
        digest = xxhash.xxh3_128_digest(
            struct.pack(">III", width, height, FORMAT_RGBA8888_PREMULTIPLIED) + data)
        hashes.append(digest.hex())
        placement += struct.pack(">iiiiq", row, column, cell_width, cell_height, key) + digest
    url = base64.urlsafe_b64encode(placement)
    json.dump({
        "record": record.hex(),
        "token": xxhash.xxh3_128_hexdigest(record),
        "pixel_hashes": hashes,
        "placement": url.rstrip(b"=").decode(),
        "placement_padded": url.decode(),
        "placement_standard": base64.standard_b64encode(placement).rstrip(b"=").decode(),
    }, sys.stdout)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the glyph pass tests' fixture faces next to this script (python3-fonttools):

- CorvanticGlyphFixture-Regular.ttf: monospaced printable ASCII (600 of 1000 units), a glyph at
  U+E000 nine em wide (wider than an atlas page at 32 px), and "->" joined into one glyph by a
  "ccmp" lookup, which none of the features the cell-stable layout font switches off reaches.
- CorvanticGlyphFixture-Renamed.ttf: the same face and names, its name table differing only in
  the version string.

Run it again to make them; the output is byte for byte the same each time. With --check it
writes them to a temporary folder and fails when they differ from the committed files.
"""

import filecmp
import os
import sys
import tempfile

from fontTools.fontBuilder import FontBuilder
from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "Corvantic Glyph Fixture"
ADVANCE = 600
# 2026-01-01 00:00 UTC in seconds since 1904-01-01.
TIMESTAMP = 3849984000


def rectangle(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def empty():
    return TTGlyphPen(None).glyph()


def build(path, version):
    names = [".notdef", "space"]
    cmap = {0x20: "space"}
    glyphs = {".notdef": rectangle(50, 0, 550, 700), "space": empty()}
    for code in range(0x21, 0x7F):
        name = "u%04X" % code
        names.append(name)
        cmap[code] = name
        # Distinct outlines: the notch height steps with the code.
        notch = 100 + (code - 0x21) * 5
        pen = TTGlyphPen(None)
        for x0, y0, x1, y1 in ((100, 0, 500, notch), (100, notch + 20, 500, 700)):
            pen.moveTo((x0, y0))
            pen.lineTo((x0, y1))
            pen.lineTo((x1, y1))
            pen.lineTo((x1, y0))
            pen.closePath()
        glyphs[name] = pen.glyph()
    names += ["wide", "arrow"]
    cmap[0xE000] = "wide"
    glyphs["wide"] = rectangle(0, 0, 9000, 700)
    glyphs["arrow"] = rectangle(50, 300, 1150, 400)

    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf(glyphs)
    metrics = {name: (ADVANCE, 100) for name in names}
    metrics.update({".notdef": (ADVANCE, 50), "space": (ADVANCE, 0), "wide": (ADVANCE, 0),
                    "arrow": (2 * ADVANCE, 50)})
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({
        "familyName": FAMILY,
        "styleName": "Regular",
        "uniqueFontIdentifier": FAMILY + " Regular " + version,
        "fullName": FAMILY + " Regular",
        "psName": "CorvanticGlyphFixture-Regular",
        "version": "Version " + version,
    })
    builder.setupOS2(sTypoAscender=800, sTypoDescender=-200, sTypoLineGap=0, usWinAscent=800,
                     usWinDescent=200, xAvgCharWidth=ADVANCE)
    builder.setupPost(isFixedPitch=1)
    builder.setupHead(unitsPerEm=1000, created=TIMESTAMP, modified=TIMESTAMP)
    addOpenTypeFeaturesFromString(builder.font, """
        languagesystem DFLT dflt;
        languagesystem latn dflt;
        feature ccmp {
            sub u002D u003E by arrow;
        } ccmp;
    """)
    builder.font["head"].created = TIMESTAMP
    builder.font["head"].modified = TIMESTAMP
    builder.save(path)


FACES = (("CorvanticGlyphFixture-Regular.ttf", "1.000"), ("CorvanticGlyphFixture-Renamed.ttf", "1.001"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:] != ["--check"]:
        for name, version in FACES:
            build(os.path.join(here, name), version)
        return 0
    with tempfile.TemporaryDirectory() as folder:
        stale = []
        for name, version in FACES:
            build(os.path.join(folder, name), version)
            if not filecmp.cmp(os.path.join(folder, name), os.path.join(here, name), shallow=False):
                stale.append(name)
    for name in stale:
        print("%s differs from what the script writes" % name, file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the on-screen keyboard's layout data from public keyboard data.

Reads the xkb symbols of xkeyboard-config, the X keysym names, libX11's en_US.UTF-8 compose
sequences and libhangul's two-set keyboard, as Debian installs them (xkb-data, x11proto-dev,
libx11-data, libhangul-data), and writes the canonical JSON documents and the script module
data/layout_data.js beside them. --check compares without writing.
"""

import argparse
import json
import pathlib
import re
import sys
import unicodedata

GENERATOR = "tools/generate_layout_data.py"
XKB_REVISION = "582bb71b64c4a638a2aad63256b78508081c14e8"
LIBX11_REVISION = "13f9b8de400335f4b86bb0672da02f8166c0e796"
LIBHANGUL_REVISION = "a34aef73378c0992316861bbf13fc914ee7577d9"

XKB_ROOT = pathlib.Path("/usr/share/X11/xkb/symbols")
KEYSYMDEF = pathlib.Path("/usr/include/X11/keysymdef.h")
COMPOSE = pathlib.Path("/usr/share/X11/locale/en_US.UTF-8/Compose")
HANGUL_KEYBOARD = pathlib.Path("/usr/share/libhangul/keyboards/hangul-keyboard-2.xml")

LEVELS = ["base", "shift", "altgr", "shift_altgr"]


def position_names():
    rows = [("E", 0, 12), ("D", 1, 13), ("C", 1, 11), ("B", 0, 10)]
    out = []
    for row, first, last in rows:
        for index in range(first, last + 1):
            position = "%s%02d" % (row, index)
            if position == "E00":
                xkb = "TLDE"
            elif position == "D13":
                xkb = "BKSL"
            elif position == "B00":
                xkb = "LSGT"
            else:
                xkb = "A%s%02d" % (row, index)
            out.append((position, row, xkb))
    return out


POSITIONS = position_names()

FURNITURE = [
    ("ESC", "Escape"), ("TAB", "Tab"), ("BKSP", "BackSpace"), ("RTRN", "Return"),
    ("SPCE", "space"), ("LFSH", "Shift_L"), ("INS", "Insert"), ("LCTL", "Control_L"),
    ("LALT", "Alt_L"), ("UP", "Up"), ("DOWN", "Down"), ("LEFT", "Left"), ("RGHT", "Right"),
    ("DELE", "Delete"), ("HOME", "Home"), ("END", "End"), ("PGUP", "Prior"), ("PGDN", "Next"),
] + [("FK%02d" % n, "F%d" % n) for n in range(1, 13)]

CATALOGUE = [
    ("us", "English (US)", ["en"], False, None, None, "us(basic)"),
    ("gr", "Greek", ["el"], False, None, None, "gr(basic)"),
    ("de", "German", ["de"], True, "de", None, "de(basic)"),
    ("fr", "French", ["fr"], True, "fr", None, "fr(basic)"),
    ("es", "Spanish", ["es"], True, "es", None, "es(basic)"),
    ("ru", "Russian", ["ru"], True, "ru", None, "ru(winkeys)"),
    ("il", "Hebrew", ["he", "iw"], True, "il", None, "il(basic)"),
    ("ko", "Korean (Dubeolsik)", ["ko"], False, "ko", "hangul", None),
]

# The one dead key without a doubled sequence in the compose data stands for itself as the mark.
FALLBACK_KEYCAPS = {"belowmacron": "\u0331"}


def read_keysyms():
    table = {}
    pattern = re.compile(r"#define XK_(\w+)\s+0x([0-9a-fA-F]+)\s*(?:/\*\s*(?:\(?U\+([0-9A-Fa-f]+))?)?")
    for line in KEYSYMDEF.read_text(encoding="utf-8").splitlines():
        match = pattern.match(line)
        if not match:
            continue
        name, value, code = match.group(1), int(match.group(2), 16), match.group(3)
        if code:
            table[name] = chr(int(code, 16))
        elif 0x20 <= value < 0x100 and value != 0x7F:
            table[name] = chr(value)
        elif value & 0xFF000000 == 0x01000000:
            table[name] = chr(value - 0x01000000)
    return table


KEYSYMS = None


def keysym_token(name):
    """A keysym as a token: {"text"}, {"dead"}, or None for no symbol."""
    if name in ("NoSymbol", "VoidSymbol", "any", "none"):
        return None
    if name.startswith("dead_"):
        return {"dead": name[len("dead_"):]}
    match = re.fullmatch(r"U([0-9A-Fa-f]{4,6})", name)
    if match:
        return {"text": chr(int(match.group(1), 16))}
    match = re.fullmatch(r"0x([0-9A-Fa-f]+)", name)
    if match:
        value = int(match.group(1), 16)
        if value & 0xFF000000 == 0x01000000:
            return {"text": chr(value - 0x01000000)}
    if name in KEYSYMS:
        return {"text": KEYSYMS[name]}
    return {"unknown": name}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


SYMBOL_FILES = {}


def symbol_sections(file_name):
    if file_name not in SYMBOL_FILES:
        text = strip_comments((XKB_ROOT / file_name).read_text(encoding="utf-8"))
        sections = {}
        default = None
        for match in re.finditer(r'((?:\w+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{', text):
            depth, index = 1, match.end()
            while depth:
                if text[index] == "{":
                    depth += 1
                elif text[index] == "}":
                    depth -= 1
                index += 1
            sections[match.group(2)] = text[match.end():index - 1]
            # The section marked default, else the first one, answers a bare file name.
            if default is None or "default" in match.group(1):
                default = match.group(2)
        SYMBOL_FILES[file_name] = (sections, default)
    return SYMBOL_FILES[file_name]


INCLUDE_STATEMENT = r'\s*(include|augment|override|replace)\s+"[^"]*"\s*'


def split_statements(body):
    statements, depth, start = [], 0, 0
    for index, char in enumerate(body):
        if char in "{[":
            depth += 1
        elif char in "}]":
            depth -= 1
        elif char == ";" and depth == 0:
            statements.append(body[start:index])
            start = index + 1
        # An include needs no semicolon; it ends with its line.
        elif char == "\n" and depth == 0 and re.fullmatch(INCLUDE_STATEMENT, body[start:index]):
            statements.append(body[start:index])
            start = index + 1
    statements.append(body[start:])
    return statements


def merge_levels(into, levels, override):
    merged = list(into) if into else []
    for index, name in enumerate(levels):
        if index >= len(merged):
            merged.append(name)
        elif name not in ("NoSymbol", "any", "none") and (override or merged[index] in ("NoSymbol", "any", "none")):
            merged[index] = name
    return merged


def load_symbols(reference, keys=None):
    """The keys a symbols section defines, includes resolved in order: xkb name -> keysym names."""
    keys = {} if keys is None else keys
    match = re.fullmatch(r"([\w/-]+)(?:\(([^)]+)\))?", reference)
    file_name, section = match.group(1), match.group(2)
    sections, default = symbol_sections(file_name)
    body = sections[section or default]
    for statement in split_statements(body):
        statement = statement.strip()
        include = re.fullmatch(r'(include|augment|override|replace)\s+"([^"]*)"', statement)
        if include:
            for part in re.split(r"[+|]", include.group(2)):
                part = re.sub(r":\d+$", "", part)
                if part:
                    load_symbols(part, keys)
            continue
        key = re.match(r"(?:(augment|override|replace)\s+)?key\s+<(\w+)>\s*\{(.*)\}", statement, flags=re.S)
        if not key:
            continue
        mode, name, content = key.group(1), key.group(2), key.group(3)
        groups = re.search(r"symbols\[\s*[Gg]roup1\s*\]\s*=\s*\[([^\]]*)\]", content)
        if not groups:
            groups = re.search(r"(?<![\w\]])\[([^\]]*)\]", content)
        if not groups:
            continue
        levels = [entry.strip() for entry in groups.group(1).split(",") if entry.strip()]
        if mode == "replace":
            keys[name] = levels
        else:
            keys[name] = merge_levels(keys.get(name), levels, mode != "augment")
    return keys


def displayed(token):
    if token is None or "text" not in token:
        return token
    text = token["text"]
    if len(text) == 1 and 0x1100 <= ord(text) <= 0x11C2:
        token["display"] = compatibility_jamo(text)
    elif text and all(unicodedata.category(char) in ("Mn", "Me") for char in text):
        token["display"] = "\u25CC" + text
    return token


def compatibility_jamo(text):
    code = ord(text)
    leads = [0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
             0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E]
    if 0x1100 <= code <= 0x1112:
        return chr(leads[code - 0x1100])
    if 0x1161 <= code <= 0x1175:
        return chr(0x314F + code - 0x1161)
    raise SystemExit("generate_layout_data: no compatibility jamo for U+%04X" % code)


def identity_keys():
    us = load_symbols("us(basic)")
    out = {}
    for position, _, xkb in POSITIONS:
        levels = us.get(xkb) or load_symbols("pc(pc105)").get(xkb)
        out[position] = {"base": keysym_token(levels[0])["text"], "shift": keysym_token(levels[1])["text"]}
    return out


# Where the installed xkeyboard-config differs from the pinned revision, the pinned revision's
# levels (layout, xkb key, level index -> keysym). Debian's xkb-data 2.42 moved three Shift+AltGr
# dead keys of the Spanish layout.
PINNED_REVISION_LEVELS = {
    ("es", "AD11", 3): "dead_caron",
    ("es", "AC10", 3): "dead_abovering",
    ("es", "AC11", 3): "dead_doubleacute",
}


def layout_keys(layout_id, symbols, has_altgr, identities):
    keys = load_symbols(symbols)
    # A key the layout leaves alone (the ISO key of ANSI-shaped layouts) is the pc105 geometry's.
    pc105 = load_symbols("pc(pc105)")
    for _, _, xkb in POSITIONS:
        if xkb not in keys and xkb in pc105:
            keys[xkb] = list(pc105[xkb])
    for (pinned_layout, xkb, index), keysym in PINNED_REVISION_LEVELS.items():
        if pinned_layout == layout_id:
            keys[xkb][index] = keysym
    # A layout whose keys mostly carry a third level is a four-level layout throughout.
    four_levels = sum(len(keys.get(xkb) or []) > 2 for _, _, xkb in POSITIONS) > len(POSITIONS) // 2
    out = {}
    for position, _, xkb in POSITIONS:
        levels = keys.get(xkb)
        if levels is None:
            raise SystemExit("generate_layout_data: %s defines no key %s" % (symbols, xkb))
        levels = levels[:4] if has_altgr else levels[:2]
        if len(levels) > 2 or (has_altgr and four_levels):
            levels = levels + ["NoSymbol"] * (4 - len(levels))
        record = {}
        for level, name in zip(LEVELS, levels):
            token = displayed(keysym_token(name))
            if token is not None and "unknown" in token:
                raise SystemExit("generate_layout_data: no character for keysym " + name)
            record[level] = token
        out[position] = record
    return out


def korean_keys(identities):
    text = HANGUL_KEYBOARD.read_text(encoding="utf-8")
    table = {}
    for key, value in re.findall(r'<item key="0x([0-9a-fA-F]+)" value="0x([0-9a-fA-F]+)"', text):
        table[chr(int(key, 16))] = chr(int(value, 16))
    out = {}
    for position, _, _ in POSITIONS:
        record = {}
        for level in ("base", "shift"):
            char = identities[position][level]
            if char in table and 0x1100 <= ord(table[char]) <= 0x11C2:
                record[level] = displayed({"text": table[char]})
            else:
                record[level] = {"text": char}
        out[position] = record
    return out


def read_compose():
    rows = []
    pattern = re.compile(r'^((?:<\w+>\s*)+):\s*"((?:[^"\\]|\\.)*)"')
    for line in COMPOSE.read_text(encoding="utf-8").splitlines():
        match = pattern.match(line)
        if not match:
            continue
        names = re.findall(r"<(\w+)>", match.group(1))
        result = re.sub(r"\\(.)", r"\1", match.group(2))
        rows.append((names, result))
    return rows


def layout_compose(keys, compose_rows):
    """The compose rows a layout can type: each starts with one of its dead keys, every further
    token is one of its dead keys, a character it types at some level, or a space (keypad keysyms
    are not on the board); the first row of a sequence wins."""
    dead = set()
    typed = {" "}
    for record in keys.values():
        for token in record.values():
            if token is None:
                continue
            if "dead" in token:
                dead.add(token["dead"])
            else:
                typed.add(token["text"])
    compose, seen = [], set()
    keycaps = {}
    for names, result in compose_rows:
        if not names[0].startswith("dead_") or names[0][5:] not in dead:
            continue
        tokens = []
        for name in names:
            if name.startswith("KP_"):
                break
            if name.startswith("dead_"):
                if name[5:] not in dead:
                    break
                tokens.append({"dead": name[5:]})
                continue
            token = keysym_token(name)
            if token is None or token.get("text") not in typed:
                break
            tokens.append(token)
        else:
            key = json.dumps(tokens, ensure_ascii=False)
            if key in seen:
                continue
            seen.add(key)
            compose.append({"sequence": tokens, "result": result})
            if len(tokens) == 2 and tokens[0] == tokens[1] and "dead" in tokens[0]:
                keycaps.setdefault(tokens[0]["dead"], result)
    dead_keys = {}
    for name in sorted(dead):
        keycap = keycaps.get(name, FALLBACK_KEYCAPS.get(name))
        if keycap is None:
            raise SystemExit("generate_layout_data: no keycap for dead key " + name)
        dead_keys[name] = {"keycap": keycap}
    return dead_keys, compose


def build():
    global KEYSYMS
    KEYSYMS = read_keysyms()
    identities = identity_keys()
    positions = {
        "generated_by": GENERATOR,
        "source": {"project": "xkeyboard-config", "revision": XKB_REVISION,
                   "identity_symbols": "symbols/us(basic)",
                   "furniture_symbols": ["symbols/pc(pc105)", "symbols/srvr_ctrl(fkey2vt)"]},
        "character_positions": [{"position": p, "row": r, "xkb": x, "identity": identities[p]}
                                for p, r, x in POSITIONS],
        "furniture": [{"key": k, "keysym": s} for k, s in FURNITURE],
    }
    catalogue = {"generated_by": GENERATOR, "layouts": []}
    layouts = {}
    compose_rows = read_compose()
    compose_source = {"project": "libx11", "revision": LIBX11_REVISION, "file": "nls/en_US.UTF-8/Compose.pre"}
    for layout_id, name, locales, has_altgr, profile, composer, symbols in CATALOGUE:
        entry = {"id": layout_id, "name": name, "file": "layouts/%s.json" % layout_id,
                 "locales": locales, "has_altgr": has_altgr}
        if profile:
            entry["typing_profile"] = profile
        if composer:
            entry["composer"] = composer
        catalogue["layouts"].append(entry)
        if composer == "hangul":
            keys = korean_keys(identities)
            source = {"project": "libhangul", "revision": LIBHANGUL_REVISION,
                      "symbols": "data/keyboards/hangul-keyboard-2.xml.template",
                      "punctuation_source": {"project": "xkeyboard-config", "revision": XKB_REVISION,
                                             "symbols": "symbols/us(basic)"},
                      "composer": "hangul"}
        else:
            keys = layout_keys(layout_id, symbols, has_altgr, identities)
            source = {"project": "xkeyboard-config", "revision": XKB_REVISION, "symbols": "symbols/" + symbols}
        dead_keys, compose = layout_compose(keys, compose_rows)
        layouts[layout_id] = {"generated_by": GENERATOR, "id": layout_id, "name": name, "source": source,
                              "compose_source": compose_source, "keys": keys, "dead_keys": dead_keys,
                              "compose": compose}
    return positions, catalogue, layouts


def canonical(document):
    return json.dumps(document, ensure_ascii=False, indent=1, sort_keys=False) + "\n"


def outputs(positions, catalogue, layouts):
    files = {"positions.json": canonical(positions), "catalogue.json": canonical(catalogue)}
    for layout_id in (entry["id"] for entry in catalogue["layouts"]):
        files["layouts/%s.json" % layout_id] = canonical(layouts[layout_id])
    module = ["// Generated by " + GENERATOR + " from public keyboard data; do not edit by hand.",
              ".pragma library", "",
              "var positions = " + json.dumps(positions, ensure_ascii=False, separators=(",", ":")) + ";",
              "var catalogue = " + json.dumps(catalogue, ensure_ascii=False, separators=(",", ":")) + ";",
              "var layouts = " + json.dumps(layouts, ensure_ascii=False, separators=(",", ":")) + ";", ""]
    files["layout_data.js"] = "\n".join(module)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="compare with the committed files")
    parser.add_argument("--output", default=str(pathlib.Path(__file__).resolve().parent.parent / "data"))
    arguments = parser.parse_args()
    files = outputs(*build())
    root = pathlib.Path(arguments.output)
    stale = []
    for name, text in files.items():
        path = root / name
        if arguments.check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(name)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
    if stale:
        print("generate_layout_data: out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

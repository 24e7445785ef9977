#!/usr/bin/env python3
"""Fills assets/images/country/ with the line list's flag images.

The flags are the public-domain famfamfam flag icons (16x11 PNG, Debian
package famfamfam-flag-png). Our country code for the United Kingdom is "uk",
so uk.png is that set's gb.png. default.png, shown for every code without a
flag, is drawn here.

Usage:
  apt-get download famfamfam-flag-png && dpkg-deb -x famfamfam-flag-png_*.deb x
  ui/assets/tools/country_flags.py x/usr/share/flags/countries/16x11
"""

import pathlib
import shutil
import struct
import sys
import zlib

# Codes with a flag image: every code of the country table except ad, cf, cg
# and cs, which show the default image.
FLAG_CODES = """
ae al am ar at au az ba bd be bg bh bo br by ca ch cl cn co cr cu cy cz de dk
do dz ec ee eg es fi fr uk ge gr gt hk hr hu id ie il in iq ir is it jm jo jp
ke kg kh kr kw kz la lb lk lt lu lv ma md me mk mm mn mo mt mx my ng nl no np
nz om pa pe ph pk pl pr pt py qa ro rs ru sa se sg si sk th tn tr tw ua us uy
uz ve vn za
""".split()

# Our code -> the file name in the icon set where they differ.
SOURCE_NAME = {"uk": "gb"}

WIDTH, HEIGHT = 16, 11


def png(width, height, rows):
    """An 8-bit RGB PNG of rows of (r, g, b) pixels."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def default_flag():
    """A neutral grey flag with a darker edge, the size of the real ones."""
    edge, field = (150, 150, 150), (215, 215, 215)
    rows = []
    for y in range(HEIGHT):
        rows.append([edge if x in (0, WIDTH - 1) or y in (0, HEIGHT - 1) else field
                     for x in range(WIDTH)])
    return png(WIDTH, HEIGHT, rows)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = pathlib.Path(sys.argv[1])
    target = pathlib.Path(__file__).resolve().parent.parent / "images" / "country"
    target.mkdir(parents=True, exist_ok=True)
    for code in FLAG_CODES:
        shutil.copyfile(source / f"{SOURCE_NAME.get(code, code)}.png", target / f"{code}.png")
    (target / "default.png").write_bytes(default_flag())
    print(f"{len(FLAG_CODES)} flags and default.png written to {target}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the connect buttons' images (RGBA PNG):
btn_tarnix_idle.png, btn_tarnix_connecting.png and btn_tarnix_connected.png
(256x256): a light disc inside a ring, with a power symbol in the state's
colour above the middle (the page writes the state's word below it); and
tarnix_s.png (144x144, shown at 72x72): the phone home's round quick-connect
button, a blue disc with a white power symbol in the middle.

Usage: ui/assets/tools/connect_buttons.py ui/assets/images
"""

import math
import pathlib
import struct
import sys
import zlib

SIZE = 256
STATES = {
    "idle": (120, 134, 156),
    "connecting": (52, 120, 246),
    "connected": (46, 164, 79),
}


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def coverage(distance):
    """How much of a pixel a shape covers whose edge is `distance` away
    (negative inside), over one pixel of smoothing."""
    return max(0.0, min(1.0, 0.5 - distance))


def over(dst, colour, alpha):
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0, 0, 0, 0)
    mix = [(c * alpha + d * a * (1 - alpha)) / out_a for c, d in zip(colour, (r, g, b))]
    return (*mix, out_a)


def power_symbol(dx, sy, scale):
    """Distance to a power symbol centred at (0, 0): an open arc and a bar
    through its gap."""
    sr = math.hypot(dx, sy)
    angle = math.degrees(math.atan2(dx, -sy))
    arc = abs(sr - 36 * scale) - 6 * scale
    if abs(angle) < 38:
        arc = max(arc, (38 - abs(angle)) * scale)
    bar = max(abs(dx) - 6 * scale, abs(sy + 24 * scale) - 24 * scale)
    return min(arc, bar)


def render(size, paint):
    """The PNG of a size x size picture whose pixel at (dx, dy) from the
    middle is paint(dx, dy), an (r, g, b, alpha) with alpha in 0..1."""
    centre = (size - 1) / 2
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            pixel = paint(x - centre, y - centre)
            row.extend(int(round(v)) for v in pixel[:3])
            row.append(int(round(pixel[3] * 255)))
        rows.append(row)
    return png(size, size, rows)


def draw(colour):
    top, bottom = (255, 255, 255), (236, 240, 245)

    def paint(dx, dy):
        r = math.hypot(dx, dy)
        pixel = (0, 0, 0, 0)
        # A soft halo, the outer ring, then the disc.
        pixel = over(pixel, colour, 0.18 * coverage(r - 126))
        pixel = over(pixel, colour, coverage(abs(r - 112) - 5))
        shade = 0.5 + 0.5 * (dy / 100)
        disc = tuple(t * (1 - shade) + b * shade for t, b in zip(top, bottom))
        pixel = over(pixel, disc, coverage(r - 100))
        # The power symbol, raised.
        return over(pixel, colour, coverage(power_symbol(dx, dy + 18, 1)))

    return render(SIZE, paint)


def draw_quick(size=144):
    scale = size / 144
    light, deep = (88, 150, 255), STATES["connecting"]

    def paint(dx, dy):
        r = math.hypot(dx, dy)
        pixel = (0, 0, 0, 0)
        # A faint shadow under the disc, the disc shaded from the top, then
        # the symbol (its arc sits low in its box: lift it).
        pixel = over(pixel, (0, 0, 0), 0.16 * coverage(math.hypot(dx, dy - 3 * scale) - 70 * scale))
        shade = 0.5 + 0.5 * (dy / (66 * scale))
        disc = tuple(a * (1 - shade) + b * shade for a, b in zip(light, deep))
        pixel = over(pixel, disc, coverage(r - 66 * scale))
        symbol = power_symbol(dx / 0.8, (dy + 7 * scale) / 0.8, scale) * 0.8
        return over(pixel, (255, 255, 255), coverage(symbol))

    return render(size, paint)


def main():
    out = pathlib.Path(sys.argv[1])
    for state, colour in STATES.items():
        (out / f"btn_tarnix_{state}.png").write_bytes(draw(colour))
    (out / "tarnix_s.png").write_bytes(draw_quick())


if __name__ == "__main__":
    main()

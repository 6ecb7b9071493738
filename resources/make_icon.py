#!/usr/bin/env python3
"""Draws Plumora.ico: one 32x32 image with 24-bit colour and a 1-bit mask.

The picture is a luggage tag, slimmed to a narrow waist, with a music note
on it: a tag slimmer for MP3 files. Run it from anywhere; it writes the icon
beside itself.
"""
import os
import struct

SIZE = 32
TAG = (0x2E, 0x86, 0xC1)      # the tag, blue
EDGE = (0x1B, 0x4F, 0x72)     # its outline, dark blue
NOTE = (0xFF, 0xFF, 0xFF)     # the note, white
HOLE = (0xF4, 0xD0, 0x3F)     # the eyelet, yellow


def inside_tag(x, y):
    """The tag: a pointed top, sides drawn in at the middle (the waist)."""
    top, bottom = 2, 30
    if y < top or y > bottom:
        return False
    if y < 9:  # the point, from a width of 4 at the top to the full width
        half = 2 + (y - top) * 10 // 7
    else:
        waist = abs(y - 19)  # 0 at the waist, 10 at the bottom and top
        half = 8 + waist * 4 // 10
    return abs(x - 15.5) <= half


def colour_at(x, y):
    if not inside_tag(x, y):
        return None
    if not (inside_tag(x - 1, y) and inside_tag(x + 1, y) and inside_tag(x, y - 1) and inside_tag(x, y + 1)):
        return EDGE
    if (x - 15.5) ** 2 + (y - 6.5) ** 2 <= 3.3:
        return HOLE
    # An eighth note: an oval head, a stem and a flag.
    if ((x - 13) / 3.2) ** 2 + ((y - 24) / 2.3) ** 2 <= 1:
        return NOTE
    if 15 <= x <= 16 and 12 <= y <= 24:
        return NOTE
    if 17 <= x <= 19 and 12 + (x - 17) <= y <= 14 + (x - 17):
        return NOTE
    return TAG


def icon_bytes():
    pixels = bytearray()
    mask = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up rows
        bits = 0
        for x in range(SIZE):
            colour = colour_at(x, y)
            if colour is None:
                pixels += bytes((0, 0, 0))
                bits |= 1 << (31 - x)  # transparent
            else:
                r, g, b = colour
                pixels += bytes((b, g, r))
        mask += struct.pack(">I", bits)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 24, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Plumora.ico")
    with open(path, "wb") as out:
        out.write(icon_bytes())

#!/usr/bin/env python3
"""Reads the screen of the X server in scripts/check_clean_install.sh, which Xvfb keeps as an
XWD file (-fbdir), with nothing but the standard library: the clean room holds no image tools
of its own, and whatever the check installed there could hide a dependency the package lacks.

  clean_room_screen.py png SCREEN.xwd OUT.png   the screen as a PNG, for people to look at
  clean_room_screen.py drawn SCREEN.xwd         exit 0 when the screen shows more than one colour
  clean_room_screen.py link SCREEN.xwd          "X Y": the middle of the first link of the first
                                                device ("Send Files"), or exit 1
  clean_room_screen.py changed A.xwd B.xwd      exit 0 when a tenth of the screen or more differs
"""

import struct
import sys
import zlib

# The window's accent colour (Material Blue, ApplicationShell.qml): the "Refresh" button and
# the links of every device entry are drawn in it.
ACCENT = (0x21, 0x96, 0xF3)
# How far an anti-aliased pixel of the accent may stray from it and still count as one.
ACCENT_TOLERANCE = 60
# Runs of accent pixels further apart than this belong to different links: the words of one
# link are joined by its underline, the links of an entry stand 16 pixels apart.
LINK_GAP = 8
# Rows of accent pixels further apart than this belong to different lines of the screen.
LINE_GAP = 4
# A dialog over the window changes at least this share of the screen.
CHANGED_SHARE = 0.10

XWD_HEADER_FIELDS = 25
XWD_ZPIXMAP = 2


class Screen:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack(">%dI" % XWD_HEADER_FIELDS, data[: 4 * XWD_HEADER_FIELDS])
        (header_size, _version, pixmap_format, _depth, self.width, self.height, _xoffset,
         byte_order, _unit, _bit_order, _pad, bits_per_pixel, self.stride, _visual,
         red_mask, green_mask, blue_mask, _bits_per_rgb, _entries, colours) = fields[:20]
        if pixmap_format != XWD_ZPIXMAP or bits_per_pixel != 32:
            raise SystemExit("%s: not a 32-bit ZPixmap XWD file" % path)
        self.little_endian = byte_order == 0
        self.masks = (red_mask, green_mask, blue_mask)
        start = header_size + 12 * colours
        self.pixels = data[start : start + self.stride * self.height]

    def row(self, y):
        """The pixels of line y as (r, g, b) tuples."""
        line = self.pixels[y * self.stride : y * self.stride + 4 * self.width]
        words = struct.unpack(("<" if self.little_endian else ">") + "%dI" % self.width, line)
        return [tuple(_channel(word, mask) for mask in self.masks) for word in words]


def _channel(word, mask):
    shift = (mask & -mask).bit_length() - 1
    return ((word & mask) >> shift) * 255 // (mask >> shift)


def _png(screen, out):
    raw = bytearray()
    for y in range(screen.height):
        raw.append(0)
        for pixel in screen.row(y):
            raw.extend(pixel)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", screen.width, screen.height, 8, 2, 0, 0, 0)
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def _drawn(screen):
    first = screen.row(0)[0]
    return any(p != first for y in range(screen.height) for p in screen.row(y))


def _groups(values, gap):
    """Sorted values split wherever two neighbours lie more than `gap` apart."""
    groups = []
    for v in sorted(values):
        if groups and v - groups[-1][-1] <= gap:
            groups[-1].append(v)
        else:
            groups.append([v])
    return groups


def _is_accent(pixel):
    return sum(abs(a - b) for a, b in zip(pixel, ACCENT)) <= ACCENT_TOLERANCE


def _first_entry_link(screen):
    accent = {}
    for y in range(screen.height):
        xs = [x for x, p in enumerate(screen.row(y)) if _is_accent(p)]
        if xs:
            accent[y] = xs
    # The first line in the accent colour is the header's "Refresh"; the next, the links of
    # the first device.
    lines = _groups(accent.keys(), LINE_GAP)
    if len(lines) < 2:
        return None
    rows = lines[1]
    links = _groups({x for y in rows for x in accent[y]}, LINK_GAP)
    first = links[0]
    return (first[0] + first[-1]) // 2, (rows[0] + rows[-1]) // 2


def _changed(a, b):
    if (a.width, a.height) != (b.width, b.height):
        return True
    differing = sum(1 for y in range(a.height)
                    for p, q in zip(a.row(y), b.row(y)) if p != q)
    return differing >= CHANGED_SHARE * a.width * a.height


def main(argv):
    if len(argv) == 4 and argv[1] == "png":
        _png(Screen(argv[2]), argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "drawn":
        return 0 if _drawn(Screen(argv[2])) else 1
    if len(argv) == 3 and argv[1] == "link":
        at = _first_entry_link(Screen(argv[2]))
        if at is None:
            return 1
        print("%d %d" % at)
        return 0
    if len(argv) == 4 and argv[1] == "changed":
        return 0 if _changed(Screen(argv[2]), Screen(argv[3])) else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

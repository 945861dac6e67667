#!/usr/bin/env python3
"""Draws the program icon, three fader strips on a rounded dark panel, and writes it as an ICO
file with 64 x 64 images at 32, 24 and 8 bits per pixel, or as a PNG of any size (the Linux
package's icon theme sizes, made by the build).

    tools/make_icon.py resources/surfmix.ico
    tools/make_icon.py --png 48 surfmix-48.png
"""
import struct
import sys
import zlib

SIZE = 64
RADIUS = 11
SAMPLES = 4  # per axis, for the soft edge of the 32-bit image

PANEL = (0x2B, 0x34, 0x40)
PANEL_EDGE = (0x4A, 0x57, 0x68)
TRACK = (0x10, 0x14, 0x1A)
CAP = (0xD8, 0xDC, 0xE0)
CAP_SHADE = (0x9A, 0xA1, 0xA9)
MARK = (0xF0, 0x8A, 0x24)

# Track centre x and fader cap centre y for each strip.
STRIPS = [(17, 40), (32, 22), (47, 31)]


def panel_coverage(x, y):
    """Share of pixel (x, y) inside the rounded square, 0.0 to 1.0."""
    inside = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            cx = min(max(px, RADIUS), SIZE - RADIUS)
            cy = min(max(py, RADIUS), SIZE - RADIUS)
            if (px - cx) ** 2 + (py - cy) ** 2 <= RADIUS ** 2:
                inside += 1
    return inside / (SAMPLES * SAMPLES)


def colour_at(x, y):
    """Colour of the drawing at pixel (x, y), ignoring the panel's outline."""
    edge = min(x, y, SIZE - 1 - x, SIZE - 1 - y)
    colour = PANEL_EDGE if edge < 2 else PANEL
    for cx, cap_y in STRIPS:
        if cx - 2 <= x <= cx + 1 and 9 <= y <= 54:
            colour = TRACK
        if cx - 7 <= x <= cx + 6 and cap_y - 5 <= y <= cap_y + 4:
            colour = CAP_SHADE if y >= cap_y + 3 or x >= cx + 5 else CAP
            if cap_y - 1 <= y <= cap_y and cx - 5 <= x <= cx + 4:
                colour = MARK
    return colour


def draw():
    """Rows top to bottom of (r, g, b, coverage)."""
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            coverage = panel_coverage(x, y)
            # Where the rounded corner cuts the border, the border colour continues.
            r, g, b = colour_at(x, y) if coverage > 0 else (0, 0, 0)
            if 0 < coverage < 1:
                r, g, b = PANEL_EDGE
            row.append((r, g, b, coverage))
        rows.append(row)
    return rows


def and_mask(rows):
    """1 bit per pixel, set where the pixel is transparent; rows bottom-up, 4-byte aligned."""
    out = bytearray()
    for row in reversed(rows):
        bits = bytearray((SIZE + 31) // 32 * 4)
        for x, (_, _, _, coverage) in enumerate(row):
            if coverage < 0.5:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def bitmap_header(bits, image_bytes, colours=0):
    # Height counts the colour image and the mask.
    return struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, bits, 0, image_bytes, 0, 0,
                       colours, 0)


def image_32(rows):
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, coverage in row:
            pixels += bytes((b, g, r, round(coverage * 255)))
    mask = and_mask(rows)
    return bitmap_header(32, len(pixels) + len(mask)) + pixels + mask


def image_24(rows):
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, coverage in row:
            pixels += bytes((b, g, r) if coverage >= 0.5 else (0, 0, 0))
    mask = and_mask(rows)
    return bitmap_header(24, len(pixels) + len(mask)) + pixels + mask


def image_8(rows):
    palette = [(0, 0, 0)]
    index = {(0, 0, 0): 0}
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, coverage in row:
            colour = (r, g, b) if coverage >= 0.5 else (0, 0, 0)
            if colour not in index:
                index[colour] = len(palette)
                palette.append(colour)
            pixels.append(index[colour])
    if len(palette) > 256:
        raise SystemExit("the drawing has more than 256 colours")
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    table += bytes(4 * (256 - len(palette)))
    mask = and_mask(rows)
    return bitmap_header(8, len(pixels) + len(mask), 256) + table + pixels + mask


def icon(rows):
    images = [(32, image_32(rows)), (24, image_24(rows)), (8, image_8(rows))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for bits, data in images:
        # Width and height of 64 fit in a byte; a colour count of 0 means 256 or more.
        out += struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def inside_panel(px, py):
    cx = min(max(px, RADIUS), SIZE - RADIUS)
    cy = min(max(py, RADIUS), SIZE - RADIUS)
    return (px - cx) ** 2 + (py - cy) ** 2 <= RADIUS ** 2


def png(size):
    """The same drawing at size x size, each pixel averaged over SAMPLES x SAMPLES points of the
    64 x 64 drawing, as an 8-bit RGBA PNG."""
    scale = SIZE / size
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for x in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = (x + (sx + 0.5) / SAMPLES) * scale
                    py = (y + (sy + 0.5) / SAMPLES) * scale
                    if inside_panel(px, py):
                        cr, cg, cb = colour_at(int(px), int(py))
                        r, g, b, hits = r + cr, g + cg, b + cb, hits + 1
            if hits:
                raw += bytes((round(r / hits), round(g / hits), round(b / hits),
                              round(255 * hits / (SAMPLES * SAMPLES))))
            else:
                raw += bytes(4)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        data = png(int(sys.argv[2]))
        output = sys.argv[3]
    elif len(sys.argv) == 2:
        data = icon(draw())
        output = sys.argv[1]
    else:
        raise SystemExit("usage: make_icon.py OUTPUT.ico | make_icon.py --png SIZE OUTPUT.png")
    with open(output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()

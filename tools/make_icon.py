#!/usr/bin/env python3
"""Draws the program icon, three fader strips on a rounded dark panel, and writes it as an ICO
file with 64 x 64 images at 32, 24 and 8 bits per pixel.

    tools/make_icon.py resources/surfmix.ico
"""
import struct
import sys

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


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon(draw()))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Renders the operator's part of README.md as the guide that ships with the program: one HTML
file with its pictures inside (so it can be copied or opened from anywhere), an id on every
heading for the main window's buttons (#licence, #time-code) and the licence text where the
README has the comment <!-- LICENSE -->. What follows a line LEAVE_OUT, up to a line RESUME or
the end, stays out: the developer section and the pointers to it speak of files the packages do
not ship.

    tools/render_guide.py CMARK_GFM README.md LICENSE OUTPUT.html
"""
import base64
import html
import os
import re
import subprocess
import sys

LEAVE_OUT = "<!-- Not in the shipped guide: -->"
RESUME = "<!-- Back in the shipped guide. -->"

TYPES = {".png": "image/png", ".svg": "image/svg+xml", ".jpg": "image/jpeg"}

STYLE = """
body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em;
       line-height: 1.45; color: #1d232a; }
h1, h2, h3 { line-height: 1.2; }
h2 { border-bottom: 1px solid #d0d5da; padding-bottom: 0.2em; margin-top: 1.8em; }
code, pre { font-family: monospace; background: #f2f4f6; }
code { padding: 0 0.2em; }
pre { padding: 0.6em; overflow-x: auto; white-space: pre-wrap; }
table { border-collapse: collapse; }
th, td { border: 1px solid #c6ccd2; padding: 0.25em 0.6em; vertical-align: top; text-align: left; }
img { max-width: 100%; }
"""


def slug(text):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"<[^>]+>", "", html.unescape(text)).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def add_ids(body):
    seen = {}

    def heading(m):
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        anchor = base if n == 0 else f"{base}-{n}"
        return f'<h{m.group(1)} id="{anchor}">{m.group(2)}</h{m.group(1)}>'

    return re.sub(r"<h([1-6])>(.*?)</h\1>", heading, body)


def inline_images(body, folder):
    def image(m):
        src = html.unescape(m.group(1))
        if re.match(r"^[a-z]+:", src):
            return m.group(0)
        path = os.path.join(folder, src)
        kind = TYPES.get(os.path.splitext(src)[1].lower())
        if kind is None or not os.path.isfile(path):
            raise SystemExit(f"render_guide: picture {src} not found or of an unknown kind")
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        return f'src="data:{kind};base64,{data}"'

    return re.sub(r'<img src="([^"]*)"', lambda m: "<img " + image(m), body)


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    cmark, readme, licence, output = sys.argv[1:]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if LEAVE_OUT not in lines:
        raise SystemExit(f"render_guide: {readme} has no line {LEAVE_OUT} before its developer part")
    kept, shipped = [], True
    for line in lines:
        if line.strip() in (LEAVE_OUT, RESUME):
            shipped = line.strip() == RESUME
        elif shipped:
            kept.append(line)
    guide = "\n".join(kept)
    body = subprocess.run([cmark, "--unsafe", "-e", "table", "-e", "autolink", "--to", "html"],
                          input=guide, check=True, capture_output=True, text=True).stdout
    with open(licence, encoding="utf-8") as f:
        licence_text = f.read()
    marker = "<!-- LICENSE -->"
    if marker not in body:
        raise SystemExit(f"render_guide: {readme} has no {marker} for the licence text")
    body = body.replace(marker, "<pre>" + html.escape(licence_text) + "</pre>")
    body = inline_images(add_ids(body), os.path.dirname(os.path.abspath(readme)))
    page = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Surfmix</title>\n<style>" + STYLE + "</style>\n</head>\n<body>\n" + body +
            "</body>\n</html>\n")
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()

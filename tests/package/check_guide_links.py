#!/usr/bin/env python3
"""Checks the guide as a package ships it: every relative link and picture must lead to a file
of the unpacked package (and an anchor there, when it names one), every in-page anchor to a
heading of the guide. Links with a scheme (https:, mailto:) and inline pictures (data:) leave the
package's files alone and are not followed.

    check_guide_links.py GUIDE.html PACKAGE_ROOT
"""
import html.parser
import os
import sys
import urllib.parse


class Refs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids = set()
        self.refs = []  # (what, value)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self.ids.add(a["id"])
        if tag == "a" and a.get("name"):
            self.ids.add(a["name"])
        for key in ("href", "src"):
            if a.get(key) is not None:
                self.refs.append((f"<{tag} {key}>", a[key]))


def ids_of(path):
    parser = Refs()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return parser.ids


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    guide, root = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    parser = Refs()
    with open(guide, encoding="utf-8") as f:
        parser.feed(f.read())
    problems = []
    followed = 0
    for what, ref in parser.refs:
        parts = urllib.parse.urlsplit(ref)
        if parts.scheme:
            if parts.scheme == "file":
                problems.append(f"{what} {ref}: a file on the machine that made the guide")
            continue
        followed += 1
        if not parts.path:
            target = guide
        else:
            target = os.path.realpath(
                os.path.join(os.path.dirname(guide), urllib.parse.unquote(parts.path)))
        if os.path.commonpath([root, target]) != root:
            problems.append(f"{what} {ref}: outside the package")
            continue
        if not os.path.isfile(target):
            problems.append(f"{what} {ref}: no such file in the package")
            continue
        if parts.fragment and target.endswith((".html", ".htm")):
            anchors = parser.ids if target == guide else ids_of(target)
            if urllib.parse.unquote(parts.fragment) not in anchors:
                problems.append(f"{what} {ref}: no anchor of that name")
    for p in problems:
        print("FAIL:", p)
    print(f"{os.path.basename(guide)}: {followed} relative links and pictures followed, "
          f"{len(problems)} broken")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

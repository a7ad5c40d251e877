#!/usr/bin/env python3
"""Lists the board's functions declared in more than one place.

A function should be declared once, in the header that its defining file
includes, so that a changed signature fails to compile everywhere at once.
This lists, for the production folders:
  - functions declared (prototypes) in two or more headers;
  - prototypes written in a .cpp file for a function defined in another
    file (a hand-written declaration no header checks).
It needs Universal Ctags. Usage: scripts/dup_decls.py [folder ...]
(default: the production folders below the repository root).
"""
import collections
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["core", "link", "VAPI", "voicemail", "web", "maint", "hosted"]


def tags(paths, kinds):
    out = subprocess.run(
        ["ctags", "-R", "--output-format=json", "--languages=C++", "--langmap=C++:+.h",
         "--kinds-C++=" + kinds, "--fields=+nKSZ", "--extras=-q", "-f", "-"] + paths,
        cwd=ROOT, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        t = json.loads(line)
        if t.get("_type") == "tag":
            yield t


def main(argv):
    folders = argv or FOLDERS
    protos = collections.defaultdict(list)  # name -> [(file, line, signature)]
    defined = collections.defaultdict(set)  # name -> files defining it
    for t in tags(folders, "pf"):
        # Members, and functions inside a class or an unnamed namespace, are
        # not the board's global functions.
        scope = t.get("scope", "")
        if t.get("scopeKind") in ("class", "struct", "union") or "__anon" in scope:
            continue
        # A static_assert reads to ctags as a prototype; a static function
        # belongs to its file.
        if "static_assert" in t.get("pattern", ""):
            continue
        if t["kind"] == "function" and t.get("file"):
            continue
        if t["kind"] == "prototype" and t.get("pattern", "").startswith("/^static "):
            continue
        name = (scope + "::" if scope else "") + t["name"]
        if t["kind"] == "prototype":
            protos[name].append((t["path"], t["line"], t.get("signature", "")))
        else:
            defined[name].add(t["path"])
    rows = []
    for name, places in sorted(protos.items()):
        headers = sorted({p for p, _, _ in places if p.endswith(".h")})
        hand = sorted({p for p, _, _ in places
                       if p.endswith(".cpp") and defined[name] and p not in defined[name]})
        if len(headers) > 1 or hand:
            rows.append((name, headers, hand, sorted(defined[name])))
    for name, headers, hand, where in rows:
        print(name)
        for h in headers:
            print("    header   " + h)
        for c in hand:
            print("    by hand  " + c)
        print("    defined  " + (", ".join(where) if where else "(nowhere here)"))
    print("%d functions declared more than once" % len(rows), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

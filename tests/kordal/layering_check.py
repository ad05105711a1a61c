#!/usr/bin/env python3
"""Checks that every #include inside kordal/ points down the layers of the library.

The layers, bottom up, and which lower layers each may use (a folder may always include its own
headers and the public headers under kordal/include/kordal/). A file that includes a header of a
folder it may not use is reported with its line, and the check fails.
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": set(),
    "ids": {"base"},
    "objects": {"ids", "base"},
    "convert": {"objects", "ids", "base"},
    "collections": {"convert", "objects", "ids", "base"},
    "dispatch": {"convert", "objects", "ids", "base"},
    "server": {"dispatch", "convert", "objects", "ids", "base"},
    "storage": {"server", "dispatch", "collections", "convert", "objects", "ids", "base"},
    "entry": {"storage", "server", "dispatch", "collections", "convert", "objects", "ids", "base"},
    "include": {"storage", "server", "dispatch", "collections", "convert", "objects", "ids", "base"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]kordal/([a-z_]+)/')


def main(root: pathlib.Path) -> int:
    kordal = root / "kordal"
    faults = []
    for path in sorted(kordal.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".c", ".inc"}:
            continue
        folder = path.relative_to(kordal).parts[0]
        if folder not in ALLOWED:
            faults.append(f"{path}: folder '{folder}' is not one of the library's layers")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if folder == "include" and target == "kordal":
                continue
            if target != folder and target not in ALLOWED[folder] and target != "kordal":
                faults.append(f"{path}:{number}: '{folder}' may not include from '{target}': {line.strip()}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))

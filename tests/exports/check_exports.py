#!/usr/bin/env python3
"""Compares the dynamic symbols a shared library defines with the list kept in the repository.

    check_exports.py LIBRARY LIST           exit 1 and print the difference when they differ
    check_exports.py --write LIBRARY LIST   rewrite LIST from LIBRARY (after a deliberate change)

Names are demangled (nm -D --defined-only -C), one per line, sorted; lines of LIST that start with
"#" are comments. Symbols that a sanitizer build adds (ODR indicators and the like) are left out,
so that one list serves the plain and the sanitized build. The compiler's companions of an exported
class (its vtable and type information) are emitted or not depending on inlining, so they count as
neither unlisted nor missing.
"""
import subprocess
import sys

IGNORED_PREFIXES = ("__odr_asan", "__asan", "__ubsan", "__sanitizer", "__sancov", "__tsan")
IGNORED_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start"}
CLASS_COMPANIONS = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ")


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        name = parts[2].strip()
        if name in IGNORED_NAMES or name.startswith(IGNORED_PREFIXES):
            continue
        names.add(name)
    return names


def listed(path):
    try:
        with open(path, encoding="utf-8") as f:
            return {l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")}
    except FileNotFoundError:
        return set()


def main(argv):
    write = argv[1:2] == ["--write"]
    args = argv[2:] if write else argv[1:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    library, path = args
    have = exported(library)
    if write:
        with open(path, encoding="utf-8") as f:
            header = [l for l in f if l.startswith("#")]
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(header)
            f.writelines(name + "\n" for name in sorted(have))
        return 0
    want = listed(path)
    extra = sorted(n for n in have - want if not n.startswith(CLASS_COMPANIONS))
    missing = sorted(n for n in want - have if not n.startswith(CLASS_COMPANIONS))
    for name in extra:
        print("exported but not listed: " + name)
    for name in missing:
        print("listed but not exported: " + name)
    if extra or missing:
        print(f"{library}: {len(extra)} unlisted, {len(missing)} missing; if the change is meant, run "
              f"{argv[0]} --write {library} {path}")
        return 1
    print(f"{library}: {len(have)} exports, as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

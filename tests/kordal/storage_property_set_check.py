#!/usr/bin/env python3
"""Reads a property set out of a compound file with olefile and compares it with what was meant.

Usage: storage_property_set_check.py IMAGE EXPECTED_JSON

IMAGE is a compound file. olefile opens it and finds the property set: the one storage or
stream directly under the root whose name begins with character 5 (for a storage, its CONTENTS
stream holds the set). The set's section is decoded here from the published property set
format: the dictionary of names (property 0), the code page (property 1) and the typed values.

EXPECTED_JSON maps each property name to [vt, value]; a vector of VARIANTs is
[0x100C, [[vt, value], ...]], a VT_FILETIME value is its 64-bit number, a VT_STORAGE value is
null (only the type is checked, and that the sub-storage it names exists). Floats compare to
1e-9. Names compare exactly, and the set must hold no other named property.

Beside the section, olefile's own reading of the values it understands (VT_I4, VT_BOOL and ASCII
VT_BSTR) must agree with this decoder. Exit status 0 when everything matches; otherwise the
differences are printed and the status is 1.
"""
import json
import struct
import sys

import olefile

VT_I2, VT_I4, VT_R4, VT_R8, VT_DATE, VT_BSTR, VT_BOOL = 2, 3, 4, 5, 7, 8, 11
VT_VARIANT, VT_I1, VT_UI1, VT_UI2, VT_UI4 = 12, 16, 17, 18, 19
VT_LPSTR, VT_LPWSTR, VT_FILETIME, VT_STREAM, VT_STORAGE = 30, 31, 64, 66, 67
VT_VECTOR = 0x1000

SCALARS = {
    VT_I2: ("<h", 2), VT_I4: ("<i", 4), VT_R4: ("<f", 4), VT_R8: ("<d", 8), VT_DATE: ("<d", 8),
    VT_BOOL: ("<h", 2), VT_I1: ("<b", 1), VT_UI1: ("<B", 1), VT_UI2: ("<H", 2), VT_UI4: ("<I", 4),
    VT_FILETIME: ("<Q", 8),
}


def pad4(n):
    return (n + 3) & ~3


class Section:
    def __init__(self, data, codepage_hint=None):
        self.data = data
        self.codepage = 1252

    def text(self, offset):
        """A code-page string (length in bytes, NUL included); returns (text, bytes used)."""
        (size,) = struct.unpack_from("<I", self.data, offset)
        raw = self.data[offset + 4:offset + 4 + size]
        if len(raw) != size:
            raise ValueError("string runs past the section")
        if self.codepage == 1200:
            value = raw.decode("utf-16-le")
        else:
            value = raw.decode("cp1252")
        return value.rstrip("\x00"), 4 + pad4(size)

    def scalar(self, vt, offset):
        fmt, size = SCALARS[vt]
        (value,) = struct.unpack_from(fmt, self.data, offset)
        if vt == VT_BOOL:
            value = value != 0
        return value, size

    def typed(self, offset):
        """A typed value at offset; returns ([vt, value], bytes used)."""
        (vt,) = struct.unpack_from("<H", self.data, offset)
        value, used = self.body(vt, offset + 4)
        return [vt, value], 4 + pad4(used)

    def body(self, vt, offset):
        if vt & VT_VECTOR:
            element = vt & ~VT_VECTOR
            (count,) = struct.unpack_from("<I", self.data, offset)
            used = 4
            items = []
            for _ in range(count):
                if element == VT_VARIANT:
                    item, n = self.typed(offset + used)
                elif element in (VT_BSTR, VT_LPSTR):
                    item, n = self.text(offset + used)
                else:
                    item, n = self.scalar(element, offset + used)
                items.append(item)
                used += n
            return items, used
        if vt in (VT_BSTR, VT_LPSTR, VT_STREAM, VT_STORAGE):
            return self.text(offset)
        if vt == VT_LPWSTR:
            (chars,) = struct.unpack_from("<I", self.data, offset)
            raw = self.data[offset + 4:offset + 4 + 2 * chars]
            return raw.decode("utf-16-le").rstrip("\x00"), 4 + 2 * chars
        return self.scalar(vt, offset)


def read_set(data):
    """The property set stream: {name: [vt, value]} and {propid: name}."""
    byte_order, _version = struct.unpack_from("<HH", data, 0)
    if byte_order != 0xFFFE:
        raise ValueError("byte order mark 0x%04X" % byte_order)
    (sections,) = struct.unpack_from("<I", data, 24)
    if sections < 1:
        raise ValueError("no section")
    (start,) = struct.unpack_from("<I", data, 28 + 16)
    size, count = struct.unpack_from("<II", data, start)
    section = Section(data[start:start + size])
    offsets = {}
    for i in range(count):
        pid, off = struct.unpack_from("<II", section.data, 8 + 8 * i)
        offsets[pid] = off
    if 1 in offsets:
        vt, cp = struct.unpack_from("<Hxxh", section.data, offsets[1])
        section.codepage = cp & 0xFFFF
    names = {}
    if 0 in offsets:
        off = offsets[0]
        (entries,) = struct.unpack_from("<I", section.data, off)
        off += 4
        for _ in range(entries):
            pid, length = struct.unpack_from("<II", section.data, off)
            off += 8
            if section.codepage == 1200:
                raw = section.data[off:off + 2 * length]
                off += pad4(2 * length)
                names[pid] = raw.decode("utf-16-le").rstrip("\x00")
            else:
                raw = section.data[off:off + length]
                off += length
                names[pid] = raw.decode("cp1252").rstrip("\x00")
    values = {}
    for pid, name in names.items():
        if pid not in offsets:
            raise ValueError("name %r without a value" % name)
        values[name], _ = section.typed(offsets[pid])
    return values, names


def same(expected, actual, path, faults):
    if isinstance(expected, list) and len(expected) == 2 and isinstance(expected[0], int):
        if not (isinstance(actual, list) and len(actual) == 2):
            faults.append("%s: expected %r, read %r" % (path, expected, actual))
            return
        if expected[0] != actual[0]:
            faults.append("%s: type 0x%X expected, 0x%X read" % (path, expected[0], actual[0]))
            return
        if expected[0] == VT_STORAGE:
            return
        if expected[0] == VT_VECTOR | VT_VARIANT:
            if len(expected[1]) != len(actual[1]):
                faults.append("%s: %d elements expected, %d read" % (path, len(expected[1]), len(actual[1])))
                return
            for i, (e, a) in enumerate(zip(expected[1], actual[1])):
                same(e, a, "%s[%d]" % (path, i), faults)
            return
        same(expected[1], actual[1], path, faults)
        return
    if isinstance(expected, float) or isinstance(actual, float):
        if abs(float(expected) - float(actual)) > 1e-9:
            faults.append("%s: %r expected, %r read" % (path, expected, actual))
    elif expected != actual:
        faults.append("%s: %r expected, %r read" % (path, expected, actual))


def main(image, expected_path):
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    ole = olefile.OleFileIO(image)
    faults = []
    entries = ole.listdir(streams=True, storages=True)
    sets = [e for e in entries if len(e) >= 1 and e[0].startswith("\x05")]
    tops = sorted({e[0] for e in sets})
    if len(tops) != 1:
        print("expected one property set under the root, found %r" % tops)
        return 1
    top = tops[0]
    path = [top, "CONTENTS"] if ole.get_type(top) == olefile.STGTY_STORAGE else [top]
    data = ole.openstream(path).read()
    values, names = read_set(data)

    for name, want in expected.items():
        if name not in values:
            faults.append("%r: not in the set (names: %r)" % (name, sorted(values)))
            continue
        same(want, values[name], repr(name), faults)
        if want[0] == VT_STORAGE:
            # The sub-storage the value names sits beside CONTENTS.
            sub = values[name][1]
            if ole.get_type([top, sub]) != olefile.STGTY_STORAGE:
                faults.append("%r: no sub-storage %r" % (name, sub))
    for name in values:
        if name not in expected:
            faults.append("%r: in the set but not expected" % name)

    # olefile's own decoding of the simple types.
    by_id = ole.getproperties(path)
    for pid, name in names.items():
        vt, value = values[name]
        if pid not in by_id:
            faults.append("olefile: property %d (%r) missing" % (pid, name))
            continue
        theirs = by_id[pid]
        if vt == VT_I4 and theirs & 0xFFFFFFFF != value & 0xFFFFFFFF:  # olefile reads it unsigned
            faults.append("olefile: %r is %r, decoder read %r" % (name, theirs, value))
        if vt == VT_BOOL and theirs != value:
            faults.append("olefile: %r is %r, decoder read %r" % (name, theirs, value))
        if vt == VT_BSTR and value.isascii() and theirs != value.encode("ascii"):
            faults.append("olefile: %r is %r, decoder read %r" % (name, theirs, value))

    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

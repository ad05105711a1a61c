"""Independent reader of a saved property collection: prints what Debian's olefile finds in the
compound file, one line per item, nested collections indented under their property:

    flags <byte>                       the one byte of the stream "DirtyFlagsStored"
    fmtid <{...}>                      the format identifier of the property set
    <name> <vt> <value>                each named property (names from the set's dictionary)
    <name> storage                     a nested collection, followed by its own lines

Values are olefile's (getproperties): i:<int>, s:<text>, b:<bool>, n (a FILETIME of 0, the nil
marker); f:<float> for VT_R8 and VT_DATE, which this olefile does not decode, is read here. The
dictionary and the VT_STORAGE property's indirect name are read from the bytes olefile hands out,
following the published property set format. Names are sorted.
    property_olefile.py FILE"""
import struct
import sys
import uuid

import olefile

VT_STORAGE = 0x43
VT_NAMES = {0x02: "VT_I2", 0x03: "VT_I4", 0x05: "VT_R8", 0x07: "VT_DATE", 0x08: "VT_BSTR", 0x0B: "VT_BOOL",
            0x40: "VT_FILETIME", 0x43: "VT_STORAGE", 0x100C: "VT_VECTOR|VT_VARIANT"}


def esc(s):
    return "".join(c if 32 <= ord(c) < 127 else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in s)


def text(raw, codepage):
    if codepage == 1200:
        return raw.decode("utf-16-le").rstrip("\0")
    return raw.decode("cp1252", errors="replace").rstrip("\0")


def section_of(contents):
    """(fmtid, {id: (type, offset of the value)}, section bytes, codepage)"""
    byte_order, = struct.unpack_from("<H", contents, 0)
    assert byte_order == 0xFFFE, "byte order mark"
    count, = struct.unpack_from("<I", contents, 24)
    assert count >= 1, "no section"
    fmtid = uuid.UUID(bytes_le=contents[28:44])
    offset, = struct.unpack_from("<I", contents, 44)
    size, nprops = struct.unpack_from("<II", contents, offset)
    section = contents[offset:offset + size]
    props = {}
    for i in range(nprops):
        pid, at = struct.unpack_from("<II", section, 8 + 8 * i)
        vt = struct.unpack_from("<H", section, at)[0] if pid != 0 else None
        props[pid] = (vt, at)
    codepage = struct.unpack_from("<h", section, props[1][1] + 4)[0] & 0xFFFF
    return fmtid, props, section, codepage


def dictionary(section, at, codepage):
    names = {}
    n, = struct.unpack_from("<I", section, at)
    at += 4
    for _ in range(n):
        pid, length = struct.unpack_from("<II", section, at)
        at += 8
        width = 2 if codepage == 1200 else 1
        names[pid] = text(section[at:at + length * width], codepage)
        at += length * width
        if codepage == 1200:
            at += (4 - at % 4) % 4
    return names


def value(v):
    if isinstance(v, bool):
        return "b:%s" % v
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "f:%r" % v
    if isinstance(v, bytes):
        return "s:" + esc(v.decode("cp1252"))
    if isinstance(v, str):
        return "s:" + esc(v)
    return "r:" + esc(repr(v))


def walk(ole, path, indent, out):
    flags = ole.openstream(path + ["DirtyFlagsStored"]).read()
    out.append("%sflags %s" % (indent, flags.hex()))
    sets = [e for e in ole.listdir(streams=False, storages=True)
            if len(e) == len(path) + 1 and e[:len(path)] == path and e[-1].startswith("\x05")]
    assert len(sets) == 1, "one property set storage under %r: %r" % (path, sets)
    setpath = sets[0]
    contents = ole.openstream(setpath + ["CONTENTS"]).read()
    fmtid, props, section, codepage = section_of(contents)
    out.append("%sfmtid {%s}" % (indent, str(fmtid).upper()))
    names = dictionary(section, props[0][1], codepage) if 0 in props else {}
    values = ole.getproperties(setpath + ["CONTENTS"], convert_time=False)
    for pid, name in sorted(names.items(), key=lambda item: item[1]):
        vt, at = props[pid]
        if vt == VT_STORAGE:
            size, = struct.unpack_from("<I", section, at + 4)  # in bytes, the terminating NUL included
            storage = text(section[at + 8:at + 8 + size], codepage)
            out.append("%s%s storage" % (indent, esc(name)))
            walk(ole, setpath + [storage], indent + "  ", out)
        elif vt == 0x40:
            out.append("%s%s VT_FILETIME %s" % (indent, esc(name), "n" if values.get(pid) == 0 else value(values.get(pid))))
        else:
            v = values.get(pid)
            if v is None and vt in (0x05, 0x07):  # doubles, which olefile leaves out
                v, = struct.unpack_from("<d", section, at + 4)
            out.append("%s%s %s %s" % (indent, esc(name), VT_NAMES.get(vt, hex(vt)), value(v)))


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    out = []
    walk(ole, [], "", out)
    ole.close()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

"""Writes the small compound files under this folder the way other programs lay them out,
straight from the Compound File Binary and OLE property set documents, without our library:
a version 4 file with 4096-byte sectors, a version 3 file whose directory is a plain list
(valid order, not balanced), whose stream chains interleave and whose stream sizes carry
garbage in their high 32 bits (which version 3 readers ignore), and a file with ANSI
property sets (code page 1252, a dictionary, the two-section DocumentSummaryInformation
stream). Run with python3; the outputs are kept in the repository."""
import struct

FREE, END, FATSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF


class Node:
    def __init__(self, name, data=None, children=None, clsid=b"\0" * 16):
        self.name, self.data, self.children, self.clsid = name, data, children, clsid
        self.id = None


def build(root_children, version=3, interleave=False, garbage_high_size=False):
    ss = 512 if version == 3 else 4096
    eps = ss // 4
    # Directory order: root first, then depth first.
    nodes = [Node("Root Entry", children=root_children)]
    def walk(n):
        for c in n.children or []:
            c.id = len(nodes)
            nodes.append(c)
            walk(c)
    nodes[0].id = 0
    walk(nodes[0])
    streams = [n for n in nodes if n.data is not None]
    mini = [n for n in streams if len(n.data) < 4096]
    big = [n for n in streams if len(n.data) >= 4096]
    # Mini stream: 64-byte sectors, one chain per small stream.
    ministream, minifat = b"", []
    for n in mini:
        count = (len(n.data) + 63) // 64
        n.start = len(minifat) if count else END
        for i in range(count):
            minifat.append(len(minifat) + 1 if i < count - 1 else END)
        ministream += n.data + b"\0" * (count * 64 - len(n.data))
    sectors = []  # contents of sectors in file order (FAT sectors placed first afterwards)
    fat = {}
    def chain(blocks):
        ids = []
        for b in blocks:
            ids.append(len(sectors))
            sectors.append(b)
        for a, b in zip(ids, ids[1:] + [None]):
            fat[a] = b if b is not None else END
        return ids[0] if ids else END
    def blocks(data):
        return [data[i:i + ss].ljust(ss, b"\0") for i in range(0, len(data), ss)]
    # Reserve FAT sector slots later: compute everything with an offset.
    per_dir = ss // 128
    dir_bytes = bytearray()
    # Big streams, optionally interleaved two by two.
    if interleave and len(big) >= 2:
        a, b = blocks(big[0].data), blocks(big[1].data)
        ida, idb = [], []
        for i in range(max(len(a), len(b))):
            if i < len(a):
                ida.append(len(sectors)); sectors.append(a[i])
            if i < len(b):
                idb.append(len(sectors)); sectors.append(b[i])
        for ids, n in ((ida, big[0]), (idb, big[1])):
            for x, y in zip(ids, ids[1:] + [None]):
                fat[x] = y if y is not None else END
            n.start = ids[0]
        rest = big[2:]
    else:
        rest = big
    for n in rest:
        n.start = chain(blocks(n.data))
    mini_start = chain(blocks(ministream)) if ministream else END
    minifat_bytes = b"".join(struct.pack("<I", x) for x in minifat)
    minifat_bytes += b"\xff" * ((-len(minifat_bytes)) % ss)
    minifat_start = chain(blocks(minifat_bytes)) if minifat else END
    # Directory: siblings as a list to the right, every entry black.
    entries = []
    for n in nodes:
        kids = n.children or []
        child = kids[0].id if kids else NOSTREAM
        entries.append((n, child))
    right = {}
    for n in nodes:
        kids = sorted(n.children or [], key=lambda c: (len(c.name), c.name.upper()))
        for a, b in zip(kids, kids[1:] + [None]):
            right[a.id] = b.id if b else NOSTREAM
        if kids:
            n.first = kids[0].id
    for n in nodes:
        name = n.name.encode("utf-16-le")
        typ = 5 if n.id == 0 else (2 if n.data is not None else 1)
        child = getattr(n, "first", NOSTREAM) if n.data is None else NOSTREAM
        if n.id == 0:
            start, size = mini_start, len(ministream)
        elif n.data is not None:
            start, size = n.start, len(n.data)
            if garbage_high_size and version == 3:
                size |= 0xABCD << 32
        else:
            start, size = 0, 0
        e = name.ljust(64, b"\0") + struct.pack("<HBBIII", len(name) + 2, typ, 1, NOSTREAM,
                                               right.get(n.id, NOSTREAM), child)
        e += n.clsid + struct.pack("<IQQIQ", 0, 0, 0, start, size)
        dir_bytes += e
    while len(dir_bytes) % ss:
        dir_bytes += b"\0" * 64 + struct.pack("<HBBIII", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 48
    dir_start = chain(blocks(bytes(dir_bytes)))
    ndir = len(dir_bytes) // ss
    # FAT sectors go at the end; they describe themselves.
    nfat = 1
    while (len(sectors) + nfat) > nfat * eps:
        nfat += 1
    fat_ids = list(range(len(sectors), len(sectors) + nfat))
    for f in fat_ids:
        fat[f] = FATSECT
    table = [fat.get(i, FREE) for i in range(nfat * eps)]
    fat_bytes = b"".join(struct.pack("<I", x) for x in table)
    for i in range(nfat):
        sectors.append(fat_bytes[i * ss:(i + 1) * ss])
    header = bytearray(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16)
    header += struct.pack("<HHHHH", 0x3E, version, 0xFFFE, 9 if version == 3 else 12, 6) + b"\0" * 6
    header += struct.pack("<IIIIIIIII", ndir if version == 4 else 0, nfat, dir_start, 0, 4096, minifat_start,
                          len(minifat_bytes) // ss, END, 0)
    difat = fat_ids + [FREE] * (109 - len(fat_ids))
    header += b"".join(struct.pack("<I", x) for x in difat)
    header = bytes(header).ljust(ss, b"\0")
    image = header + b"".join(sectors)
    return image


def prop_section(props, codepage, dictionary=None):
    """props: list of (id, vt, raw value bytes)."""
    items = []
    if dictionary is not None:
        d = struct.pack("<I", len(dictionary))
        for pid, name in dictionary:
            raw = name.encode("cp%d" % codepage) + b"\0"
            d += struct.pack("<II", pid, len(raw)) + raw
        d += b"\0" * ((-len(d)) % 4)
        items.append((0, d))
    items.append((1, struct.pack("<HHh", 2, 0, codepage - 65536 if codepage > 32767 else codepage) + b"\0\0"))
    for pid, vt, raw in props:
        v = struct.pack("<HH", vt, 0) + raw
        v += b"\0" * ((-len(v)) % 4)
        items.append((pid, v))
    off = 8 + 8 * len(items)
    table, body = b"", b""
    for pid, v in items:
        table += struct.pack("<II", pid, off + len(body))
        body += v
    return struct.pack("<II", off + len(body), len(items)) + table + body


def lpstr(s, cp=1252):
    raw = s.encode("cp%d" % cp) + b"\0"
    return struct.pack("<I", len(raw)) + raw


def guid(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


def prop_stream(sections):
    head = struct.pack("<HHI", 0xFFFE, 0, 0x00020005) + b"\0" * 16 + struct.pack("<I", len(sections))
    off = len(head) + 20 * len(sections)
    table, body = b"", b""
    for fmtid, sec in sections:
        table += guid(fmtid) + struct.pack("<I", off + len(body))
        body += sec
    return head + table + body


def pattern(n, seed):
    x, out = seed * 2654435761 + 1, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def main():
    v4 = build([Node("Data", pattern(10000, 1)), Node("Tiny", pattern(20, 2)),
                Node("Folder", children=[Node("Note", b"written elsewhere")],
                     clsid=guid("00020906-0000-0000-C000-000000000046"))], version=4)
    open("v4_4096.cfb", "wb").write(v4)
    lst = build([Node(n, pattern(5000 + 700 * i, 10 + i)) for i, n in enumerate(["A", "B", "C"])] +
                [Node("Docs", children=[Node("x%d" % i, pattern(30 * i, i)) for i in range(6)])],
                interleave=True, garbage_high_size=True)
    open("v3_list_tree.cfb", "wb").write(lst)
    filetime = struct.pack("<Q", 132224877637394688)
    summary = prop_section([(2, 30, lpstr("Caf\u00e9 menu")), (4, 30, lpstr("Someone")),
                            (12, 64, filetime), (14, 3, struct.pack("<i", 7))], 1252)
    docsum = prop_section([(2, 30, lpstr("Kitchen"))], 1252)
    user = prop_section([(2, 30, lpstr("ACME")), (3, 3, struct.pack("<i", -5)), (4, 11, struct.pack("<H", 1)),
                         (5, 5, struct.pack("<d", 2.5))], 1252,
                        dictionary=[(2, "Client"), (3, "Gr\u00f6\u00dfe"), (4, "Done"), (5, "Ratio")])
    props = build([Node("\x05SummaryInformation", prop_stream([("F29F85E0-4FF9-1068-AB91-08002B27B3D9", summary)])),
                   Node("\x05DocumentSummaryInformation",
                        prop_stream([("D5CDD502-2E9C-101B-9397-08002B2CF9AE", docsum),
                                     ("D5CDD505-2E9C-101B-9397-08002B2CF9AE", user)]))])
    open("ansi_property_sets.cfb", "wb").write(props)


if __name__ == "__main__":
    main()

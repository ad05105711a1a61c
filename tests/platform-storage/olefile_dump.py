"""Independent reader for the storage tests. Prints, one item a line, what Debian's olefile
sees in a compound file:
    E <storage|stream> <size> <adler32> <path>      every element (size and checksum 0 for storages)
    C <path> <clsid>                                 the class id of every storage with one
    P <stream path> <property id> <value>            properties of the streams named after the file
Paths join names with "/", and characters outside printable ASCII are written \\xNN / \\uNNNN.
Values: i:<int>, f:<float>, b:<hex bytes>, s:<text>, n (None), r:<repr> for anything else."""
import sys
import zlib

import olefile


def esc(s):
    return s.encode("unicode_escape").decode("ascii")


def value(v):
    if isinstance(v, bool):
        return "r:%r" % v
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "f:%r" % v
    if isinstance(v, bytes):
        return "b:" + v.hex()
    if isinstance(v, str):
        return "s:" + esc(v)
    if v is None:
        return "n"
    return "r:" + esc(repr(v))


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    lines = []
    for entry in ole.listdir(streams=True, storages=True):
        path = esc("/".join(entry))
        if ole.get_type(entry) == olefile.STGTY_STREAM:
            data = ole.openstream(entry).read()
            lines.append("E stream %d %d %s" % (len(data), zlib.adler32(data), path))
        else:
            lines.append("E storage 0 0 %s" % path)
            clsid = ole.getclsid(entry)
            if clsid:
                lines.append("C %s %s" % (path, clsid))
    for ps in sys.argv[2:]:
        props = ole.getproperties(ps.split("/"), convert_time=False)
        for k in sorted(props):
            lines.append("P %s %d %s" % (esc(ps), k, value(props[k])))
    ole.close()
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

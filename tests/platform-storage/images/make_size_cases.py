"""Writes compound files whose stream sizes claim more than the file holds, for the fuzzer's
seeds (fuzz/storage/seeds) and the inputs the test suite replays (../fuzz-regressions):
version 4 images (whose directory keeps a full 64-bit size) with the size of a stream or of
the mini stream set near 2^64, 2^63, 2^44 and just past the sectors the file has, a version
4 and a version 3 image with a stream of many sectors, and the version 3 image whose sizes
carry garbage in their high 32 bits. Built from images/v4_4096.cfb and make_images.py; run
with python3 from this folder. The outputs are kept in the repository."""
import os
import struct

from make_images import Node, build, pattern

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "..", "..", "..", "fuzz", "storage", "seeds")
REGRESSIONS = os.path.join(HERE, "..", "fuzz-regressions")


def entry_offset(image, name, sector_size):
    """Offset of the directory entry called name (a plain scan of the 128-byte slots)."""
    raw = name.encode("utf-16-le")
    for off in range(sector_size, len(image) - 127, 128):
        if image[off + 64:off + 66] == struct.pack("<H", len(raw) + 2) and image[off:off + len(raw)] == raw:
            return off
    raise KeyError(name)


def with_size(image, name, size, sector_size=4096):
    out = bytearray(image)
    struct.pack_into("<Q", out, entry_offset(out, name, sector_size) + 120, size)
    return bytes(out)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    v4 = open(os.path.join(HERE, "v4_4096.cfb"), "rb").read()
    sectors = len(v4) // 4096 - 1
    # What the reproduction makes: rounding this size up to whole sectors wraps to 0.
    write(REGRESSIONS, "v4-stream-size-wraps.bin", with_size(v4, "Tiny", 0xFFFFFFFFFFFFFF3F))
    write(REGRESSIONS, "v4-mini-stream-size-wraps.bin", with_size(v4, "Root Entry", 0xFFFFFFFFFFFFF001))
    write(SEEDS, "v4_4096.cfb", v4)
    for label, size in [("2e64", 0xFFFFFFFFFFFFFFFF), ("2e63", 1 << 63), ("2e44", 1 << 44),
                        ("past-end", sectors * 4096 + 1), ("wraps", 0xFFFFFFFFFFFFF001)]:
        write(SEEDS, "v4_data_size_%s.cfb" % label, with_size(v4, "Data", size))
    write(SEEDS, "v4_root_size_2e63.cfb", with_size(v4, "Root Entry", 1 << 63))
    write(SEEDS, "v4_many_sectors.cfb",
          build([Node("Big", pattern(24 * 4096 + 5, 7)), Node("Small", pattern(300, 8))], version=4))
    write(SEEDS, "v3_many_sectors.cfb",
          build([Node("Big", pattern(96 * 512 + 5, 9)), Node("Small", pattern(300, 10))], version=3))
    write(SEEDS, "v3_high_size_garbage.cfb", open(os.path.join(HERE, "v3_list_tree.cfb"), "rb").read())


if __name__ == "__main__":
    main()

"""Mutants of valid compressed streams, and what the standard decoder makes of each.

  stream_mutants.py FRAMING SEED COUNT OUT STREAM...

FRAMING is gzip, hz (gzip members with the HZ extra field), deflate or zlib (each unit behind a
u32 length word) or lz4. From the valid STREAMs, COUNT mutants are chosen with the random SEED
among: BFINAL of each unit's first deflate block flipped (always taken); bits flipped at random
and bytes changed at every header, trailer and length-word byte; cuts at and around every unit
boundary and at random; units repeated, swapped and dropped; length words set to 0, 1, the
stream's size and 0xFFFFFFFF; bytes put before and after. Each is written to OUT/mN, and a line
"mN VERDICT" to OUT/list: VERDICT is "read" (what the decoder reads is in OUT/mN.std), "refused",
or "either" (gzip reads the members and warns of what stands behind them, or, for hz, the HZ
field of a member that gzip reads does not fit it).
"""
import random
import struct
import subprocess
import sys
import zlib

from zlib_blocks import gzip_header_end, read


# Each unit of a valid stream as (start, end, fields, words, deflate): fields are the offsets of
# its header, trailer and length-word bytes, words those of its length words, deflate that of the
# first byte of its deflate data.
def gzip_units(data):
    units, at = [], 0
    while at < len(data):
        header = gzip_header_end(data, at)
        d = zlib.decompressobj(-15)
        d.decompress(data[header:])
        end = len(data) - len(d.unused_data) + 8
        units.append((at, end, list(range(at, header)) + list(range(end - 8, end)), [], header))
        at = end
    return units


def length_units(data, trailer):
    units, at = [], 0
    while at < len(data):
        n = struct.unpack("<I", data[at:at + 4])[0]
        end = at + 4 + n
        fields = list(range(at, at + 6)) + list(range(end - trailer, end))
        units.append((at, end, fields, [at], at + 4 + (2 if trailer else 0)))
        at = end
    return units


def lz4_units(data):
    units, at = [], 0
    while at < len(data):
        flags = data[at + 4]
        header = at + 7 + (8 if flags & 8 else 0)
        fields, words, block = list(range(at, header)), [], header
        while True:
            word = struct.unpack("<I", data[block:block + 4])[0]
            fields += range(block, block + 4)
            words.append(block)
            if word == 0:
                block += 4
                break
            block += 4 + (word & 0x7FFFFFFF) + (4 if flags & 0x10 else 0)
        if flags & 4:
            fields += range(block, block + 4)
            block += 4
        units.append((at, block, fields, words, None))
        at = block
    return units


UNITS = {"gzip": gzip_units, "hz": gzip_units, "deflate": lambda d: length_units(d, 0),
         "zlib": lambda d: length_units(d, 4), "lz4": lz4_units}


# The mutants of a valid stream: those taken whatever the count (BFINAL of each unit's first
# deflate block flipped, so that its data ends before the unit or runs past it), and the others.
def mutants(framing, data, r):
    units = UNITS[framing](data)
    flip = lambda at, bits: data[:at] + bytes([data[at] ^ bits]) + data[at + 1:]
    always = [flip(u[4], 1) for u in units if u[4] is not None]
    out = []
    for _, _, fields, _, _ in units:
        for f in fields:
            out.append(flip(f, 1 << r.randrange(8)))
            out.append(flip(f, r.randrange(1, 256)))
    for _ in range(len(data) // 8 + 16):
        out.append(flip(r.randrange(len(data)), 1 << r.randrange(8)))
    bounds = sorted({u[0] for u in units} | {u[1] for u in units} | {w for u in units for w in u[3]})
    for b in bounds:
        for cut in (b - 1, b, b + 1):
            if 0 < cut < len(data):
                out.append(data[:cut])
    for _ in range(8):
        out.append(data[:r.randrange(1, len(data))])
    pieces = [data[u[0]:u[1]] for u in units]
    for i in range(len(pieces)):
        out.append(b"".join(pieces[:i] + pieces[i + 1:]))
        out.append(b"".join(pieces[:i + 1] + pieces[i:]))
        if i + 1 < len(pieces):
            out.append(b"".join(pieces[:i] + [pieces[i + 1], pieces[i]] + pieces[i + 2:]))
    for w in (w for u in units for w in u[3]):
        for word in (0, 1, len(data), 0xFFFFFFFF):
            out.append(data[:w] + struct.pack("<I", word) + data[w + 4:])
    for extra in (b"\0", b"\0" * 4, bytes([r.randrange(256)]), bytes(r.randrange(256) for _ in range(9))):
        out.append(extra + data)
        out.append(data + extra)
    return always, [m for m in out if m and m != data]


# Whether each member is one hylgzipext writes: its header as it writes it, the HZ extra field's
# sizes those of the member's deflate data and of what it decompresses to.
HZ_HEADER = bytes.fromhex("1f8b08040000000000ff0c00485a0800")


def hz_fits(data):
    at = 0
    while at < len(data):
        head = data[at:at + 24]
        if head[:16] != HZ_HEADER:
            return False
        size, length = struct.unpack("<II", head[16:24])
        d = zlib.decompressobj(-15)
        try:
            if len(d.decompress(data[at + 24:at + 24 + length])) != size or not d.eof or d.unused_data:
                return False
        except zlib.error:
            return False
        at += 24 + length + 8
    return at == len(data)


def standard(framing, data):
    if framing in ("deflate", "zlib"):
        try:
            return "read", read(-15 if framing == "deflate" else 15, data)
        except (zlib.error, struct.error):
            return "refused", b""
    tool = ["gzip", "-dc"] if framing in ("gzip", "hz") else ["lz4", "-dc"]
    run = subprocess.run(tool, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode == 0 and (framing != "hz" or hz_fits(data)):
        return "read", run.stdout
    if run.returncode in (0, 2) and framing != "lz4":
        return "either", run.stdout
    return "refused", b""


def main(framing, seed, count, out, *streams):
    r = random.Random(int(seed))
    always, pool = [], []
    for name in streams:
        taken, others = mutants(framing, open(name, "rb").read(), r)
        always += taken
        pool += others
    pool = [m for m in dict.fromkeys(pool) if m not in always]
    chosen = always + r.sample(pool, max(0, min(int(count) - len(always), len(pool))))
    with open(out + "/list", "w") as listing:
        for i, data in enumerate(chosen):
            verdict, text = standard(framing, data)
            open("%s/m%d" % (out, i), "wb").write(data)
            if verdict != "refused":
                open("%s/m%d.std" % (out, i), "wb").write(text)
            listing.write("m%d %s\n" % (i, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

"""Streams of blocks of a u32 length and a zlib or raw deflate stream, as hylzlib and hyl read them,
written by Python's zlib or cut from what other encoders wrote, and read back by Python's zlib.

  zlib_blocks.py write OUT SPEC[,SPEC...] FILE...
      one block per SPEC and FILE, SPEC being WBITS:LEVEL:STRATEGY:MEMLEVEL:FLUSH (a negative
      WBITS writes raw deflate); FLUSH, other than none, is made halfway through the file
  zlib_blocks.py frame OUT FILE...    one block per FILE, its bytes as they are
  zlib_blocks.py members OUT GZIP     one block per member of the gzip file: its deflate data
  zlib_blocks.py read OUT WBITS IN    the blocks of IN decompressed one after another into OUT;
                                      exit 1 when zlib refuses one
  zlib_blocks.py flip OUT AT [BITS]   the byte at AT of OUT (from the end when negative) changed in
                                      BITS (1)
"""
import struct
import sys
import zlib

STRATEGIES = {"default": zlib.Z_DEFAULT_STRATEGY, "filtered": zlib.Z_FILTERED, "huffman": zlib.Z_HUFFMAN_ONLY,
              "rle": zlib.Z_RLE, "fixed": zlib.Z_FIXED}
FLUSHES = {"sync": zlib.Z_SYNC_FLUSH, "full": zlib.Z_FULL_FLUSH, "partial": zlib.Z_PARTIAL_FLUSH,
           "block": zlib.Z_BLOCK}


def block(data):
    return struct.pack("<I", len(data)) + data


def compressed(spec, data):
    wbits, level, strategy, memlevel, flush = spec.split(":")
    c = zlib.compressobj(int(level), zlib.DEFLATED, int(wbits), int(memlevel), STRATEGIES[strategy])
    if flush == "none":
        return c.compress(data) + c.flush()
    half = len(data) // 2
    return c.compress(data[:half]) + c.flush(FLUSHES[flush]) + c.compress(data[half:]) + c.flush()


def gzip_header_end(data, at):
    flags = data[at + 3]
    end = at + 10
    if flags & 4:
        end += 2 + struct.unpack("<H", data[end:end + 2])[0]
    for bit in (8, 16):
        if flags & bit:
            end = data.index(b"\0", end) + 1
    if flags & 2:
        end += 2
    return end


def members(data):
    while data:
        at = gzip_header_end(data, 0)
        d = zlib.decompressobj(-15)
        d.decompress(data[at:])
        end = len(data) - len(d.unused_data)
        yield data[at:end]
        data = d.unused_data[8:]


def read(wbits, data):
    out = b""
    while data:
        n = struct.unpack("<I", data[:4])[0]
        if n > len(data) - 4:
            raise zlib.error("block cut short")
        d = zlib.decompressobj(wbits)
        out += d.decompress(data[4:4 + n])
        if not d.eof or d.unused_data:
            raise zlib.error("block not one whole stream")
        data = data[4 + n:]
    return out


def main(command, out, *rest):
    if command == "read":
        try:
            data = read(int(rest[0]), open(rest[1], "rb").read())
        except (zlib.error, struct.error):
            return 1
    elif command == "write":
        data = b"".join(block(compressed(spec, open(name, "rb").read()))
                        for spec in rest[0].split(",") for name in rest[1:])
    elif command == "flip":
        data = bytearray(open(out, "rb").read())
        data[int(rest[0])] ^= int(rest[1], 0) if len(rest) > 1 else 1
    elif command == "frame":
        data = b"".join(block(open(name, "rb").read()) for name in rest)
    elif command == "members":
        data = b"".join(block(deflate) for deflate in members(open(rest[0], "rb").read()))
    else:
        return 2
    open(out, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

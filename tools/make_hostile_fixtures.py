#!/usr/bin/env python3
"""Writes tests/fixtures/hostile/: small files built to cost a decoder far more
time or memory than their size suggests. Each is derived from a plain file the
script writes itself; run from the repository root. Needs heif-enc (libheif)."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

OUT = os.path.join("tests", "fixtures", "hostile")


class Bits:
    def __init__(self, data):
        self.bits = "".join(f"{b:08b}" for b in data)
        self.pos = 0

    def read(self, n):
        value = int(self.bits[self.pos:self.pos + n] or "0", 2)
        self.pos += n
        return value

    def golomb(self):
        zeros = 0
        while self.bits[self.pos] == "0":
            zeros += 1
            self.pos += 1
        self.pos += 1
        return (1 << zeros) - 1 + (self.read(zeros) if zeros else 0)


def golomb_bits(value):
    code = bin(value + 1)[2:]
    return "0" * (len(code) - 1) + code


def unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def rewrite_sps(nal, width, height, crop_to=None):
    """The SPS NAL unit `nal` (with its 2-byte header) coding width x height,
    cropped by its conformance window to crop_to when given."""
    r = Bits(unescape(nal[2:]))
    r.read(4)
    sub_layers = r.read(3)
    r.read(1)
    r.read(96)
    flags = [(r.read(1), r.read(1)) for _ in range(sub_layers)]
    if sub_layers:
        r.read(2 * (8 - sub_layers))
    for profile, level in flags:
        r.read(88 if profile else 0)
        r.read(8 if level else 0)
    r.golomb()
    chroma = r.golomb()
    assert chroma == 1, "the base picture is 4:2:0"
    head = r.bits[:r.pos]
    r.golomb()
    r.golomb()
    if r.read(1):
        for _ in range(4):
            r.golomb()
    tail = r.bits[r.pos:].rstrip("0")[:-1]  # without the stop bit and alignment
    window = "0"
    if crop_to:
        window = "1" + golomb_bits(0) + golomb_bits((width - crop_to[0]) // 2) + golomb_bits(0) + \
            golomb_bits((height - crop_to[1]) // 2)
    bits = head + golomb_bits(width) + golomb_bits(height) + window + tail + "1"
    bits += "0" * (-len(bits) % 8)
    rbsp = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return nal[:2] + escape(rbsp)


def base_heic(directory):
    w = h = 64
    raw = b"".join(b"\0" + bytes([200, 40, 90]) * w for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(os.path.join(directory, "in.png"), "wb") as f:
        f.write(png)
    subprocess.run(["heif-enc", "-q", "50", "in.png", "-o", "base.heic"], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(directory, "base.heic"), "rb") as f:
        return bytearray(f.read())


def hvcc_arrays(file):
    """(offset, length) of every NAL unit in the file's hvcC box, with its type."""
    at = file.index(b"hvcC") + 4 + 22
    count = file[at]
    at += 1
    nals = []
    for _ in range(count):
        kind = file[at] & 0x3F
        n = file[at + 1] << 8 | file[at + 2]
        at += 3
        for _ in range(n):
            length = file[at] << 8 | file[at + 1]
            nals.append((kind, at + 2, length))
            at += 2 + length
    return nals


def grow_box(file, box_type, before, delta):
    """Adds delta to the size of every box of `box_type` that starts before `before`."""
    at = 0
    while True:
        at = file.find(box_type, at)
        if at < 0 or at >= before:
            return
        size = struct.unpack(">I", file[at - 4:at])[0]
        file[at - 4:at] = struct.pack(">I", size + delta)
        at += 4


def with_sps_in_hvcc(file, new_sps):
    """The file with its hvcC's SPS replaced; box sizes and the item offset follow."""
    kind, at, length = next(n for n in hvcc_arrays(file) if n[0] == 33)
    delta = len(new_sps) - length
    out = bytearray(file[:at - 2]) + struct.pack(">H", len(new_sps)) + new_sps + file[at + length:]
    for box in (b"meta", b"iprp", b"ipco", b"hvcC"):
        grow_box(out, box, at, delta)
    shift_item_offsets(out, delta)
    return out


def shift_item_offsets(file, delta):
    """iloc as heif-enc writes it: version 0, 4-byte base offset, offsets and lengths, one item, one extent."""
    base_offset = iloc_fields(file)[0]
    old = struct.unpack(">I", file[base_offset:base_offset + 4])[0]
    file[base_offset:base_offset + 4] = struct.pack(">I", old + delta)


def iloc_fields(file):
    """Where the base offset and the extent's length of the one item are."""
    at = file.index(b"iloc") + 4
    assert file[at] == 0 and file[at + 4] == 0x44 and file[at + 5] == 0x40 and file[at + 16:at + 18] == b"\0\1"
    return at + 12, at + 22


def with_nal_before_item_data(file, nal):
    """The file with `nal` put in front of the item's coded data (in-band)."""
    base_offset, extent_length = iloc_fields(file)
    offset = struct.unpack(">I", file[base_offset:base_offset + 4])[0]
    length = struct.unpack(">I", file[extent_length:extent_length + 4])[0]
    prefixed = struct.pack(">I", len(nal)) + nal
    out = bytearray(file[:offset]) + prefixed + file[offset:]
    out[extent_length:extent_length + 4] = struct.pack(">I", length + len(prefixed))
    grow_box(out, b"mdat", offset, len(prefixed))
    return out


def scan_bomb(side, scans):
    """A grey side x side progressive JPEG of `scans` scans that hold no
    data: each still costs the decoder a pass over every block."""
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    out = b"\xff\xd8"
    out += segment(0xDB, b"\0" + b"\1" * 64)
    out += segment(0xC2, struct.pack(">BHHB", 8, side, side, 1) + b"\x01\x11\x00")
    out += segment(0xC4, b"\0" + b"\1" + b"\0" * 15 + b"\0")  # one DC code: difference 0
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x01")  # DC, first pass, one bit short
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x10") * (scans - 1)  # DC refinements
    return out + b"\xff\xd9"


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        base = base_heic(directory)
    kind, at, length = next(n for n in hvcc_arrays(base) if n[0] == 33)
    sps = bytes(base[at:at + length])
    files = {
        # The parameter set codes 16384 x 12288 and crops it to 64 x 64 for
        # display: the decoder still works on the whole coded picture.
        "heic_cropped_huge_sps.heic": with_sps_in_hvcc(base, rewrite_sps(sps, 16384, 12288, crop_to=(64, 64))),
        # The item properties declare 64 x 64 throughout; a second parameter
        # set in the coded data itself replaces it with 16384 x 12288.
        "heic_inband_huge_sps.heic": with_nal_before_item_data(base, rewrite_sps(sps, 16384, 12288)),
    }
    files["jpeg_scan_bomb_4096.jpg"] = scan_bomb(4096, 2000)
    files["jpeg_scan_bomb_8192.jpg"] = scan_bomb(8192, 5000)
    files["empty.jpg"] = b""
    files["empty.webp"] = b""
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    sys.exit(main())

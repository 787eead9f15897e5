#!/usr/bin/env python3
"""Writes tests/fixtures/hostile/: small files built to cost a decoder far more
time or memory than their size suggests. Each is derived from a plain file the
script writes itself; run from the repository root. Needs heif-enc (libheif).

Only files that are missing are written (pass --all to rewrite every one): the
HEIC files depend on the encoder's output, so the committed ones stay as they
are when a fixture is added."""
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


def base_heic(directory, noisy=False):
    """A 64 x 64 HEIC file from heif-enc: one flat colour, or (noisy) grain
    that leaves the coded data the bulk of the file."""
    w = h = 64
    if noisy:
        seed = 12345
        rows = []
        for _ in range(h):
            row = bytearray(b"\0")
            for _ in range(w * 3):
                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                row.append(seed >> 23)
            rows.append(bytes(row))
        raw = b"".join(rows)
    else:
        raw = b"".join(b"\0" + bytes([200, 40, 90]) * w for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(os.path.join(directory, "in.png"), "wb") as f:
        f.write(png)
    subprocess.run(["heif-enc", "-q", "90" if noisy else "50", "in.png", "-o", "base.heic"], cwd=directory, check=True,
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


# ---- HEIF built box by box ---------------------------------------------------


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def full_box(kind, version, flags, body):
    return box(kind, bytes([version]) + flags.to_bytes(3, "big") + body)


def child_boxes(data):
    """(type, body) of the boxes directly inside `data`."""
    out, at = [], 0
    while at + 8 <= len(data):
        size = struct.unpack(">I", data[at:at + 4])[0]
        out.append((bytes(data[at + 4:at + 8]), bytes(data[at + 8:at + size])))
        at += size
    return out


def heic_parts(file):
    """The ftyp box, the hvcC property box and the coded data of heif-enc's one picture."""
    top = dict(child_boxes(file))
    meta = dict(child_boxes(top[b"meta"][4:]))
    ipco = dict(child_boxes(dict(child_boxes(meta[b"iprp"]))[b"ipco"]))
    base_offset, extent_length = iloc_fields(file)
    offset = struct.unpack(">I", file[base_offset:base_offset + 4])[0]
    length = struct.unpack(">I", file[extent_length:extent_length + 4])[0]
    return box(b"ftyp", top[b"ftyp"]), box(b"hvcC", ipco[b"hvcC"]), bytes(file[offset:offset + length])


def heif_file(ftyp, properties, items, primary, references=(), idat=b"", mdat=b""):
    """A HEIF file of `items`: (id, type, hidden, property indices from 1,
    extents). An extent is (construction method, offset, length): method 0
    counts from the start of the mdat payload, method 1 from the idat
    payload. `references` are (type, from id, [to ids])."""

    def meta_box(mdat_payload_at):
        iloc = struct.pack(">BBH", 0x44, 0x00, len(items))
        for item_id, _, _, _, extents in items:
            iloc += struct.pack(">HHHH", item_id, extents[0][0], 0, len(extents))
            for method, offset, length in extents:
                iloc += struct.pack(">II", offset + (mdat_payload_at if method == 0 else 0), length)
        infos = b"".join(full_box(b"infe", 2, 1 if hidden else 0, struct.pack(">HH", item_id, 0) + kind + b"\0")
                         for item_id, kind, hidden, _, _ in items)
        ipma = struct.pack(">I", len(items)) + b"".join(
            struct.pack(">HB", item_id, len(props)) + bytes(0x80 | p for p in props)
            for item_id, _, _, props, _ in items)
        body = full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13)
        body += full_box(b"pitm", 0, 0, struct.pack(">H", primary))
        body += full_box(b"iloc", 1, 0, iloc)
        body += full_box(b"iinf", 0, 0, struct.pack(">H", len(items)) + infos)
        if references:
            body += full_box(b"iref", 0, 0, b"".join(
                box(kind, struct.pack(">HH", source, len(targets)) + b"".join(struct.pack(">H", t) for t in targets))
                for kind, source, targets in references))
        body += box(b"iprp", box(b"ipco", b"".join(properties)) + full_box(b"ipma", 0, 0, ipma))
        if idat:
            body += box(b"idat", idat)
        return full_box(b"meta", 0, 0, body)

    head = len(ftyp) + len(meta_box(0)) + 8
    return ftyp + meta_box(head) + box(b"mdat", mdat)


def ispe(width, height):
    return full_box(b"ispe", 0, 0, struct.pack(">II", width, height))


def grid_past_idat(base):
    """A 1 x 1 grid whose item properties say 64 x 48 and whose grid data, in
    idat, says 16384 x 12288; its extent runs one byte past the 8 bytes idat
    holds. A reader that skips such an item sees only small sizes, while
    libheif reads the byte past the box and builds the whole output."""
    ftyp, hvcc, coded = heic_parts(base)
    grid = struct.pack(">BBBBHH", 0, 0, 0, 0, 16384, 12288)
    items = [(1, b"hvc1", True, [1, 2], [(0, 0, len(coded))]),
             (2, b"grid", False, [3], [(1, 0, len(grid) + 1)])]
    return heif_file(ftyp, [hvcc, ispe(64, 64), ispe(64, 48)], items, primary=2,
                     references=[(b"dimg", 2, [1])], idat=grid, mdat=coded)


def grid_data_short(base):
    """A 1 x 1 grid whose data in idat stops after its version, flags and
    rows and columns: its output size cannot be read, while its item
    properties say 64 x 48."""
    ftyp, hvcc, coded = heic_parts(base)
    grid = struct.pack(">BBBB", 0, 0, 0, 0)
    items = [(1, b"hvc1", True, [1, 2], [(0, 0, len(coded))]),
             (2, b"grid", False, [3], [(1, 0, len(grid))])]
    return heif_file(ftyp, [hvcc, ispe(64, 64), ispe(64, 48)], items, primary=2,
                     references=[(b"dimg", 2, [1])], idat=grid, mdat=coded)


def items_sharing_data(base, count):
    """The picture as the primary item plus `count` more items that all
    point at its coded data: the items' data adds up to several times the
    file."""
    ftyp, hvcc, coded = heic_parts(base)
    items = [(1 + i, b"hvc1", False, [1, 2], [(0, 0, len(coded))]) for i in range(count + 1)]
    return heif_file(ftyp, [hvcc, ispe(64, 64)], items, primary=1, mdat=coded)


# ---- pictures whose header alone would cost hundreds of megabytes ----------


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def flat_png(width, height, bit_depth, colour_type, pixel):
    """A valid PNG of one colour, compressed as tightly as zlib can: the
    first row as it is, every other row as its difference to the one above
    (all zeros)."""
    packer = zlib.compressobj(9)
    data = packer.compress(b"\0" + pixel * width)
    zero_row = b"\2" + b"\0" * (len(pixel) * width)
    for _ in range(height - 1):
        data += packer.compress(zero_row)
    data += packer.flush()
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b"")


def rle8_bmp_of_line_ends(side):
    """An RLE8 bitmap of side x side whose data ends every row at once: it
    codes no pixel at all."""
    palette = b"\0\0\0\0" + b"\xff\xff\xff\0"
    pixels = b"\0\0" * (side - 1) + b"\0\1"
    offset = 14 + 40 + len(palette)
    return b"BM" + struct.pack("<IIIIiiHHIIiiII", offset + len(pixels), 0, offset, 40, side, side, 1, 8, 1,
                               len(pixels), 2835, 2835, 2, 0) + palette + pixels


def jpeg_segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def smallest_jpeg(width, height, coded_side):
    """A baseline three-component JPEG whose Huffman tables give the only
    symbols they hold (DC difference 0, end of block) one bit each: the
    scan data codes coded_side x coded_side pixels in two bits a block,
    while the frame header says width x height."""
    out = b"\xff\xd8" + jpeg_segment(0xDB, b"\0" + b"\1" * 64)
    out += jpeg_segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    one_code = b"\1" + b"\0" * 15 + b"\0"
    out += jpeg_segment(0xC4, b"\x00" + one_code) + jpeg_segment(0xC4, b"\x10" + one_code)
    out += jpeg_segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00")
    blocks = ((coded_side + 7) // 8) ** 2 * 3
    return out + b"\0" * ((blocks * 2 + 7) // 8) + b"\xff\xd9"


def tiff_strip_past_end(side):
    """A grey uncompressed TIFF of side x side whose one strip is said to
    hold the whole picture and starts 16 bytes before the end of the file."""
    entries = [(256, 4, side), (257, 4, side), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 0),
               (277, 3, 1), (278, 4, side), (279, 4, side * side)]
    strip_at = 8 + 2 + 12 * len(entries) + 4
    ifd = struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        value = strip_at if tag == 273 else value
        ifd += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else
                                                    struct.pack("<I", value))
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + b"\0" * 16


def webp_canvas_only(width, height):
    """An extended-format WebP header (VP8X) declaring the canvas, and no
    image chunk after it."""
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\0\0\0\0" + (width - 1).to_bytes(3, "little") + \
        (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 4 + len(vp8x)) + b"WEBP" + vp8x


def scan_bomb(side, scans):
    """A grey side x side progressive JPEG of `scans` scans: the first codes
    every block's DC in one bit, the others hold no data, yet each still
    costs the decoder a pass over every block."""
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    out = b"\xff\xd8"
    out += segment(0xDB, b"\0" + b"\1" * 64)
    out += segment(0xC2, struct.pack(">BHHB", 8, side, side, 1) + b"\x01\x11\x00")
    out += segment(0xC4, b"\0" + b"\1" + b"\0" * 15 + b"\0")  # one DC code: difference 0
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x01")  # DC, first pass, one bit short
    out += b"\0" * ((side // 8) ** 2 // 8)
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x10") * (scans - 1)  # DC refinements
    return out + b"\xff\xd9"


def main():
    rewrite_all = "--all" in sys.argv[1:]
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        base = base_heic(directory)
        noisy = base_heic(directory, noisy=True)
    kind, at, length = next(n for n in hvcc_arrays(base) if n[0] == 33)
    sps = bytes(base[at:at + length])
    files = {
        # The parameter set codes 16384 x 12288 and crops it to 64 x 64 for
        # display: the decoder still works on the whole coded picture.
        "heic_cropped_huge_sps.heic": lambda: with_sps_in_hvcc(base, rewrite_sps(sps, 16384, 12288, crop_to=(64, 64))),
        # The item properties declare 64 x 64 throughout; a second parameter
        # set in the coded data itself replaces it with 16384 x 12288.
        "heic_inband_huge_sps.heic": lambda: with_nal_before_item_data(base, rewrite_sps(sps, 16384, 12288)),
        "heic_grid_past_idat.heic": lambda: grid_past_idat(base),
        "heic_grid_data_short.heic": lambda: grid_data_short(base),
        "heic_items_sharing_data.heic": lambda: items_sharing_data(noisy, 3),
        "jpeg_scan_bomb_4096.jpg": lambda: scan_bomb(4096, 2000),
        "jpeg_scan_bomb_8192.jpg": lambda: scan_bomb(8192, 5000),
        # 64 x 64 pixels of scan data under a frame header of 200 megapixels.
        "jpeg_header_14142_data_64.jpg": lambda: smallest_jpeg(14142, 14142, 64),
        # Valid pictures within the pixel cap whose decode alone would take
        # far more than a 200-megapixel RGB picture (16-bit samples and alpha),
        # or just that much (one colour, compressed as far as deflate goes).
        "png_rgba16_10000.png": lambda: flat_png(10000, 10000, 16, 6, bytes([0x12, 0x34, 0x56, 0x78] * 2)),
        "png_black_14142.png": lambda: flat_png(14142, 14142, 8, 2, b"\0\0\0"),
        "bmp_rle8_line_ends_14000.bmp": lambda: rle8_bmp_of_line_ends(14000),
        "tiff_strip_past_end_14000.tif": lambda: tiff_strip_past_end(14000),
        "webp_canvas_only_16383x12000.webp": lambda: webp_canvas_only(16383, 12000),
        "empty.jpg": lambda: b"",
        "empty.webp": lambda: b"",
    }
    for name, make in files.items():
        path = os.path.join(OUT, name)
        if os.path.exists(path) and not rewrite_all:
            continue
        data = make()
        with open(path, "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    sys.exit(main())

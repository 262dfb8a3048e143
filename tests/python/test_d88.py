"""The module d88 on the builder's disks and the real disks, read as the commands read them:
d88info --json, d88raw and d88fs."""
import gc
import json

import pytest

import d88
from conftest import info_json, run

BUILT = ["fat12.d88", "n88.d88", "odd.d88", "two.d88", "2hd.d88"]


def every_disk(disks, realdisks):
    return [disks / name for name in BUILT] + list(realdisks)


def test_images_tracks_records_and_warnings_are_d88info_s(disks, realdisks):
    for path in every_disk(disks, realdisks):
        want = info_json(path)
        disk = d88.open(path)
        assert len(disk) == want["imageCount"], path
        warnings = disk.warnings
        for image, wi in zip(disk.images, want["images"]):
            assert image.offset == wi["offset"]
            assert image.name_field.hex() == wi["nameHex"]
            assert image.media == wi["mediaType"]
            assert image.write_protect == wi["writeProtect"]
            assert image.disk_size == wi["diskSize"]
            layout, wl = image.layout, wi["layout"]
            assert (layout.agreeing, layout.cylinders, layout.heads) == (
                wl["agreeing"], wl["cylinders"], wl["heads"]), path
            assert layout.differing == wl["differing"]
            if wl.get("shape"):
                assert (layout.first, layout.last, layout.n, layout.density) == (
                    wl["shape"]["first"], wl["shape"]["last"], wl["shape"]["n"],
                    wl["shape"]["density"])
            tracks = image.tracks
            assert [t.slot for t in tracks] == [t["slot"] for t in wi["tracks"]]
            for track, wt in zip(tracks, wi["tracks"]):
                assert track.offset == wt["offset"]
                assert [list(r.id) for r in track.records] == wt["ids"], (path, track.slot)
                assert [[r.count, r.density, r.deleted_mark, r.status, r.data_size,
                         r.data_offset] for r in track.records] == wt["records"]
            told = [(w.kind, w.slot, w.message) for w in warnings if w.image == image.index]
            assert told == [(w["kind"], w["slot"], w["message"]) for w in wi["warnings"]], path
            assert [(w.kind, w.message) for w in image.warnings] == [
                (k, m) for k, _, m in told]


def test_a_disk_opened_from_bytes_reads_as_from_its_file(disks):
    path = disks / "odd.d88"
    by_path, by_bytes = d88.open(path), d88.open(path.read_bytes(), name="odd")
    assert by_bytes.name == "odd"
    assert by_path.bytes() == by_bytes.bytes() == path.read_bytes()
    assert by_path[0].raw() == by_bytes[0].raw()
    assert [w.message for w in by_path.warnings] == [w.message for w in by_bytes.warnings]


class Case:
    def __init__(self, what, sector, slot=None, found=True):
        self.what, self.sector, self.slot, self.found = what, sector, slot, found


SECTORS = [
    Case("a sound sector", (1, 1, 8, 3)),
    Case("FM, N 0, on track 0", (0, 0, 5, 0)),
    Case("a data CRC error, copied as the dump holds it", (2, 0, 3, 3)),
    Case("deleted data", (2, 1, 4, 3)),
    Case("an ID stored twice: the first", (3, 0, 2, 3)),
    Case("a foreign ID, by its slot", (90, 0, 5, 3), slot=10),
    Case("a foreign ID is not on its own cylinder's slot", (90, 0, 5, 3), found=False),
    Case("a missing sector", (7, 1, 6, 3), found=False),
    Case("the wrong size code", (1, 1, 8, 2), found=False),
]


@pytest.mark.parametrize("case", SECTORS, ids=lambda c: c.what)
def test_read_sector_finds_what_d88raw_finds(disks, case):
    path = disks / "odd.d88"
    disk = d88.open(path)
    c, h, r, n = case.sector
    slot = case.slot if case.slot is not None else c * 2 + h
    args = ["--from", f"{c},{h},{r},{n}", "--length", str(128 << n), "--slot", str(slot),
            str(path)]
    if not case.found:
        with pytest.raises(d88.NotFound, match=f"slot {slot}: no sector C{c} H{h} R{r} N{n}"):
            disk.read_sector(c, h, r, n, slot=case.slot)
        run("D88RAW", *args, ok=(1, 2, 3))
        return
    data = disk.read_sector(c, h, r, n, slot=case.slot)
    assert isinstance(data, bytes)
    assert data == run("D88RAW", *args).stdout
    # The record the search walks to first is the one read.
    first = next(rec for rec in disk[0].tracks[[t.slot for t in disk[0].tracks].index(slot)]
                 .searched if rec.id == (c, h, r, n))
    assert first.data == data


def test_a_run_of_sectors_reads_as_d88raw_reads_it(disks):
    path = disks / "2hd.d88"
    disk = d88.open(path)
    # From the middle of a track, across the head and into the next cylinder.
    got = disk[0].read_sectors(3, 1, 6, 3, 1024 * 20)
    assert got == run("D88RAW", "--from", "3,1,6,3", "--length", str(1024 * 20), str(path)).stdout
    # A run stops at the first sector that is missing.
    odd = d88.open(disks / "odd.d88")
    assert len(odd[0].read_sectors(7, 1, 1, 3, 1024 * 8)) == 1024 * 5
    with pytest.raises(d88.Error, match="size code 0 to 8"):
        disk[0].read_sectors(0, 0, 1, 9, 10)


def test_raw_images_and_their_notes_are_d88raw_s(disks, realdisks, tmp_path):
    for path in every_disk(disks, realdisks):
        disk = d88.open(path)
        out = tmp_path / "raw.bin"
        done = run("D88RAW", "-o", str(out), str(path), ok=(0, 1, 3))
        if done.returncode == 1:
            with pytest.raises(d88.Error):
                disk[0].raw()
            continue
        assert disk[0].raw() == out.read_bytes(), path
        prefix = f"d88raw: {path}: "
        said = [line[len(prefix):] for line in done.stderr.decode().splitlines()
                if line.startswith(prefix + "C")]
        assert disk[0].raw_notes() == said, path
    assert d88.open(disks / "odd.d88")[0].raw(fill=0xE5)[:128] == b"\xE5" * 128


def d88fs_ls(path):
    done = run("D88FS", "ls", "--all", "--json", str(path), ok=(0, 1, 3))
    if done.returncode == 1:
        return None
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


def test_files_are_listed_and_read_as_d88fs_gets_them(disks, realdisks, tmp_path):
    for path in [disks / "fat12.d88", disks / "n88.d88"] + list(realdisks):
        want = d88fs_ls(path)
        disk = d88.open(path)
        if want is None:
            with pytest.raises(d88.Error):
                disk.fs.ls()
            continue
        fs = disk.fs
        assert fs.name == want[0]["fs"] if want else True
        entries = fs.ls(all=True)
        assert [(e.name, e.type, e.attributes, e.date, e.deleted, e.hidden, e.directory,
                 e.label, e.load, e.exec) for e in entries] == [
            (w["name"], w["type"], w["attributes"], w["date"] or "", w["deleted"], w["hidden"],
             w["directory"], w["label"], w["load"], w["exec"]) for w in want], path
        assert [e.stored.hex() for e in entries] == [w["storedHex"] for w in want]
        for e in entries:
            if e.deleted or e.directory or e.label:
                continue
            out = tmp_path / "got"
            done = run("D88FS", "get", "-o", str(out), str(path), e.name, ok=(0, 3))
            assert fs.read(e.name, strict=False) == out.read_bytes(), (path, e.name)
            if done.returncode == 3:
                with pytest.raises(d88.Error, match=e.name):
                    fs.read(e.name)
    sub = d88.open(disks / "fat12.d88").fs
    assert [e.name for e in sub.ls("SUB")] == ["INNER.TXT"]
    assert sub.read("sub/inner.txt") == b"inside a directory\r\n"
    with pytest.raises(d88.NotFound, match="NOPE.TXT: no such file on the disk"):
        sub.read("NOPE.TXT")


def test_a_file_put_is_on_the_disk_as_d88fs_reads_it(disks, tmp_path):
    for name, kind in [("fat12.d88", "fat12"), ("n88.d88", "n88")]:
        disk = d88.open(disks / name)
        before = disk.bytes()
        data = bytes(range(256)) * 13
        disk.fs.put("NEW.BIN", data)
        after = disk.bytes()
        assert len(after) == len(before) and after != before
        out = tmp_path / name
        out.write_bytes(after)
        assert d88.open(out).file_system(kind).read("NEW.BIN") == data
        got = tmp_path / "got"
        run("D88FS", "get", "-o", str(got), str(out), "NEW.BIN", ok=(0,))
        assert got.read_bytes() == data
        # A name that exists is refused, and the disk stays as it was.
        with pytest.raises(d88.Error, match="NEW.BIN"):
            disk.fs.put("NEW.BIN", b"again")
        assert disk.bytes() == after


def test_pack_writes_every_field_and_reads_back(tmp_path):
    sectors = {
        0: [d88.NewSector(0, 0, r, 0, bytes([r]) * 128, density=0x40) for r in range(1, 4)],
        1: [d88.NewSector(0, 1, 1, 1, b"\x11" * 256, status=0xB0),
            d88.NewSector(0, 1, 1, 1, b"\x22" * 256, deleted_mark=0x10, status=0x10),
            d88.NewSector(9, 0, 0xF5, 7, b"\x33" * 16384, count=7)],
    }
    image = {"name": b"PACKED", "media": 0x10, "write_protect": True, "tracks": sectors}
    file = d88.pack([image, {"name": b"EMPTY"}])
    out = tmp_path / "packed.d88"
    out.write_bytes(file)
    disk = d88.open(out)
    assert len(disk) == 2
    first = disk[0]
    assert (first.name, first.media, first.write_protect) == (b"PACKED", 0x10, 0x10)
    assert [[(r.id, r.density, r.deleted_mark, r.status, r.count, r.data) for r in t.records]
            for t in first.tracks] == [
        [((0, 0, r, 0), 0x40, 0, 0, 3, bytes([r]) * 128) for r in range(1, 4)],
        [((0, 1, 1, 1), 0, 0, 0xB0, 3, b"\x11" * 256),
         ((0, 1, 1, 1), 0, 0x10, 0x10, 3, b"\x22" * 256),
         ((9, 0, 0xF5, 7), 0, 0, 0, 7, b"\x33" * 16384)]]
    # The reader and d88info take it alike.
    want = info_json(out)
    assert [t["ids"] for t in want["images"][0]["tracks"]] == [
        [list(r.id) for r in t.records] for t in first.tracks]
    assert disk[1].name == b"EMPTY" and disk[1].tracks == []
    for bad, message in [
        ({"name": b"x" * 17}, "at most 16 bytes"),
        ({"tracks": {200: [d88.NewSector(0, 0, 1, 0, b"")]}}, "cannot be written"),
        ({"tracks": {0: [d88.NewSector(0, 0, 1, 0, b"\0" * 65536)]}}, "cannot be written"),
        ({"colour": 1}, "no field 'colour'"),
    ]:
        with pytest.raises(d88.Error, match=message):
            d88.pack([bad])
    with pytest.raises(d88.Error, match="a byte"):
        d88.NewSector(256, 0, 1, 0, b"")


def test_errors_name_the_file_and_the_reason(tmp_path):
    with pytest.raises(d88.Error, match=f"^{tmp_path}/none.d88: No such file or directory$"):
        d88.open(tmp_path / "none.d88")
    with pytest.raises(d88.Error, match=f"^{tmp_path}: Is a directory$"):
        d88.open(tmp_path)
    with pytest.raises(d88.Error, match="^<bytes>: no D88 image: the file is shorter"):
        d88.open(b"\0" * 687)
    # A header of zeros chains to itself: the reader takes its 64 images.
    zeros = d88.open(b"\0" * 688)
    with pytest.raises(IndexError):
        zeros[len(zeros)]


def test_objects_keep_their_disk_and_raise_once_it_is_closed(disks):
    disk = d88.open(disks / "odd.d88")
    image = disk[0]
    record = image.tracks[1].records[0]
    fs_disk = d88.open(disks / "fat12.d88")
    fs = fs_disk.fs
    del disk, fs_disk
    gc.collect()
    assert record.data == image.read_sector(0, 1, 1, 3)
    assert fs.read("HELLO.TXT") == b"Hello from a D88 disk.\r\n"
    with d88.open(disks / "odd.d88") as disk:
        record = disk[0].tracks[1].records[0]
        image = disk[0]
    assert disk.closed
    for call in [lambda: record.data, lambda: image.tracks, lambda: disk.bytes(),
                 lambda: image.read_sector(0, 1, 1, 3), lambda: disk.fs, lambda: disk.warnings]:
        with pytest.raises(d88.Closed, match="the disk is closed"):
            call()
    assert record.c == 0  # the fields read are the record's own


def test_damaged_disks_raise_or_answer_but_never_crash(disks):
    whole = (disks / "fat12.d88").read_bytes()
    cuts = [688, 700, 1200, 5000, 20000, len(whole) // 2, len(whole) - 1]
    flips = [(28, 0xFF), (32, 0x7F), (35, 0x80), (704, 0xFF), (718, 0x00)]
    variants = [whole[:n] for n in cuts]
    for at, value in flips:
        b = bytearray(whole)
        b[at] = value
        variants.append(bytes(b))
    for b in variants:
        try:
            disk = d88.open(b)
        except d88.Error:
            continue
        for call in [lambda: disk.warnings, lambda: [i.tracks for i in disk.images],
                     lambda: disk[0].raw(), lambda: disk[0].layout,
                     lambda: disk.read_sector(0, 0, 1, 3), lambda: disk.fs.ls(),
                     lambda: [disk.fs.read(e.name, strict=False) for e in disk.fs.ls()
                              if not e.directory and not e.label]]:
            try:
                call()
            except d88.Error:
                pass

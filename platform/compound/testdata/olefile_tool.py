#!/usr/bin/python3
"""Reads and edits compound files with olefile, for the compound-file tests.

extract FILE OUTDIR      every stream into OUTDIR/<n>.bin, and OUTDIR/list.txt with lines
                         "<n>\t<size>\t<name>" (UTF-8, sub-storage paths joined by '/')
overwrite FILE NAME      replaces the stream's bytes in place by the bytes XOR 0xA5 (same size)
layout FILE              "directory <runs>", "difat <runs>" and "ministream <runs> <sectors>": in
                         how many runs of consecutive sectors the directory chain and the mini
                         stream's container (followed through olefile's FAT) and the DIFAT chain
                         lie
Opening raises every defect olefile classes as incorrect, not only fatal ones.
"""
import os
import struct
import sys

import olefile


def runs(sectors):
    return sum(1 for i, s in enumerate(sectors) if i == 0 or s != sectors[i - 1] + 1)


def chain(ole, sector):
    sectors = []
    while sector != olefile.ENDOFCHAIN and len(sectors) <= len(ole.fat):
        sectors.append(sector)
        sector = ole.fat[sector]
    return sectors


def layout(ole, path):
    directory = chain(ole, ole.first_dir_sector)
    difat = []
    sector = ole.first_difat_sector
    with open(path, 'rb') as raw:
        while len(difat) < ole.num_difat_sectors:
            difat.append(sector)
            raw.seek((sector + 1) * ole.sectorsize + ole.sectorsize - 4)
            sector = struct.unpack('<I', raw.read(4))[0]
    print('directory %d' % runs(directory))
    print('difat %d' % runs(difat))
    container = chain(ole, ole.root.isectStart)
    print('ministream %d %d' % (runs(container), len(container)))


def main():
    command, path = sys.argv[1], sys.argv[2]
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT,
                            write_mode=(command == 'overwrite'))
    if command == 'extract':
        outdir = sys.argv[3]
        with open(os.path.join(outdir, 'list.txt'), 'w', encoding='utf-8') as listing:
            for n, entry in enumerate(ole.listdir(streams=True, storages=False)):
                data = ole.openstream(entry).read()
                if len(data) != ole.get_size(entry):
                    raise SystemExit('short stream %r' % (entry,))
                with open(os.path.join(outdir, '%d.bin' % n), 'wb') as out:
                    out.write(data)
                listing.write('%d\t%d\t%s\n' % (n, len(data), '/'.join(entry)))
    elif command == 'overwrite':
        name = sys.argv[3]
        data = ole.openstream(name).read()
        ole.write_stream(name, bytes(b ^ 0xA5 for b in data))
    elif command == 'layout':
        layout(ole, path)
    else:
        raise SystemExit('unknown command ' + command)
    ole.close()


if __name__ == '__main__':
    main()

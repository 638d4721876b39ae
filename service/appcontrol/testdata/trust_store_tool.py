#!/usr/bin/python3
"""Prints the trust lists of a trust store file, read with olefile.

trust_store_tool.py FILE   one line per record: "<list>\t<name>\t<path>\t<key>\t<state>\t<kind>"
"""
import struct
import sys

import olefile

RECORD = 1598


def text(raw):
    return raw.split(b'\0', 1)[0].decode('latin-1')


def main():
    ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
    data = ole.openstream('ichat.dat').read()
    version, lists = struct.unpack_from('<II', data, 0)
    if version > 2:
        raise SystemExit('version %d' % version)
    at = 8
    for _ in range(lists):
        width, = struct.unpack_from('<I', data, at)
        name = text(data[at + 4:at + 4 + width])
        at += 4 + width
        _flag, count = struct.unpack_from('<II', data, at)
        at += 8
        for _ in range(count):
            rec = data[at:at + RECORD]
            if len(rec) != RECORD:
                raise SystemExit('short record')
            print('\t'.join([name, text(rec[0:260]), text(rec[0x104:0x208]), text(rec[0x618:0x639]),
                             str(rec[0x639]), str(rec[0x63A])]))
            at += RECORD
    if at != len(data):
        raise SystemExit('trailing bytes')


if __name__ == '__main__':
    main()

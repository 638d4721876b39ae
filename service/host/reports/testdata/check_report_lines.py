#!/usr/bin/python3
"""Checks every line of the alert ("al...") and activity ("cr...") streams of a compound file:
its keyed CRC-32/MPEG-2 (crcmod, over the line before the CRC and the 16-byte line key) and its
field count. Prints one "stream lines" pair per stream; exits 1 at the first bad line."""
import sys

import crcmod.predefined
import olefile

FIELDS = {"al": 14, "cr": 16}


def main():
    path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    crc = crcmod.predefined.mkCrcFun("crc-32-mpeg")
    with olefile.OleFileIO(path) as ole:
        for entry in sorted(ole.listdir()):
            name = "/".join(entry)
            fields = FIELDS.get(name[:2])
            if fields is None:
                continue
            data = ole.openstream(entry).read()
            lines = data.split(b"\n")
            if lines[-1] != b"":
                print("%s: last line without a line feed" % name)
                return 1
            for number, line in enumerate(lines[:-1], 1):
                body, _, stored = line.rpartition(b"\t")
                body += b"\t"
                if body.count(b"\t") != fields:
                    print("%s:%d: %d fields" % (name, number, body.count(b"\t")))
                    return 1
                if "%08X" % crc(body + key) != stored.decode("ascii").upper():
                    print("%s:%d: CRC mismatch" % (name, number))
                    return 1
            print(name, len(lines) - 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Recomputes the integrity entries of a compound file from what gsf reads out of it.

integrity_check.py FILE KEY   prints one line per entry of "ichint.dat": "<name> ok" when the
                              stored digest equals HMAC-MD5(KEY, stream bytes), "<name> bad"
                              otherwise, "<name> missing" when the stream is absent.
"""
import hmac
import struct
import subprocess
import sys


def gsf_cat(path, name):
    result = subprocess.run(['gsf', 'cat', path, name], capture_output=True, check=False)
    return result.stdout if result.returncode == 0 else None


def main():
    path, key = sys.argv[1], sys.argv[2].encode('latin-1')
    table = gsf_cat(path, 'ichint.dat')
    version, count = struct.unpack_from('<II', table, 0)
    assert version == 2, version
    offset = 8
    for _ in range(count):
        (name_length,) = struct.unpack_from('<I', table, offset)
        offset += 4
        name = table[offset:offset + name_length].decode('latin-1')
        offset += name_length
        kind, digest_length = struct.unpack_from('<II', table, offset)
        offset += 8
        digest = table[offset:offset + digest_length]
        offset += digest_length
        data = gsf_cat(path, name)
        if data is None:
            print(name, 'missing')
        else:
            ok = hmac.new(key, data, 'md5').digest() == digest and kind == 2
            print(name, 'ok' if ok else 'bad')


if __name__ == '__main__':
    main()

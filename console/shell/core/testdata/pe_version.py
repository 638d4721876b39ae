# Prints what python3-pefile reads of a PE file's version resource, one "name=value" per line.
import sys

import pefile

pe = pefile.PE(sys.argv[1])
fixed = pe.VS_FIXEDFILEINFO[0]
for field in ("Signature", "FileVersionMS", "FileVersionLS", "ProductVersionMS",
              "ProductVersionLS", "FileFlagsMask", "FileOS", "FileType"):
    print("%s=%d" % (field, getattr(fixed, field)))
for info in pe.FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        for key, value in table.entries.items():
            print("%s=%s" % (key.decode(), value.decode()))

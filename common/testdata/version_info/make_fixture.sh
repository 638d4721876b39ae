#!/bin/sh
# Builds version.dll: a resource-only library whose version resource the tests of
# VersionInfoReader read. Needs llvm-rc, llvm-cvtres and lld-link (LLVM 14 or later).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/version.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 3,8,0,1201
PRODUCTVERSION 3,8,0,0
FILEFLAGSMASK 0x3f
FILEFLAGS 0x2
FILEOS 0x40004
FILETYPE 0x2
FILESUBTYPE 0x0
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904b0"
        BEGIN
            VALUE "CompanyName", "Zanthor Software"
            VALUE "FileDescription", "Policy service test library"
            VALUE "ProductName", "Velmora"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
RC
llvm-rc /FO "$work/version.res" "$work/version.rc"
llvm-cvtres /MACHINE:X86 /OUT:"$work/version.obj" "$work/version.res"
lld-link /DLL /NOENTRY /BREPRO /MACHINE:X86 /NODEFAULTLIB /OUT:"$here/version.dll" "$work/version.obj"
rm -f "$here/version.lib"

#!/bin/sh
# Installs the build into a fresh DESTDIR and checks what the install step gave: every program in
# the one program folder, the systemd units as systemd-analyze verify reads them (with their
# programs at the installed paths), the tmpfiles entry as systemd-tmpfiles applies it, and the
# autostart entries as desktop-file-validate reads them. Exit 77 (skipped) without systemd-analyze.
# usage: check_installed_units.sh CMAKE BUILD_DIR ROOT PROGRAM_FOLDER UNIT_FOLDER
set -u
cmake=$1 build=$2 root=$3 programs=$4 units=$5
if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze missing, the installed units are not verified (tools/setup installs systemd)"
    exit 77
fi
rm -rf "$root"
mkdir -p "$root"
if ! DESTDIR="$root/dest" "$cmake" --install "$build" --prefix /usr >"$root/install.log" 2>&1; then
    cat "$root/install.log"
    exit 1
fi
dest=$root/dest
status=0
for program in nfxsvc nfxlogon nfxsc nfxeh nfxdrvsd nfxtdid nfxinst nfxAdmin nfxTray; do
    if [ ! -x "$dest/usr/$programs/$program" ]; then
        echo "not in the program folder /usr/$programs: $program"
        status=1
    fi
done
for library in libnfxtdi_preload.so nfxlsp.dll; do
    if [ ! -f "$dest/usr/$programs/$library" ]; then
        echo "not in the program folder /usr/$programs: $library"
        status=1
    fi
done
if [ "$(readlink "$dest/var/lib/nfx/windows/system/nfxlsp.dll")" != "/usr/$programs/nfxlsp.dll" ]; then
    echo "the Windows folder's nfxlsp.dll does not lead to the program folder"
    status=1
fi
for link in nfxAdmin nfxTray nfxsc; do
    if [ "$(readlink -f "$dest/usr/bin/$link")" != "$(readlink -f "$dest/usr/$programs/$link")" ]; then
        echo "/usr/bin/$link does not lead to the program folder"
        status=1
    fi
done
# The units name their programs by installed path; checked here with the DESTDIR's copies.
mkdir -p "$root/verify"
for unit in nfxsvc.service nfxdrvsd.service nfxtdid.service; do
    if [ ! -f "$dest/usr/$units/$unit" ]; then
        echo "unit missing: /usr/$units/$unit"
        status=1
        continue
    fi
    sed "s|/usr/$programs/|$dest/usr/$programs/|g" "$dest/usr/$units/$unit" >"$root/verify/$unit"
done
grep -q '^Type=notify$' "$root/verify/nfxsvc.service" || { echo "nfxsvc.service is not Type=notify"; status=1; }
grep -q '^Type=notify$' "$root/verify/nfxtdid.service" || { echo "nfxtdid.service is not Type=notify"; status=1; }
grep -q '^ExecStart=.*/nfxtdid --system-wide$' "$root/verify/nfxtdid.service" ||
    { echo "nfxtdid.service does not start the system-wide path"; status=1; }
# A host that is down leaves new outbound flows dropped: restarted soon, and never given up on.
grep -q '^Restart=on-failure$' "$root/verify/nfxtdid.service" ||
    { echo "nfxtdid.service does not restart a host that crashed"; status=1; }
grep -q '^RestartSec=500ms$' "$root/verify/nfxtdid.service" ||
    { echo "nfxtdid.service does not restart the host within half a second"; status=1; }
sed -n '/^\[Unit\]/,/^\[/p' "$root/verify/nfxtdid.service" | grep -q '^StartLimitIntervalSec=0$' ||
    { echo "nfxtdid.service gives up after a few restarts in a row"; status=1; }
if ! systemd-analyze verify --man=no "$root"/verify/*.service; then
    echo "systemd-analyze verify failed"
    status=1
fi
if command -v systemd-tmpfiles >/dev/null; then
    if ! systemd-tmpfiles --create --root="$root/tmpfiles" "$dest/usr/lib/tmpfiles.d/nfx.conf" ||
        [ ! -d "$root/tmpfiles/run/nfx" ] || [ ! -d "$root/tmpfiles/var/lib/nfx" ]; then
        echo "the tmpfiles entry does not make /run/nfx and /var/lib/nfx"
        status=1
    fi
fi
for entry in nfxTray.desktop nfxlogon.desktop; do
    file=$dest/etc/xdg/autostart/$entry
    if [ ! -f "$file" ]; then
        echo "autostart entry missing: /etc/xdg/autostart/$entry"
        status=1
    elif ! grep -q "^Exec=/usr/$programs/" "$file"; then
        echo "$entry does not start its program from the program folder"
        status=1
    elif command -v desktop-file-validate >/dev/null && ! desktop-file-validate "$file"; then
        status=1
    fi
done
[ $status -eq 0 ] && echo "installed units, entries and programs checked in $dest"
exit $status

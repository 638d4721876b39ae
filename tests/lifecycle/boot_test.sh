#!/bin/sh
# The installed system at a boot: the install step into a fresh DESTDIR, laid over the machine's
# own /usr in a container that systemd boots (systemd-nspawn --boot), the service enabled as an
# administrator enables it. Once the container reached its default target, the service is active
# and the run folder exists. Needs root, systemd as PID 1 and systemd-nspawn; otherwise exit 77
# (skipped) with one line that says which is missing.
# usage: boot_test.sh CMAKE BUILD_DIR ROOT
set -u
cmake=$1 build=$2 root=$3
missing=""
[ "$(id -u)" -eq 0 ] || missing="$missing; not root"
if [ ! -d /run/systemd/system ]; then
    missing="$missing; PID 1 is $(cat /proc/1/comm 2>/dev/null || echo unknown), not systemd"
fi
command -v systemd-nspawn >/dev/null || missing="$missing; systemd-nspawn missing"
if [ -n "$missing" ]; then
    echo "skipped: no boot test, systemd cannot boot a container here (${missing#; })"
    exit 77
fi

rm -rf "$root"
mkdir -p "$root"
if ! DESTDIR="$root/dest" "$cmake" --install "$build" --prefix /usr >"$root/install.log" 2>&1; then
    cat "$root/install.log"
    exit 1
fi
# The container's tree: its own /etc and /var, the machine's /usr with the installed files over it.
os=$root/os
mkdir -p "$os/usr" "$os/var" "$os/result" "$os/etc/systemd/system/multi-user.target.wants"
for link in bin sbin lib lib64; do ln -s "usr/$link" "$os/$link"; done
cp /etc/os-release "$os/etc/os-release"
: >"$os/etc/machine-id"
cp -a "$root/dest/etc/." "$os/etc/"
cat >"$os/etc/systemd/system/nfx-boot-check.service" <<'UNIT'
[Unit]
Description=Reports the policy service's state after the boot and powers off
After=multi-user.target nfxsvc.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep 5; systemctl is-active nfxsvc.service >/result/state; test -d /run/nfx && echo run-folder >>/result/state; systemctl poweroff'
UNIT
# Enabled as `systemctl enable` enables them: links in the target's wants folder.
wants=$os/etc/systemd/system/multi-user.target.wants
ln -s /usr/lib/systemd/system/nfxsvc.service "$wants/nfxsvc.service"
ln -s /etc/systemd/system/nfx-boot-check.service "$wants/nfx-boot-check.service"

if ! timeout 300 systemd-nspawn --quiet --register=no --directory="$os" \
    --overlay-ro="/usr:$root/dest/usr:/usr" --boot >"$root/boot.log" 2>&1; then
    tail -40 "$root/boot.log"
    echo "the container did not boot and power off"
    exit 1
fi
if [ "$(cat "$os/result/state" 2>/dev/null)" != "$(printf 'active\nrun-folder')" ]; then
    echo "after the boot: $(cat "$os/result/state" 2>/dev/null || echo 'no report')"
    tail -40 "$root/boot.log"
    exit 1
fi
echo "the booted container runs the installed service"

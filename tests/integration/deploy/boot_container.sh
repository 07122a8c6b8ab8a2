#!/bin/bash
# Boots a container whose root is the host's root file system under a throw-away overlay, runs
# in_container.sh in it as a systemd unit, and leaves its findings in RESULTS. Run through
# `unshare -m` so that every mount goes away with this process; the host is not changed.
#   boot_container.sh DEB_DIR RESULTS WORK TIMEOUT_SECONDS
set -euo pipefail
deb_dir="$1" results="$2" work="$3" timeout="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mount --make-rprivate /
mkdir -p "${work}/layers" "${work}/root"
mount -t tmpfs tmpfs "${work}/layers"
mkdir -p "${work}/layers/upper" "${work}/layers/work"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=${work}/layers/upper,workdir=${work}/layers/work" "${work}/root"

root="${work}/root"
# Build machines often forbid service starts from package scripts (policy-rc.d exit 101, as in
# container images); a host does not, and the check is that the package starts its service.
rm -f "${root}/usr/sbin/policy-rc.d"
install -m 0755 "${here}/in_container.sh" "${root}/usr/local/sbin/qor-package-check"
cat >"${root}/etc/systemd/system/qor-package-check.target" <<'UNIT'
[Unit]
Description=qor-dudi package check
Requires=basic.target qor-package-check.service
After=basic.target
AllowIsolate=yes
UNIT
cat >"${root}/etc/systemd/system/qor-package-check.service" <<'UNIT'
[Unit]
Description=qor-dudi package check
After=basic.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/qor-package-check
StandardOutput=journal+console
StandardError=journal+console
UNIT
mkdir -p "${root}/qor-package" "${root}/qor-results"

exec timeout --kill-after=10 "${timeout}" systemd-nspawn --quiet --directory="${root}" \
  --register=no --keep-unit --private-network --link-journal=no \
  --machine="qor-pkg-$$" --bind-ro="${deb_dir}:/qor-package" --bind="${results}:/qor-results" \
  --boot -- systemd.unit=qor-package-check.target

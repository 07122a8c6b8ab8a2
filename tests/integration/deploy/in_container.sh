#!/bin/bash
# Runs inside the booted container (as a unit of its own): installs the package, checks the
# running service, purges the package, and writes what it saw into /qor-results, one file per
# fact. Every wait is bounded. Powers the container off at the end, whatever happened.
set -u
out=/qor-results
deb="$(ls /qor-package/qor-dudi_*.deb | head -n1)"
sock=/run/orvane/qor-dudi/dudi.sock
note() { printf '%s\n' "$2" >"${out}/$1"; }
wait_for() {  # seconds, command...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
main_pid() { systemctl show -p MainPID --value qor-dudi; }
active() { [[ "$(systemctl is-active qor-dudi)" == active ]]; }

trap 'systemctl --no-block poweroff' EXIT

# What the host's root already holds of these paths; the purge must leave exactly that.
left() {
  ls -d /usr/sbin/qor-dudi /usr/bin/qor-dudi-config /usr/bin/qor-dudi-report \
    /lib/systemd/system/qor-dudi.service /etc/default/qor-dudi /usr/lib/tmpfiles.d/qor-dudi.conf \
    /usr/share/man/man8/qor-dudi.8.gz /run/orvane/qor-dudi /run/qor-dudi-config.dump \
    /etc/systemd/system/multi-user.target.wants/qor-dudi.service /var/lib/qor-dudi \
    /var/log/qor-dudi /var/log/qor-idps/filter_stats.txt 2>/dev/null
}
note left_before_install "$(left)"

dpkg -i "${deb}" >"${out}/install.log" 2>&1
note install_status $?
wait_for 30 active
note active_after_install "$(systemctl is-active qor-dudi)"
note enabled "$(systemctl is-enabled qor-dudi 2>&1)"
wait_for 10 test -S "${sock}"
note version_command "$(ovs-appctl -t "${sock}" version 2>&1)"
note get_version "$(ovs-appctl -t "${sock}" get/version 2>&1)"
note config_dump "$(ovs-appctl -t "${sock}" config/dump 2>&1)"
note config_dump_file "$(stat -c '%s' /run/qor-dudi-config.dump 2>&1)"
note idsfilterstats_dump "$(ovs-appctl -t "${sock}" dump/idsfilterstats 2>&1)"
pid="$(main_pid)"
note main_pid_first "${pid}"
note status_first "$(grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/${pid}/status")"
note runtime_dir "$(stat -c '%a %U' /run/orvane/qor-dudi 2>&1)"
systemd-analyze security --no-pager qor-dudi.service >"${out}/security.txt" 2>&1
systemd-analyze verify qor-dudi.service >"${out}/verify.txt" 2>&1
note verify_status $?

# A signal from outside ends the service with status 0; the unit must still restart it.
[[ ${pid} -gt 0 ]] && kill -TERM "${pid}"
wait_for 30 bash -c "p=\$(systemctl show -p MainPID --value qor-dudi); [[ \$p != 0 && \$p != ${pid} ]]"
wait_for 30 active
note main_pid_after_kill "$(main_pid)"
note active_after_kill "$(systemctl is-active qor-dudi)"

# Live capture on the loopback interface through the sandbox (CAP_NET_RAW, packet sockets).
cat >>/etc/default/qor-dudi <<'SETTINGS'
SLIPGATE_SOURCE=live:lo
SLIPGATE_JOURNAL=/var/log/qor-dudi/journal.jsonl
TARNFW_JOURNAL=/var/log/qor-dudi/journal.jsonl
QOR_DUDI_METRICS=127.0.0.1:9464
SETTINGS
systemctl restart qor-dudi
wait_for 30 active
note active_live "$(systemctl is-active qor-dudi)"
# Connection attempts to a closed port, until the capture (open some seconds after the start)
# has seen one: a SYN and its reset are enough for the journal.
attempt() {
  curl -s -m 1 http://127.0.0.1:65011/ >/dev/null 2>&1
  grep -q 65011 /var/log/qor-dudi/journal.jsonl
}
wait_for 30 attempt
note live_journal_port "$(grep -c 65011 /var/log/qor-dudi/journal.jsonl 2>&1)"
note metrics "$(curl -s -m 5 http://127.0.0.1:9464/metrics | grep -E '^qor_dudi_(packets_in_total|channel_delivered_total) ')"
note live_journal_mode "$(stat -c '%a' /var/log/qor-dudi/journal.jsonl 2>&1)"
cp /var/log/qor-dudi/journal.jsonl "${out}/journal.jsonl" 2>/dev/null
journalctl -u qor-dudi --no-pager -o cat >"${out}/service-journal.txt" 2>&1

dpkg --purge qor-dudi >"${out}/purge.log" 2>&1
note purge_status $?
note active_after_purge "$(systemctl is-active qor-dudi 2>&1)"
note left_after_purge "$(left)"
note processes_after_purge "$(pgrep -x qor-dudi)"
note unit_after_purge "$(systemctl list-unit-files --no-legend qor-dudi.service 2>&1)"
note done yes

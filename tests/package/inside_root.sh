#!/bin/bash
# Runs inside the Debian chroot of package_test.sh, one phase per call; the packages are in
# /tmp/pkgs (old/ and new/). Prints "ok: ..." per check and exits 1 after any failure.
set -uo pipefail
phase=$1
fails=0
expect() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
# Waits up to $1 seconds for the command after it to succeed, polling every 0.1 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}
perm() { [ "$(stat -c '%a %U %G' "$1")" = "$2" ] || { echo "  $1: $(stat -c '%a %U %G' "$1"), want $2"; return 1; }; }
has() { grep -q -- "$2" "$1" || { echo "  $1 lacks: $2"; sed 's/^/  | /' "$1"; return 1; }; }
exim_group=$(exim -bP exim_group | sed -n 's/^exim_group = //p')
deb_old=$(echo /tmp/pkgs/old/*.deb)
deb_new=$(echo /tmp/pkgs/new/*.deb)

# The tripwire in a throw-away tree: it starts, reports a new PHP file, stops on SIGTERM with 0.
tripwire_runs() {
  local box
  box=$(mktemp -d)
  mkdir -p "$box/www/site1"
  printf 'ROOTS=%s/www/*\nFINDINGS_PATH=%s/findings.jsonl\nSERVER_NAME=chroot\n' "$box" "$box" >"$box/tw.conf"
  RAVLIN_TRIPWIRE_CONFIG=$box/tw.conf ravlin-tripwire 2>"$box/log" &
  local pid=$! status=0
  wait_for 20 grep -qs 'tripwire started' "$box/log" || { echo "  no start line"; cat "$box/log"; status=1; }
  printf '<?php echo "hello"; ?>\n' >"$box/www/site1/new.php"
  # The governor may pause an inspection for 10 s on a busy machine.
  wait_for 60 grep -qs '"path":"'"$box"'/www/site1/new.php"' "$box/findings.jsonl" ||
    { echo "  no finding for new.php"; cat "$box/log"; status=1; }
  kill -TERM "$pid"
  wait "$pid" || { echo "  exit status $?"; status=1; }
  rm -rf "$box"
  return $status
}

# The agent with its executor only: starts, answers ravlinctl on its socket, stops on SIGTERM
# with 0.
agent_runs() {
  local box
  box=$(mktemp -d)
  cat >"$box/agent.conf" <<CONF
FINDINGS_PATH=$box/findings/findings.jsonl
MAIL_ENABLED=false
QUEUE_ENABLED=false
BACKDOOR_ENABLED=false
EXECUTOR_STATE_DIR=$box/state/executor
HELD_ACCOUNTS_PATH=$box/mail-held.accounts
EXECUTOR_USE_SUDO=false
CONTROL_SOCKET=$box/run/agent.sock
CONF
  ravlin-agent -config "$box/agent.conf" 2>"$box/log" &
  local pid=$! status=0
  wait_for 20 grep -qs 'control socket started' "$box/log" || { echo "  no control socket line"; cat "$box/log"; status=1; }
  ravlinctl --config "$box/agent.conf" status >"$box/status" 2>&1 || { echo "  ravlinctl status failed"; cat "$box/status"; status=1; }
  grep -qs '^executor  *running' "$box/status" || { echo "  ravlinctl status lacks the executor"; cat "$box/status"; status=1; }
  kill -TERM "$pid"
  wait "$pid" || { echo "  exit status $?"; status=1; }
  rm -rf "$box"
  return $status
}

# Which command lines the sudoers example lets the user "ravlin" run.
sudoers_rules() {
  id ravlin >/dev/null 2>&1 || useradd --system --no-create-home ravlin
  [ -e /usr/sbin/csf ] || printf '#!/bin/sh\nexit 0\n' >/usr/sbin/csf
  chmod 0755 /usr/sbin/csf
  grep -q "$(hostname)" /etc/hosts || echo "127.0.1.1 $(hostname)" >>/etc/hosts
  install -m 0440 /usr/share/doc/ravlin/examples/ravlin.sudoers /etc/sudoers.d/ravlin
  local status=0 verdict want line
  while read -r want line; do
    # shellcheck disable=SC2086
    if sudo -l -U ravlin $line >/dev/null 2>&1; then verdict=allow; else verdict=deny; fi
    [ "$verdict" = "$want" ] || { echo "  $line: $verdict, want $want"; status=1; }
  done <<'CASES'
allow /usr/sbin/csf -d 203.0.113.7 ravlin-ip_block
allow /usr/sbin/csf -d 2001:db8::1 ravlin-ip_block
allow /usr/sbin/csf -d ::ffff:192.0.2.1 ravlin-ip_block
allow /usr/sbin/csf -dr 203.0.113.7
allow /usr/sbin/csf -dr 2001:db8::1
allow /usr/sbin/exim -bp
allow /usr/sbin/exim -bP exim_user exim_group
deny /usr/sbin/csf -d 0.0.0.0/0 ravlin-ip_block
deny /usr/sbin/csf -d 203.0.113.7 other ravlin-ip_block
deny /usr/sbin/csf -d -f ravlin-ip_block
deny /usr/sbin/csf -d 203.0.113.7 another-comment
deny /usr/sbin/csf -d 203.0.113.7
deny /usr/sbin/csf -dr 203.0.113.7 198.51.100.1
deny /usr/sbin/csf -dr -f
deny /usr/sbin/csf -dr
deny /usr/sbin/csf -x
deny /usr/sbin/csf -f
deny /usr/sbin/exim -bP
deny /usr/sbin/exim -be
CASES
  rm -f /etc/sudoers.d/ravlin
  return $status
}

case "$phase" in
  deb-install)
    dpkg -i "$deb_old" >/tmp/out 2>&1
    expect "dpkg -i installs $(basename "$deb_old")" [ "$(dpkg-query -W -f '${Status}' ravlin)" = "install ok installed" ]
    expect "postinst names Exim's group" has /tmp/out "belong to Exim's group $exim_group"
    expect "/var/ravlin: 2750 root $exim_group" perm /var/ravlin "2750 root $exim_group"
    expect "held-accounts file: empty, 640 root $exim_group" \
      eval "perm /var/ravlin/mail-held.accounts '640 root $exim_group' && [ ! -s /var/ravlin/mail-held.accounts ]"
    expect "state directories 750 root root" eval 'for d in findings state state/executor state/mail-shield state/backdoor; do perm /var/ravlin/$d "750 root root" || exit 1; done'
    expect "Exim's user can read the held-accounts file" \
      setpriv --reuid="$(exim -bP exim_user | sed 's/.* = //')" --regid="$exim_group" --clear-groups cat /var/ravlin/mail-held.accounts
    stamp=$(ravlin-agent -version)
    expect "ravlin-agent -version prints the stamp (${stamp})" eval '[[ "$stamp" =~ ^ravlin-agent\ [0-9]{8}$ ]]'
    ravlin-agent -status >/tmp/out 2>&1
    expect "ravlin-agent -status prints a reading" has /tmp/out '^server=.* available=.* cpus='
    expect "ravlin-agent starts, answers ravlinctl, stops" agent_runs
    expect "ravlinctl's man page and bash completion are installed" \
      eval '{ [ -e /usr/share/man/man8/ravlinctl.8.gz ] || [ -e /usr/share/man/man8/ravlinctl.8 ]; } && [ -e /usr/share/bash-completion/completions/ravlinctl ]'
    # The fetch program loads the system's libcurl, gives up root and reads its request frame.
    echo not-a-frame | /usr/libexec/ravlin/ravlin-fetch >/tmp/out 2>&1 || true
    expect "ravlin-fetch runs as nobody and refuses a malformed request" \
      has /tmp/out '^fetch: bad request: no request header$'
    expect "ravlin-tripwire starts, reports a new file, stops" tripwire_runs
    expect "systemd-analyze verify accepts both units" \
      systemd-analyze verify --man=no /lib/systemd/system/ravlin-agent.service /lib/systemd/system/ravlin-tripwire.service
    expect "the sudoers example parses" visudo -cf /usr/share/doc/ravlin/examples/ravlin.sudoers
    expect "the sudoers example allows the agent's command lines and nothing else" sudoers_rules
    ;;
  deb-upgrade)
    # An operator's override: a collector group on the findings directory.
    groupadd --system collector
    sed 's|^d /var/ravlin/findings .*|d /var/ravlin/findings 2750 root collector -|' \
      /usr/lib/tmpfiles.d/ravlin.conf >/etc/tmpfiles.d/ravlin.conf
    systemd-tmpfiles --create ravlin.conf
    printf 'site1\n' >/var/ravlin/mail-held.accounts
    old=$(dpkg-query -W -f '${Version}' ravlin)
    dpkg -i "$deb_new" >/tmp/out 2>&1
    new=$(dpkg-query -W -f '${Version}' ravlin)
    expect "dpkg upgrades $old to $new" eval '[ "$old" != "$new" ] && dpkg --compare-versions "$new" gt "$old" && grep -q "over ($old)" /tmp/out'
    expect "the upgrade keeps the operator's findings group" perm /var/ravlin/findings "2750 root collector"
    expect "the upgrade keeps Exim's group on /var/ravlin" perm /var/ravlin "2750 root $exim_group"
    expect "the upgrade keeps the holds" has /var/ravlin/mail-held.accounts '^site1$'
    dpkg -i "$deb_new" >/tmp/out 2>&1
    expect "a reinstall keeps the operator's findings group" perm /var/ravlin/findings "2750 root collector"
    rm /etc/tmpfiles.d/ravlin.conf
    ;;
  deb-remove)
    mkdir -p /etc/csf
    printf '203.0.113.7 # ravlin-ip_block - Mon Jul  6 10:00:00 2026\n198.51.100.9 # manual\n' >/etc/csf/csf.deny
    dpkg -r ravlin >/tmp/out 2>&1
    expect "dpkg -r removes the programs" [ ! -e /usr/sbin/ravlin-agent ]
    expect "removal says which holds it released" has /tmp/out 'released the mail holds of: site1'
    expect "removal empties the held-accounts file" eval '[ -e /var/ravlin/mail-held.accounts ] && [ ! -s /var/ravlin/mail-held.accounts ]'
    expect "removal lists the CSF blocks that stay" has /tmp/out '203.0.113.7 # ravlin-ip_block'
    expect "removal leaves other CSF entries out of the list" eval '! grep -q 198.51.100.9 /tmp/out'
    expect "removal keeps the state and the configuration" eval '[ -d /var/ravlin/state ] && [ -e /etc/ravlin/agent.conf ]'
    dpkg -P ravlin >/tmp/out 2>&1
    expect "purge removes /var/ravlin" [ ! -e /var/ravlin ]
    expect "purge removes /etc/ravlin" [ ! -e /etc/ravlin ]
    expect "purge says so" has /tmp/out 'removed /var/ravlin'
    ;;
  rpm)
    # rpm's unshare plugin (newer rpm releases) cannot work in a chroot whose / is no mount.
    rpm_old=$(echo /tmp/pkgs/old/*.rpm)
    rpm_new=$(echo /tmp/pkgs/new/*.rpm)
    rpm -i --noplugins --nodeps "$rpm_old" >/tmp/out 2>&1
    expect "rpm -i installs $(basename "$rpm_old")" eval 'rpm -q ravlin >/dev/null || { cat /tmp/out; false; }'
    expect "%post: /var/ravlin 2750 root $exim_group" perm /var/ravlin "2750 root $exim_group"
    expect "%post: empty held-accounts file" perm /var/ravlin/mail-held.accounts "640 root $exim_group"
    printf 'box@example.com\n' >/var/ravlin/mail-held.accounts
    rpm -U --noplugins --nodeps "$rpm_new" >/tmp/out 2>&1
    expect "rpm -U upgrades" eval '[ "$(rpm -q --qf "%{VERSION}" ravlin)" = "$(rpm -qp --qf "%{VERSION}" "$rpm_new" 2>/dev/null)" ]'
    expect "the upgrade keeps the holds" has /var/ravlin/mail-held.accounts '^box@example.com$'
    rpm -e --noplugins ravlin >/tmp/out 2>&1
    expect "rpm -e removes the programs" [ ! -e /usr/sbin/ravlin-agent ]
    expect "rpm -e releases the holds and says so" has /tmp/out 'released the mail holds of: box@example.com'
    expect "rpm -e empties the held-accounts file" eval '[ ! -s /var/ravlin/mail-held.accounts ]'
    rm -rf /var/ravlin
    ;;
  *)
    echo "unknown phase $phase"
    exit 2
    ;;
esac
[ "$fails" = 0 ]

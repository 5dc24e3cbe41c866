#!/usr/bin/env bash
# Installs the build into a staging directory and checks the file list.
set -euo pipefail
build=$1
with_tripwire=${2:-1}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
expected=(
  usr/sbin/ravlin-agent
  usr/libexec/ravlin/ravlin-fetch
  etc/ravlin/agent.conf
  etc/ravlin/tripwire.conf
  etc/ravlin/allow.list
  lib/systemd/system/ravlin-agent.service
  lib/systemd/system/ravlin-tripwire.service
  usr/lib/tmpfiles.d/ravlin.conf
  usr/lib/sysctl.d/60-ravlin-inotify.conf
  etc/logrotate.d/ravlin
  usr/share/man/man8/ravlin-agent.8
  usr/share/man/man8/ravlin-tripwire.8
  usr/share/doc/ravlin/examples/ravlin.sudoers
  usr/sbin/ravlinctl
  usr/share/man/man8/ravlinctl.8
  usr/share/bash-completion/completions/ravlinctl
  usr/share/doc/ravlin/examples/fleet/schema.sql
  usr/share/doc/ravlin/examples/fleet/rsyslog-central.conf
  usr/share/doc/ravlin/examples/fleet/rsyslog-collector.conf
)
[ "$with_tripwire" = 1 ] && expected+=(usr/sbin/ravlin-tripwire)
fail=0
for f in "${expected[@]}"; do
  if [ ! -e "$stage/$f" ]; then echo "missing: $f"; fail=1; fi
done
# Nothing unexpected outside the documented tree.
unexpected=$(cd "$stage" && find . -type f | sed 's|^\./||' |
  grep -v -E '^(usr/sbin/ravlin(-agent|-tripwire|ctl)$|usr/libexec/ravlin/ravlin-fetch$|etc/ravlin/|lib/systemd/system/ravlin-|usr/lib/(tmpfiles|sysctl)\.d/|etc/logrotate\.d/ravlin$|usr/share/man/man8/ravlin(-|ctl\.8$)|usr/share/bash-completion/completions/ravlinctl$|usr/share/doc/ravlin/)' || true)
if [ -n "$unexpected" ]; then echo "unexpected files:"; echo "$unexpected"; fail=1; fi
# The example configuration names every key of the agent exactly once.
for key in SERVER_NAME DRY_RUN LOAD_SOFT_CEILING LOAD_HARD_CEILING MIN_FREE_MEM_FRAC SAMPLE_SECONDS \
  FINDINGS_PATH MAIL_ENABLED MAIL_LOG_PATH MAIL_STATE_DIR MAIL_POLL_SECONDS MAIL_HOURLY_THRESHOLD \
  MAIL_COLDSTART_BASELINE MAIL_COLDSTART_TRIGGER MAIL_UNIQUE_RCPT_THRESHOLD MAIL_HOLD_SECONDS \
  MAIL_COOLDOWN_MINUTES HELD_ACCOUNTS_PATH EXECUTOR_STATE_DIR CSF_BIN EXECUTOR_USE_SUDO \
  EXECUTOR_POLL_SECONDS QUEUE_ENABLED EXIM_BIN EXIM_USER EXIM_GROUP QUEUE_POLL_SECONDS \
  QUEUE_PER_SENDER QUEUE_TOTAL_WARN QUEUE_COOLDOWN_MINUTES BACKDOOR_ENABLED BACKDOOR_ROOTS \
  BACKDOOR_POLL_SECONDS BACKDOOR_MAX_FILE_KB \
  BACKDOOR_SEEN_TTL_DAYS BACKDOOR_STATE_DIR CONTROL_URL SERVER_ID HMAC_SECRET COMMANDS_POLL_SECONDS \
  SHIELD_DISABLE_LIST CONTROL_SOCKET CONTROL_GROUP METRICS_PATH FETCH_BIN FETCH_USER; do
  n=$(grep -c "^$key=" "$stage/etc/ravlin/agent.conf" || true)
  if [ "$n" != 1 ]; then echo "agent.conf: $key appears $n times"; fail=1; fi
done
# The override procedure of docs/operations.md writes a line for every path of the shipped
# tmpfiles rule (it replaces the rule as a whole).
source_dir=$(cd "$(dirname "$0")/.." && pwd)
shipped=$(awk '!/^#/ && NF { print $1, $2 }' "$stage/usr/lib/tmpfiles.d/ravlin.conf" | sort)
documented=$(sed -n '/<!-- tmpfiles-override -->/,/^```$/p' "$source_dir/docs/operations.md" |
  awk '/^[a-zA-Z] \// { print $1, $2 }' | sort)
if [ "$shipped" != "$documented" ]; then
  echo "docs/operations.md's tmpfiles override differs from packaging/ravlin.tmpfiles:"
  diff <(echo "$shipped") <(echo "$documented") || true
  fail=1
fi
# The staged agent reads the staged example configuration.
if ! "$stage/usr/sbin/ravlin-agent" -version >/dev/null; then echo "staged agent does not run"; fail=1; fi
if ! "$stage/usr/sbin/ravlinctl" version >/dev/null; then echo "staged ravlinctl does not run"; fail=1; fi
if ! bash -n "$stage/usr/share/bash-completion/completions/ravlinctl"; then echo "completion is not bash"; fail=1; fi
[ $fail = 0 ] && echo "install layout ok: ${#expected[@]} files checked"
exit $fail

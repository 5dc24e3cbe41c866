# Install, upgrade and removal steps shared by the .deb maintainer scripts and the .rpm
# scriptlets. The build prepends "#!/bin/sh" and appends one call, for example
# `ravlin_deb_postinst "$@"` (packaging/CMakeLists.txt). POSIX sh: it runs on Debian, Ubuntu and
# EL alike. Nothing here may fail the package operation: a step that cannot be done prints a
# line saying what to do instead.

RAVLIN_STATE=/var/ravlin
RAVLIN_HELD=/var/ravlin/mail-held.accounts
RAVLIN_CONF=/etc/ravlin/agent.conf
RAVLIN_UNITS="ravlin-agent.service ravlin-tripwire.service"

ravlin_say() { echo "ravlin: $*"; }

ravlin_have_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }

# The value of KEY in the agent's configuration, without quotes; empty when unset.
ravlin_conf_value() {
  [ -r "$RAVLIN_CONF" ] || return 0
  sed -n "s/^$1=//p" "$RAVLIN_CONF" | tail -n 1 | sed 's/^"\(.*\)"$/\1/; s/^'"'"'\(.*\)'"'"'$/\1/'
}

# Exim's group as Exim itself reports it (cPanel: mail; Debian and Ubuntu: Debian-exim).
ravlin_exim_group() {
  for bin in "$(ravlin_conf_value EXIM_BIN)" /usr/sbin/exim /usr/sbin/exim4 /usr/bin/exim; do
    [ -n "$bin" ] && [ -x "$bin" ] || continue
    group=$("$bin" -bP exim_group 2>/dev/null | sed -n 's/^exim_group = //p')
    if [ -n "$group" ] && getent group "$group" >/dev/null 2>&1; then
      echo "$group"
      return 0
    fi
  done
  return 1
}

# Creates /var/ravlin from the tmpfiles rule, applied by name so that an operator's
# /etc/tmpfiles.d/ravlin.conf wins over the shipped /usr/lib/tmpfiles.d/ravlin.conf.
ravlin_create_state() {
  if command -v systemd-tmpfiles >/dev/null 2>&1; then
    systemd-tmpfiles --create ravlin.conf ||
      ravlin_say "systemd-tmpfiles --create ravlin.conf failed; /var/ravlin may be incomplete"
  else
    ravlin_say "systemd-tmpfiles not found: create /var/ravlin as /usr/lib/tmpfiles.d/ravlin.conf says"
  fi
}

# Gives /var/ravlin and the held-accounts file Exim's group, so Exim can read the list of held
# accounts. An operator's tmpfiles override owns that choice: it is left alone then.
ravlin_exim_access() {
  if [ -e /etc/tmpfiles.d/ravlin.conf ]; then
    ravlin_say "/etc/tmpfiles.d/ravlin.conf overrides the shipped rule: owners and groups under /var/ravlin are left as it sets them"
    return 0
  fi
  [ -d "$RAVLIN_STATE" ] || return 0
  if group=$(ravlin_exim_group); then
    chgrp "$group" "$RAVLIN_STATE" && chmod 2750 "$RAVLIN_STATE"
    [ -e "$RAVLIN_HELD" ] && chgrp "$group" "$RAVLIN_HELD"
    ravlin_say "/var/ravlin and its held-accounts file belong to Exim's group $group"
  else
    ravlin_say "could not ask Exim for its group (exim -bP exim_group); /var/ravlin keeps group $(stat -c %G "$RAVLIN_STATE")."
    ravlin_say "Exim must read $RAVLIN_HELD for holds to take effect: see /usr/share/doc/ravlin/exim-hold.md"
  fi
}

ravlin_apply_sysctl() {
  if [ -x /lib/systemd/systemd-sysctl ]; then
    /lib/systemd/systemd-sysctl 60-ravlin-inotify.conf >/dev/null 2>&1 && return 0
  elif [ -x /usr/lib/systemd/systemd-sysctl ]; then
    /usr/lib/systemd/systemd-sysctl 60-ravlin-inotify.conf >/dev/null 2>&1 && return 0
  fi
  command -v sysctl >/dev/null 2>&1 &&
    sysctl -q -p /usr/lib/sysctl.d/60-ravlin-inotify.conf >/dev/null 2>&1 && return 0
  ravlin_say "could not apply the inotify limits of 60-ravlin-inotify.conf (they apply at the next boot)"
}

# $1: "upgrade" after an upgrade, empty after a first install.
ravlin_configure() {
  ravlin_create_state
  ravlin_exim_access
  ravlin_apply_sysctl
  if ravlin_have_systemd; then
    systemctl daemon-reload || true
    if [ "$1" = upgrade ]; then
      # Only services that run are restarted; none is enabled or started here.
      systemctl try-restart $RAVLIN_UNITS || ravlin_say "restarting the services failed: systemctl status ravlin-agent ravlin-tripwire"
    fi
  fi
  return 0
}

# Removal: stop the services, release every mail hold, list the CSF blocks that stay.
ravlin_remove() {
  if ravlin_have_systemd; then
    systemctl stop $RAVLIN_UNITS || true
  fi
  held=$(ravlin_conf_value HELD_ACCOUNTS_PATH)
  [ -n "$held" ] || held=$RAVLIN_HELD
  if [ -s "$held" ]; then
    accounts=$(tr '\n' ' ' <"$held")
    if : >"$held"; then
      ravlin_say "released the mail holds of: ${accounts% } (emptied $held)"
    else
      ravlin_say "could not empty $held: Exim still holds the mail of: ${accounts% }"
    fi
  else
    ravlin_say "no mail holds were in place ($held is empty or absent)"
  fi
  deny=/etc/csf/csf.deny
  if [ -r "$deny" ] && grep -q 'ravlin-ip_block' "$deny"; then
    ravlin_say "CSF blocks placed by ravlin stay in place (remove one with: csf -dr <ip>):"
    grep 'ravlin-ip_block' "$deny" | sed 's/^/  /'
  fi
  return 0
}

ravlin_after_remove() {
  if ravlin_have_systemd; then
    systemctl daemon-reload || true
  fi
  return 0
}

ravlin_purge() {
  rm -rf "$RAVLIN_STATE"
  # Left behind by "systemctl enable"; the units themselves are gone.
  for unit in $RAVLIN_UNITS; do
    rm -f "/etc/systemd/system/multi-user.target.wants/$unit"
  done
  ravlin_after_remove
  ravlin_say "removed /var/ravlin (state, findings, held-accounts file)"
}

# Debian: postinst configure <old version>; prerm remove|upgrade|...; postrm remove|purge|...
ravlin_deb_postinst() {
  [ "$1" = configure ] || return 0
  if [ -n "$2" ]; then ravlin_configure upgrade; else ravlin_configure; fi
}
ravlin_deb_prerm() {
  [ "$1" = remove ] && ravlin_remove
  return 0
}
ravlin_deb_postrm() {
  case "$1" in
    remove) ravlin_after_remove ;;
    purge) ravlin_purge ;;
  esac
  return 0
}

# RPM: $1 is the number of versions installed once the step is done (0 on erase).
ravlin_rpm_post() { ravlin_configure; }
ravlin_rpm_preun() {
  [ "$1" = 0 ] && ravlin_remove
  return 0
}
ravlin_rpm_postun() {
  if [ "$1" = 0 ]; then
    ravlin_after_remove
  elif ravlin_have_systemd; then
    systemctl try-restart $RAVLIN_UNITS || true
  fi
  return 0
}

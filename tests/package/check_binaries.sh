#!/usr/bin/env bash
# Reads ELF programs and fails when one needs a library outside the set the packages declare, or
# a symbol version newer than the oldest platform they serve provides:
#   glibc 2.34 (EL9, Ubuntu 22.04), libstdc++ of GCC 11 (GLIBCXX_3.4.29, CXXABI_1.3.13),
#   libgcc_s, libcurl.so.4 without Debian's CURL_OPENSSL_4 tags, OpenSSL 3.0.
# GCC 12's headers reach GLIBCXX_3.4.30 through std::condition_variable::wait(lock) (also inside
# condition_variable_any and the predicate forms) and, with _GLIBCXX_ASSERTIONS, through
# std::__glibcxx_assert_fail: use the timed waits (wait_for, wait_until), as the code does.
#   check_binaries.sh PROGRAM...
set -euo pipefail

allowed_needed="libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libcurl.so.4 libcrypto.so.3 libssl.so.3 ld-linux-x86-64.so.2"
declare -A newest=([GLIBC]=2.34 [GLIBCXX]=3.4.29 [CXXABI]=1.3.13 [GCC]=7.0.0 [OPENSSL]=3.0.0)

# 0 when version $1 is not newer than $2.
not_newer() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }

fail=0
for prog in "$@"; do
  [ -f "$prog" ] || { echo "check_binaries: $prog: no such file"; fail=1; continue; }
  for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $allowed_needed " in
      *" $lib "*) ;;
      *) echo "check_binaries: $prog needs $lib, which the packages do not declare"; fail=1 ;;
    esac
  done
  # The version needs section: "File: libc.so.6 ..." then one "Name: GLIBC_2.34 ..." per version.
  while read -r file version; do
    tag=${version%%_*}
    number=${version#*_}
    if [ -z "${newest[$tag]:-}" ] || [ "$tag" = "$version" ]; then
      echo "check_binaries: $prog asks $file for version $version, which other distributions lack"
      fail=1
    elif ! not_newer "$number" "${newest[$tag]}"; then
      echo "check_binaries: $prog asks $file for $version, newer than ${tag}_${newest[$tag]}"
      fail=1
    fi
  done < <(readelf -V --wide "$prog" | awk '
    /^Version needs section/ { inneed = 1; next }
    /^Version (symbols|definition) section/ { inneed = 0 }
    inneed && /File:/ { for (i = 1; i <= NF; i++) if ($i == "File:") file = $(i + 1) }
    inneed && /Name:/ { for (i = 1; i <= NF; i++) if ($i == "Name:") print file, $(i + 1) }')
done
if [ "$fail" = 0 ]; then
  echo "check_binaries: $# programs need nothing beyond glibc 2.34, GLIBCXX_3.4.29, CXXABI_1.3.13, libcurl.so.4 and OpenSSL 3"
fi
exit "$fail"

#!/usr/bin/env bash
# Reads ELF programs and fails when one needs a library outside the set the packages declare, a
# symbol version newer than the oldest platform they serve provides, or a libcurl function that
# platform's libcurl lacks:
#   glibc 2.34 (EL9, Ubuntu 22.04), libgcc_s, libcurl.so.4 without Debian's CURL_OPENSSL_4 tags
#   (libstdc++ is linked into the programs: the packages do not declare it);
#   libcurl 7.76.1 (EL9): libcurl's symbols carry no version that says how new they are, so its
#   functions are checked by name. A newer one may be referenced weakly (null where missing).
# GCC 12's headers reach GLIBCXX_3.4.30 through std::condition_variable::wait(lock) (also inside
# condition_variable_any and the predicate forms) and, with _GLIBCXX_ASSERTIONS, through
# std::__glibcxx_assert_fail: use the timed waits (wait_for, wait_until), as the code does.
# The programs after --daemons are also held to needing no libcurl, libssl or libcrypto: the
# long-lived daemons leave TLS and HTTP to the fetch program.
#   check_binaries.sh PROGRAM... [--daemons PROGRAM...]
set -euo pipefail

allowed_needed="libc.so.6 libm.so.6 libgcc_s.so.1 libcurl.so.4 ld-linux-x86-64.so.2"
# Every function libcurl 7.76.1 exports.
curl_functions="curl_easy_cleanup curl_easy_duphandle curl_easy_escape curl_easy_getinfo
  curl_easy_init curl_easy_option_by_id curl_easy_option_by_name curl_easy_option_next
  curl_easy_pause curl_easy_perform curl_easy_recv curl_easy_reset curl_easy_send
  curl_easy_setopt curl_easy_strerror curl_easy_unescape curl_easy_upkeep curl_escape
  curl_formadd curl_formfree curl_formget curl_free curl_getdate curl_getenv
  curl_global_cleanup curl_global_init curl_global_init_mem curl_global_sslset curl_maprintf
  curl_mfprintf curl_mime_addpart curl_mime_data curl_mime_data_cb curl_mime_encoder
  curl_mime_filedata curl_mime_filename curl_mime_free curl_mime_headers curl_mime_init
  curl_mime_name curl_mime_subparts curl_mime_type curl_mprintf curl_msnprintf curl_msprintf
  curl_multi_add_handle curl_multi_assign curl_multi_cleanup curl_multi_fdset
  curl_multi_info_read curl_multi_init curl_multi_perform curl_multi_poll
  curl_multi_remove_handle curl_multi_setopt curl_multi_socket curl_multi_socket_action
  curl_multi_socket_all curl_multi_strerror curl_multi_timeout curl_multi_wait
  curl_multi_wakeup curl_mvaprintf curl_mvfprintf curl_mvprintf curl_mvsnprintf curl_mvsprintf
  curl_pushheader_byname curl_pushheader_bynum curl_share_cleanup curl_share_init
  curl_share_setopt curl_share_strerror curl_slist_append curl_slist_free_all curl_strequal
  curl_strnequal curl_unescape curl_url curl_url_cleanup curl_url_dup curl_url_get curl_url_set
  curl_version curl_version_info"
declare -A newest=([GLIBC]=2.34 [GLIBCXX]=3.4.29 [CXXABI]=1.3.13 [GCC]=7.0.0 [OPENSSL]=3.0.0)

# 0 when version $1 is not newer than $2.
not_newer() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }

fail=0
daemon=0
programs=0
for prog in "$@"; do
  if [ "$prog" = --daemons ]; then daemon=1; continue; fi
  programs=$((programs + 1))
  [ -f "$prog" ] || { echo "check_binaries: $prog: no such file"; fail=1; continue; }
  for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $allowed_needed " in
      *" $lib "*) ;;
      *) echo "check_binaries: $prog needs $lib, which the packages do not declare"; fail=1 ;;
    esac
    case "$daemon:$lib" in
      1:libcurl.so.* | 1:libssl.so.* | 1:libcrypto.so.*)
        echo "check_binaries: $prog needs $lib; a daemon leaves TLS and HTTP to ravlin-fetch"
        fail=1 ;;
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
  # Strong ("U") references only: a weak one ("w") resolves to null where the function is missing.
  for fn in $(nm -D --undefined-only "$prog" | awk '$1 == "U" && $2 ~ /^curl_/ { sub(/@.*/, "", $2); print $2 }'); do
    case " $(echo $curl_functions) " in
      *" $fn "*) ;;
      *) echo "check_binaries: $prog calls $fn, which libcurl 7.76.1 (EL9) lacks"; fail=1 ;;
    esac
  done
done
if [ "$fail" = 0 ]; then
  echo "check_binaries: $programs programs need nothing beyond glibc 2.34, libgcc_s and libcurl.so.4 (7.76.1)"
fi
exit "$fail"

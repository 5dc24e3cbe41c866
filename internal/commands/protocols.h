// The protocol restriction of the control client, which libcurl sets in two ways depending on
// its version: the names (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, libcurl 7.85 and
// later) or the older bitmasks (CURLOPT_PROTOCOLS, CURLOPT_REDIR_PROTOCOLS). The packages run
// with whatever libcurl.so.4 the system has: 7.76.1 on EL9, 7.81 on Ubuntu 22.04, which answer
// the names with CURLE_UNKNOWN_OPTION.
#pragma once

#include <curl/curl.h>

#include <functional>

namespace ravlin::commands {

// Sets one option of a transfer, with a text or a number value: curl_easy_setopt on one handle
// (EasySetter), or a stand-in in tests.
struct OptionSetter {
  std::function<CURLcode(CURLoption, const char*)> Text;
  std::function<CURLcode(CURLoption, long)> Number;
};
OptionSetter EasySetter(CURL* easy);

// Limits a transfer to https (to http when `https` is false) and any redirect to https: by the
// names, or by the bitmasks where libcurl does not know the names (or the headers built against
// lack them). CURLE_OK, or libcurl's answer when it takes neither: the caller then runs no
// transfer ("cannot restrict protocols").
CURLcode RestrictProtocols(const OptionSetter& set, bool https);

}  // namespace ravlin::commands

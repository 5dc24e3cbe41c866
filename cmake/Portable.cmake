# The portable build: programs that run on every distribution the packages serve, not only on
# the one that built them. Included after the dependencies are found.
#
# - RE2 is linked statically. Distributions ship different RE2 sonames (libre2.so.9 on Debian 12,
#   .10 and .11 elsewhere, none in EL's base repositories), so a shared RE2 ties a package to
#   its build machine. Newer RE2 releases need Abseil: pkg-config's static flags name its
#   libraries, and they are linked statically too.
# - libcurl is linked against a stub that has libcurl's soname and symbols but no symbol
#   versions. Debian's libcurl tags every symbol CURL_OPENSSL_4; a program linked against it
#   asks for that tag, which other distributions' libcurl lacks (the loader then warns at every
#   start, or refuses). The stub is only for the link: at run time the loader finds the
#   system's libcurl.so.4 (the stub's file is named libcurl.so, which nothing loads).
# - The shipped programs link libstdc++ statically (ravlin_program_runtime): each program maps
#   only the parts it uses instead of the whole shared library (over a MiB of resident memory per
#   daemon) and needs no GLIBCXX version of the target system. libstdc++.a calls arc4random,
#   which glibc 2.34 lacks: cmake/arc4random.cpp defines it in the program. libgcc stays shared:
#   its static unwinder calls _dl_find_object (glibc 2.35). Test programs keep the shared
#   libstdc++, which the shared GoogleTest library needs as well.
# - glibc stays shared; its symbol versions are the same everywhere. libcurl (ravlin-fetch only)
#   is loaded from the system. tests/package/check_binaries.sh holds the programs to the oldest
#   versions the packages promise.

# Links `target` (a shipped program) with the C++ runtime built in, in the portable build.
function(ravlin_program_runtime target)
  if(RAVLIN_PORTABLE AND NOT RAVLIN_SANITIZE AND NOT RAVLIN_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/arc4random.cpp)
  endif()
endfunction()

if(NOT RAVLIN_PORTABLE)
  return()
endif()

# RE2 and whatever its static build needs, as full paths to the archives.
set(ravlin_re2_static "")
foreach(lib IN LISTS RE2_STATIC_LIBRARIES)
  if(lib MATCHES "^(pthread|m|dl|rt|c)$")
    continue()
  endif()
  find_library(ravlin_static_${lib} NAMES lib${lib}.a HINTS ${RE2_STATIC_LIBRARY_DIRS}
               NO_CACHE)
  if(NOT ravlin_static_${lib})
    message(FATAL_ERROR "RAVLIN_PORTABLE: static library lib${lib}.a not found (RE2 needs it); "
                        "install its -dev package or configure with -DRAVLIN_PORTABLE=OFF")
  endif()
  list(APPEND ravlin_re2_static "${ravlin_static_${lib}}")
endforeach()
set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES
             ${ravlin_re2_static} Threads::Threads)
set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_OPTIONS "")
set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_DIRECTORIES "")

# The unversioned libcurl stub, made from the exported symbols of the libcurl found.
get_filename_component(ravlin_curl_real "${CURL_LIBRARY}" REALPATH)
execute_process(COMMAND ${CMAKE_NM} -D --defined-only "${ravlin_curl_real}"
                OUTPUT_VARIABLE ravlin_curl_syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "RAVLIN_PORTABLE: cannot list the symbols of ${ravlin_curl_real}")
endif()
string(REPLACE "\n" ";" ravlin_curl_syms "${ravlin_curl_syms}")
set(stub_source "/* Generated from ${ravlin_curl_real}: link-time stand-in, never loaded. */\n")
foreach(line IN LISTS ravlin_curl_syms)
  if(NOT line MATCHES "^[0-9a-f]+ ([TtWwDdBbRr]) ([A-Za-z_][A-Za-z0-9_]*)(@@.*)?$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(type MATCHES "[TtWw]")
    string(APPEND stub_source "void ${name}(void) {}\n")
  else()
    string(APPEND stub_source "char ${name}[1];\n")
  endif()
endforeach()
set(stub_dir "${CMAKE_BINARY_DIR}/link-stubs")
file(MAKE_DIRECTORY "${stub_dir}")
file(WRITE "${stub_dir}/curl_stub.c" "${stub_source}")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -x c -shared -fPIC -nostdlib -Wl,-soname,libcurl.so.4
          -o "${stub_dir}/libcurl.so" "${stub_dir}/curl_stub.c"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "RAVLIN_PORTABLE: building the libcurl link stub failed: ${err}")
endif()
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${stub_dir}/libcurl.so")
set_property(TARGET CURL::libcurl PROPERTY IMPORTED_CONFIGURATIONS "")
foreach(config IN ITEMS RELEASE DEBUG RELWITHDEBINFO MINSIZEREL)
  set_property(TARGET CURL::libcurl PROPERTY IMPORTED_LOCATION_${config} "${stub_dir}/libcurl.so")
endforeach()

# Sets RAVLIN_PACKAGE_VERSION_FULL: RAVLIN_PACKAGE_VERSION when given, otherwise
# "<RAVLIN_VERSION_STAMP>.<number of commits in HEAD>". dpkg and rpm both compare the digits
# after the dot as a number, so 20260704.100 is newer than 20260704.99.
set(RAVLIN_PACKAGE_VERSION_FULL "${RAVLIN_PACKAGE_VERSION}")
if(RAVLIN_PACKAGE_VERSION_FULL STREQUAL "")
  find_package(Git QUIET)
  set(count "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(count "")
    endif()
  endif()
  if(count STREQUAL "")
    message(WARNING "Not a git checkout: the packages get version ${RAVLIN_VERSION_STAMP}.0, "
                    "which upgrades nothing; set RAVLIN_PACKAGE_VERSION")
    set(count 0)
  else()
    # A new commit (or checkout) moves HEAD's reflog: configure again so the version follows.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute
                            --git-path logs/HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE reflog OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${reflog}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${reflog}")
    endif()
  endif()
  set(RAVLIN_PACKAGE_VERSION_FULL "${RAVLIN_VERSION_STAMP}.${count}")
endif()

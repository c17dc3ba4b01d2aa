# The version of this build, from git:
#   HEAD tagged v<x.y.z> (or <x.y.z>)  ->  x.y.z
#   any other commit                   ->  <project version>+git<commit date>.<short sha>
# with ".dirty" appended when tracked files differ from the commit at configure time. Outside a
# git checkout (a source archive) the project version alone. Sets:
#   TZ61_VERSION_FULL       the version, as the package and the binary carry it
#   TZ61_REVISION           the commit's full sha ("unknown" outside git)
#   TZ61_SOURCE_DATE_EPOCH  $ENV{SOURCE_DATE_EPOCH}, else the commit's time: the time stamp of
#                           everything the package holds, so that one tree gives one package
# The configuration is redone when HEAD moves.

set(TZ61_VERSION_FULL ${PROJECT_VERSION})
set(TZ61_REVISION unknown)
set(TZ61_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  function(tz61_git out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} ${ARGN}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE value RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0)
      set(${out} "${value}" PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  endfunction()

  tz61_git(sha rev-parse HEAD)
  if(sha)
    set(TZ61_REVISION ${sha})
    tz61_git(short rev-parse --short=12 HEAD)
    tz61_git(date log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
    tz61_git(epoch log -1 --format=%ct HEAD)
    tz61_git(tag describe --tags --exact-match --match "v[0-9]*" --match "[0-9]*" HEAD)
    tz61_git(changes status --porcelain --untracked-files=no)
    if(tag MATCHES "^v?([0-9][0-9A-Za-z.+~]*)$")
      set(TZ61_VERSION_FULL ${CMAKE_MATCH_1})
    else()
      set(TZ61_VERSION_FULL "${PROJECT_VERSION}+git${date}.${short}")
    endif()
    if(changes)
      string(APPEND TZ61_VERSION_FULL ".dirty")
    endif()
    if(NOT TZ61_SOURCE_DATE_EPOCH)
      set(TZ61_SOURCE_DATE_EPOCH ${epoch})
    endif()
    # A new commit or tag changes the version: configure again then.
    foreach(ref HEAD packed-refs)
      tz61_git(path rev-parse --path-format=absolute --git-path ${ref})
      if(path AND EXISTS ${path})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      endif()
    endforeach()
    tz61_git(branch symbolic-ref -q HEAD)
    if(branch)
      tz61_git(path rev-parse --path-format=absolute --git-path ${branch})
      if(path AND EXISTS ${path})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      endif()
    endif()
  endif()
endif()
if(NOT TZ61_SOURCE_DATE_EPOCH)
  set(TZ61_SOURCE_DATE_EPOCH 0)
endif()
message(STATUS "tz61-stats version ${TZ61_VERSION_FULL}, revision ${TZ61_REVISION}")

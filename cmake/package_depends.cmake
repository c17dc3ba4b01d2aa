# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packs: the Depends field, made here instead of
# by CPack's own dpkg-shlibdeps run, which appends its result to the fixed part without merging, so
# a package named in both (libc6) would be listed twice. dpkg-shlibdeps names the package of every
# shared library the built binary needs; the fixed part adds ldns, which the binary opens at run
# time, and raises libc6 to the floor that the binary's packed relative relocations need (glibc
# 2.36) where dpkg-shlibdeps gives less, since no symbol carries that version.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_TZ61_BINARY)
  set(dir ${CPACK_TZ61_SHLIBDEPS_DIR})
  file(MAKE_DIRECTORY ${dir}/debian)
  file(WRITE ${dir}/debian/control "Source: tz61-stats\n\nPackage: tz61-stats\nArchitecture: any\n")
  execute_process(COMMAND dpkg-shlibdeps --ignore-missing-info -O -e ${CPACK_TZ61_BINARY}
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE shlibs RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps ${CPACK_TZ61_BINARY}: ${errors}")
  endif()
  string(REGEX REPLACE "^.*Depends=" "" shlibs "${shlibs}")
  string(REPLACE ", " ";" shlibs "${shlibs}")
  set(depends ${CPACK_TZ61_DEPENDS})
  foreach(entry IN LISTS shlibs)
    if(CPACK_TZ61_LIBC_FLOOR AND entry MATCHES "^libc6 \\(>= ([^)]+)\\)$")
      if(CMAKE_MATCH_1 VERSION_LESS CPACK_TZ61_LIBC_FLOOR)
        set(entry "libc6 (>= ${CPACK_TZ61_LIBC_FLOOR})")
      endif()
    elseif(CPACK_TZ61_LIBC_FLOOR AND entry STREQUAL "libc6")
      set(entry "libc6 (>= ${CPACK_TZ61_LIBC_FLOOR})")
    endif()
    list(APPEND depends "${entry}")
  endforeach()
  list(REMOVE_DUPLICATES depends)
  list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

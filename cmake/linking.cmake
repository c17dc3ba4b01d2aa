# How the libraries go into tz61-stats, so that start-up maps and relocates
# only the code the service runs rather than every page of each shared
# library (bench/README.md, "Footprint", has the figures):
# - With TZ61_STATIC_LIBS (the default, but not in sanitizer builds)
#   utf8proc, Boost.URL and the C++ run-time (and protobuf, which only the
#   tests use) are linked from their static archives, and the linker keeps
#   only the sections in use.
# - ldns is not linked at all but opened when a probe's answer is first
#   written into a log line (dns/message_text): it brings libcrypto and
#   libssl, which Debian keeps shared for their security updates (lintian
#   refuses embedded copies), and which a service whose servers answer never
#   needs. Its package is a dependency of ours all the same; without it the
#   text of the common records is the same, written by our own code.
# - zlib stays shared, for the same reason as libcrypto.
#
# Include before the find_package calls; defines tz61::ldns (its headers and
# its soname) and tz61::utf8proc, and the function tz61_link_executable.

if(TZ61_SANITIZE STREQUAL "" AND NOT TZ61_BUILD_FUZZ)
  set(tz61_static_default ON)
else()
  set(tz61_static_default OFF)
endif()
option(TZ61_STATIC_LIBS "Link utf8proc, Boost.URL and the C++ run-time statically, with --gc-sections"
       ${tz61_static_default})

if(TZ61_STATIC_LIBS)
  set(Protobuf_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
  # Every function and object in a section of its own, so that the linker can
  # leave out what nothing calls.
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# The C libraries found by pkg-config, as a target each: the static archive
# (with what it needs) or the shared library.
function(tz61_pkg_library target module archive)
  pkg_check_modules(${target}_PC REQUIRED ${module})
  add_library(tz61::${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(tz61::${target} INTERFACE ${${target}_PC_INCLUDE_DIRS})
  if(TZ61_STATIC_LIBS)
    find_library(TZ61_${target}_ARCHIVE NAMES ${archive} HINTS ${${target}_PC_LIBRARY_DIRS} REQUIRED)
    target_link_libraries(tz61::${target} INTERFACE ${TZ61_${target}_ARCHIVE} ${ARGN})
  else()
    pkg_check_modules(${target}_SHARED REQUIRED IMPORTED_TARGET ${module})
    target_link_libraries(tz61::${target} INTERFACE PkgConfig::${target}_SHARED)
  endif()
endfunction()

# ldns's declarations, the soname to open and the loader.
function(tz61_ldns_at_run_time)
  pkg_check_modules(ldns_PC REQUIRED ldns)
  find_library(TZ61_LDNS_LIBRARY NAMES ldns HINTS ${ldns_PC_LIBRARY_DIRS} REQUIRED)
  execute_process(COMMAND objdump -p ${TZ61_LDNS_LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
  if(failed OR NOT found)
    message(FATAL_ERROR "no soname in ${TZ61_LDNS_LIBRARY}")
  endif()
  add_library(tz61::ldns INTERFACE IMPORTED GLOBAL)
  target_include_directories(tz61::ldns INTERFACE ${ldns_PC_INCLUDE_DIRS})
  target_compile_definitions(tz61::ldns INTERFACE TZ61_LDNS_SONAME="${CMAKE_MATCH_1}")
  target_link_libraries(tz61::ldns INTERFACE ${CMAKE_DL_LIBS})
endfunction()

# The executable's own link options.
function(tz61_link_executable target)
  if(NOT TZ61_STATIC_LIBS)
    return()
  endif()
  # Sections nothing refers to go; shared libraries nothing uses are not
  # loaded.
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  # Relative relocations in packed form (glibc 2.36): a few kilobytes to read
  # at start-up instead of half a megabyte.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TZ61_HAVE_PACKED_RELOCS)
  if(TZ61_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  # A second copy of the C++ run-time beside a shared one would split its
  # state; prometheus-cpp is such a shared library.
  if(NOT TARGET prometheus-cpp::core)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

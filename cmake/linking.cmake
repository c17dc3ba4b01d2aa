# How the libraries go into tz61-stats. With TZ61_STATIC_LIBS (the default,
# but not in sanitizer builds) ldns, utf8proc and Boost.URL (and protobuf,
# which only the tests use) are linked from their static archives and the linker keeps only the sections in
# use, so that start-up maps and relocates only the code the service runs
# rather than every page of each shared library (bench/README.md, "Footprint",
# has the figures). libcrypto, which ldns needs, and zlib stay shared: Debian
# keeps them up to date for security, and lintian refuses embedded copies of
# either. The C++ run-time goes in statically too once no shared library of
# C++ is linked beside it.
#
# Include before the find_package calls; defines tz61::ldns and tz61::utf8proc
# and the function tz61_link_executable(target).

if(TZ61_SANITIZE STREQUAL "" AND NOT TZ61_BUILD_FUZZ)
  set(tz61_static_default ON)
else()
  set(tz61_static_default OFF)
endif()
option(TZ61_STATIC_LIBS "Link ldns, utf8proc, Boost.URL and the C++ run-time statically, with --gc-sections"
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

# The executable's own link options.
function(tz61_link_executable target)
  if(NOT TZ61_STATIC_LIBS)
    return()
  endif()
  # Sections nothing refers to go; shared libraries nothing uses are not
  # loaded (libssl, which ldns's networking needs but its text printing not).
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

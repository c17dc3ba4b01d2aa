# Debian package of the service: the binary, the manual page, the systemd unit with its conffile
# /etc/default/tz61-stats, the runbook, the operator's guide, the vantage points and the examples.
# scripts/package.sh makes a release build with Debian's hardening flags and runs cpack into
# build-package/; in any other build directory `cpack -G DEB` works the same way.
#
# The version comes from git (cmake/version.cmake). One tree gives one package, byte for byte:
# every time stamp inside it is SOURCE_DATE_EPOCH (the commit's time unless the environment sets
# one), the compressed documents carry no name or time, and cpack runs with SOURCE_DATE_EPOCH set.

set(TZ61_PACKAGE_MAINTAINER "tz61-stats developers <tz61-stats@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(tz61_deploy ${PROJECT_SOURCE_DIR}/deploy)
set(tz61_pkg ${CMAKE_BINARY_DIR}/package)
find_program(TZ61_GZIP gzip REQUIRED)

# Debian wants the manual page and the changelog compressed at the highest level, without the
# file name and time stamp, so that the package is the same from build to build.
string(TIMESTAMP TZ61_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(TZ61_SOURCE_DATE_EPOCH)
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment; set it for this call.
  set(tz61_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${TZ61_SOURCE_DATE_EPOCH})
  string(TIMESTAMP TZ61_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${tz61_saved_epoch}")
endif()
configure_file(${tz61_deploy}/debian/changelog.in ${tz61_pkg}/changelog @ONLY)
# The manual page's date is the day of SOURCE_DATE_EPOCH: the commit's, like the version.
string(TIMESTAMP TZ61_MANUAL_DATE "%Y-%m-%d" UTC)
if(TZ61_SOURCE_DATE_EPOCH)
  set(tz61_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${TZ61_SOURCE_DATE_EPOCH})
  string(TIMESTAMP TZ61_MANUAL_DATE "%Y-%m-%d" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${tz61_saved_epoch}")
endif()
add_custom_command(
  OUTPUT ${tz61_pkg}/tz61-stats.1.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${tz61_deploy}/tz61-stats.1 -DOUT=${tz61_pkg}/tz61-stats.1
    -DDATE=${TZ61_MANUAL_DATE} -P ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
  COMMAND ${TZ61_GZIP} -9 -n -f ${tz61_pkg}/tz61-stats.1
  DEPENDS ${tz61_deploy}/tz61-stats.1 ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
  VERBATIM)
add_custom_command(
  OUTPUT ${tz61_pkg}/changelog.gz
  COMMAND ${TZ61_GZIP} -9 -n -c ${tz61_pkg}/changelog > ${tz61_pkg}/changelog.gz
  DEPENDS ${tz61_pkg}/changelog
  VERBATIM)
# The documents in /usr/share/doc/tz61-stats, side by side, and the folders of examples below it;
# relative links in the documents are rewritten to where the package puts their targets, and
# links to what it does not ship name the file in the source tree instead
# (cmake/package_docs.cmake).
set(tz61_docs deploy/runbook.md docs/operating.md docs/vantage-points.md)
set(tz61_examples deploy/prometheus deploy/alertmanager deploy/grafana deploy/systemd)
string(REPLACE ";" "," tz61_docs_arg "${tz61_docs}")
string(REPLACE ";" "," tz61_examples_arg "${tz61_examples}")
set(tz61_doc_files "")
foreach(doc IN LISTS tz61_docs)
  get_filename_component(name ${doc} NAME)
  add_custom_command(
    OUTPUT ${tz61_pkg}/doc/${name}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DIN=${PROJECT_SOURCE_DIR}/${doc}
      -DOUT=${tz61_pkg}/doc/${name} -DDOCS=${tz61_docs_arg} -DEXAMPLES=${tz61_examples_arg}
      -P ${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${doc} ${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake
    VERBATIM)
  list(APPEND tz61_doc_files ${tz61_pkg}/doc/${name})
endforeach()
add_custom_target(tz61_package_docs ALL DEPENDS ${tz61_pkg}/tz61-stats.1.gz ${tz61_pkg}/changelog.gz ${tz61_doc_files})

install(FILES ${tz61_pkg}/tz61-stats.1.gz DESTINATION share/man/man1)
install(FILES ${tz61_deploy}/tz61-stats.service DESTINATION lib/systemd/system)
install(FILES ${tz61_deploy}/tz61-stats.default DESTINATION /etc/default RENAME tz61-stats)
install(FILES ${tz61_pkg}/changelog.gz ${tz61_deploy}/debian/copyright ${tz61_doc_files}
  DESTINATION share/doc/tz61-stats)
install(FILES ${tz61_deploy}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME tz61-stats)
list(TRANSFORM tz61_examples PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE tz61_example_dirs)
install(DIRECTORY ${tz61_example_dirs} DESTINATION share/doc/tz61-stats/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tz61-stats)
set(CPACK_PACKAGE_VERSION ${TZ61_VERSION_FULL})
set(CPACK_PACKAGE_VENDOR "tz61-stats developers")
set(CPACK_PACKAGE_CONTACT ${TZ61_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for the DNS infrastructure of the tz61 network")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TZ61_PACKAGE_MAINTAINER})
# CPack puts the summary above this text as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Once every refresh interval tz61-stats asks each of the 64 DNS server
endpoints of the tz61 overlay network for the SOA record of the zone tz61.,
measures the round-trip times and classifies every serial against the
masters' serials and the clock. It also compares the registry commits that
the registry explorer and the registry master report. The results are
published as labelled gauges on an HTTP endpoint for Prometheus.
.
The systemd unit is installed but not enabled: enable it only on a host of
the tz61 network; its options go into /etc/default/tz61-stats. Example
Prometheus rules, an Alertmanager configuration, a Grafana dashboard and a
systemd drop-in are in /usr/share/doc/tz61-stats/examples, the runbook of
the alerts in /usr/share/doc/tz61-stats/runbook.md, the operator's guide in
/usr/share/doc/tz61-stats/operating.md.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends follows what the binary links: dpkg-shlibdeps names the package of every shared library
# it needs, and nothing of the libraries linked statically (cmake/linking.cmake). Two it cannot
# see: ldns, which the binary opens at run time, and glibc 2.36, which packed relative relocations
# need although no symbol carries the version. cmake/package_depends.cmake merges the three when
# cpack runs, each package once.
set(CPACK_TZ61_BINARY ${CMAKE_BINARY_DIR}/tz61-stats)
set(CPACK_TZ61_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/package/shlibdeps)
set(CPACK_TZ61_DEPENDS "libldns3 (>= 1.8.3)")
if(TZ61_HAVE_PACKED_RELOCS)
  set(CPACK_TZ61_LIBC_FLOOR 2.36)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_depends.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tz61_deploy}/debian/conffiles
  ${tz61_deploy}/debian/postinst ${tz61_deploy}/debian/prerm ${tz61_deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

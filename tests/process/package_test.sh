#!/usr/bin/env bash
# Checks the Debian package: its contents after `dpkg -x`, its control data, its conffile, the
# manual page's list of files, that one tree gives one package, and lintian.
#
# Which package: $TZ61_PACKAGE_DEB if set; otherwise scripts/package.sh builds the release it
# packages (a Release build with Debian's hardening flags in build-package/, reused when it is
# there), whatever the build type of the tree the test runs in, and builds it a second time in a
# scratch directory: the two .deb files must be equal byte for byte. The packaged binary is started
# only inside a network namespace of its own.
set -uo pipefail

src=${TZ61_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../support/checks.sh
source "$src/tests/support/checks.sh"
need dpkg dpkg-deb cpack lintian gzip cmp readelf

out=$work/out
deb=${TZ61_PACKAGE_DEB:-}
if [[ -z $deb ]]; then
  if "$src/scripts/package.sh" >"$out" 2>&1; then
    deb=$(ls "$src"/build-package/*.deb 2>/dev/null | head -1)
  fi
  if [[ -n $deb ]] && TZ61_PACKAGE_DIR=$work/second "$src/scripts/package.sh" >"$work/second.out" 2>&1; then
    second=$(ls "$work"/second/*.deb 2>/dev/null | head -1)
    if [[ -n $second ]] && cmp -s "$deb" "$second"; then
      pass "reproducible: a second build in another directory gives the same $(stat -c %s "$second") bytes"
    else
      { echo "first:  $deb"; echo "second: ${second:-none}"; cmp "$deb" "$second"; tail -5 "$work/second.out"; } >"$work/cmp" 2>&1
      fail "reproducible: two builds of one tree give different packages" "$work/cmp"
    fi
  fi
fi
if [[ -z $deb || ! -f $deb ]]; then
  fail "no package was built" "$out"
  echo "package checks: $passed passed, $failed failed"
  exit 1
fi
pass "package built: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Contents.
root=$work/root
if ! dpkg -x "$deb" "$root" 2>"$out"; then
  fail "dpkg -x" "$out"
fi
check_same() { # packaged file, source file
  if [[ ! -f $root/$1 ]]; then
    echo "missing: $1" >>"$out"
  elif ! cmp -s "$root/$1" "$2"; then
    echo "differs from ${2#"$src"/}: $1" >>"$out"
  fi
}
: >"$out"
[[ -x $root/usr/bin/tz61-stats ]] || echo "missing or not executable: usr/bin/tz61-stats" >>"$out"
if [[ -f $root/usr/share/man/man1/tz61-stats.1.gz ]]; then
  # The page of the tree, dated with the day of the commit the package was built from.
  man_day=$(TZ=UTC git -C "$src" log -1 --format=%cd --date=format-local:%Y-%m-%d 2>/dev/null)
  [[ -n ${SOURCE_DATE_EPOCH:-} ]] && man_day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
  if [[ -n $man_day ]]; then
    sed "s/^\(\.TH [^ ]* [^ ]* \)\"[^\"]*\"/\1\"$man_day\"/" "$src/deploy/tz61-stats.1" >"$work/dated.1"
    gzip -dc "$root/usr/share/man/man1/tz61-stats.1.gz" | cmp -s - "$work/dated.1" ||
      echo "does not unpack to deploy/tz61-stats.1 dated $man_day: usr/share/man/man1/tz61-stats.1.gz" >>"$out"
  fi
else
  echo "missing: usr/share/man/man1/tz61-stats.1.gz" >>"$out"
fi
check_same usr/lib/systemd/system/tz61-stats.service "$src/deploy/tz61-stats.service"
check_same etc/default/tz61-stats "$src/deploy/tz61-stats.default"
# The documents: the source's lines, but for those with a link, whose target each may change to
# where the package puts it; every relative link in them has its target in the package.
for doc in deploy/runbook.md docs/operating.md docs/vantage-points.md; do
  shipped=usr/share/doc/tz61-stats/${doc##*/}
  if [[ ! -f $root/$shipped ]]; then
    echo "missing: $shipped" >>"$out"
    continue
  fi
  awk -v doc="$doc" -v shipped="$shipped" '
    NR == FNR { line[FNR] = $0; lines = FNR; next }
    { if (!(FNR in line) || (line[FNR] != $0 && index(line[FNR], "](") == 0)) { print "differs from " doc " in line " FNR ": " shipped; bad = 1; exit } }
    END { if (!bad && FNR != lines) print "has " FNR " lines, " doc " " lines ": " shipped }' "$src/$doc" "$root/$shipped" >>"$out"
  grep -o '](\([^)]*\))' "$root/$shipped" | sed 's/^](//; s/)$//; s/#.*//' | sort -u | while read -r target; do
    [[ -z $target || $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $target == /* ]] && continue
    [[ -e $root/usr/share/doc/tz61-stats/$target ]] || echo "a link without target in the package: $target in $shipped" >>"$out"
  done
done
check_same usr/share/doc/tz61-stats/copyright "$src/deploy/debian/copyright"
check_same usr/share/lintian/overrides/tz61-stats "$src/deploy/debian/lintian-overrides"
[[ -f $root/usr/share/doc/tz61-stats/changelog.gz ]] || echo "missing: usr/share/doc/tz61-stats/changelog.gz" >>"$out"
for f in prometheus/prometheus.yml prometheus/vantage-point.yml prometheus/central.yml \
  prometheus/rules/tz61.rules.yml prometheus/tests/tz61.rules.test.yml prometheus/tests/tz61.propagation.test.yml \
  prometheus/consoles/tz61-runbook.html prometheus/consoles/tz61-stats.html \
  alertmanager/alertmanager.yml grafana/tz61-stats.json systemd/allow-prometheus.conf; do
  check_same "usr/share/doc/tz61-stats/examples/$f" "$src/deploy/$f"
done
# Nothing outside /usr, nothing unexpected under it.
(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
grep -vxE 'usr/bin/tz61-stats|usr/lib/systemd/system/tz61-stats\.service|etc/default/tz61-stats|usr/share/man/man1/tz61-stats\.1\.gz|usr/share/doc/tz61-stats/(copyright|changelog\.gz|runbook\.md|operating\.md|vantage-points\.md|examples/.+)|usr/share/lintian/overrides/tz61-stats' \
  "$work/files" | sed 's/^/unexpected: /' >>"$out"
if [[ ! -s $out ]]; then
  pass "contents: binary, manual page, unit, conffile, runbook, operator's guide, vantage points (their links within the package), examples, copyright, changelog ($(wc -l <"$work/files") files)"
else
  fail "contents" "$out"
fi

# The examples as installed still pass promtool (the rules test finds its rules beside it).
if command -v promtool >/dev/null; then
  if promtool check config "$root/usr/share/doc/tz61-stats/examples/prometheus/prometheus.yml" >"$out" 2>&1 &&
    promtool test rules "$root/usr/share/doc/tz61-stats/examples/prometheus/tests/tz61.rules.test.yml" >>"$out" 2>&1 &&
    promtool test rules "$root/usr/share/doc/tz61-stats/examples/prometheus/tests/tz61.propagation.test.yml" \
      >>"$out" 2>&1; then
    pass "installed examples pass promtool"
  else
    fail "installed examples fail promtool" "$out"
  fi
fi
if command -v amtool >/dev/null; then
  if amtool check-config "$root/usr/share/doc/tz61-stats/examples/alertmanager/alertmanager.yml" >"$out" 2>&1; then
    pass "installed Alertmanager example passes amtool check-config"
  else
    fail "installed Alertmanager example fails amtool check-config" "$out"
  fi
fi

# The manual page's FILES section names every path the package installs, or a directory above it;
# Debian's own files (copyright, changelog, lintian overrides) excepted.
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/tz61-stats.1.gz" 2>/dev/null | col -b |
  sed -n '/^FILES/,/^[A-Z]/p' >"$work/man-files"
: >"$out"
while read -r path; do
  case $path in usr/share/doc/tz61-stats/copyright | usr/share/doc/tz61-stats/changelog.gz | usr/share/lintian/*) continue ;; esac
  # The file itself, or a directory above it that is listed as one (with its trailing slash).
  named=
  p=/$path
  suffix=
  while [[ -n $p ]]; do
    if grep -qE "(^| )$(printf '%s' "$p" | sed 's/[.[\*^$]/\\&/g')$suffix( |$)" "$work/man-files"; then named=1; break; fi
    p=${p%/*}
    suffix=/
  done
  [[ -n $named ]] || echo "not in the manual page's FILES: /$path" >>"$out"
done <"$work/files"
grep -q '^FILES' "$work/man-files" || echo "the manual page has no FILES section" >>"$out"
if [[ ! -s $out ]]; then
  pass "manual page FILES names every installed path"
else
  fail "manual page FILES" "$out"
fi

# Control data.
# The version: a tag on HEAD, or the project version, the commit's date and its sha.
base=$(sed -nE 's/^project\(tz61-stats VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
sha=$(git -C "$src" rev-parse --short=12 HEAD 2>/dev/null)
day=$(TZ=UTC git -C "$src" log -1 --format=%cd --date=format-local:%Y%m%d 2>/dev/null)
tag=$(git -C "$src" describe --tags --exact-match --match 'v[0-9]*' --match '[0-9]*' 2>/dev/null)
version_re="^${base//./\\.}\\+git$day\\.$sha(\\.dirty)?\$"
[[ -n $tag ]] && version_re="^${tag#v}(\\.dirty)?\$"
version=$(dpkg-deb --field "$deb" Version 2>/dev/null)
arch=$(dpkg --print-architecture)
dpkg-deb --info "$deb" >"$work/info" 2>&1
: >"$out"
field() { dpkg-deb --field "$deb" "$1" 2>/dev/null; }
[[ $(field Package) == tz61-stats ]] || echo "Package: $(field Package)" >>"$out"
[[ $(field Version) =~ $version_re ]] || echo "Version: $(field Version), expected ${tag:-$base+git$day.$sha}" >>"$out"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/default/tz61-stats ||
  echo "conffiles does not list /etc/default/tz61-stats" >>"$out"
[[ $(field Architecture) == "$arch" ]] || echo "Architecture: $(field Architecture), host $arch" >>"$out"
[[ $(field Section) == net ]] || echo "Section: $(field Section)" >>"$out"
[[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || echo "Maintainer: $(field Maintainer)" >>"$out"
[[ $(field Description) == "Prometheus exporter for the DNS infrastructure of the tz61 network"* ]] ||
  echo "Description: $(field Description | head -1)" >>"$out"
# dpkg-shlibdeps found the shared libraries the binary links: the package of each is a dependency,
# and so is ldns, which the binary opens at run time. The libraries linked statically (utf8proc,
# Boost.URL, the C++ run-time) and those not linked at all (protobuf, libcurl) are none.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/tz61-stats >"$work/binary" 2>/dev/null
needed=$(readelf -d "$work/binary" 2>/dev/null | awk '/\(NEEDED\)/ { gsub(/[][]/, "", $5); print $5 }')
[[ -n $needed ]] || echo "readelf found no shared library the binary needs" >>"$out"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
for so in $needed; do
  lib=$(dpkg -S "*/$multiarch/$so" 2>/dev/null | head -1 | cut -d: -f1)
  [[ -n $lib ]] || { echo "no installed package holds $so" >>"$out"; continue; }
  field Depends | grep -q "\\b$lib\\b" || echo "Depends lacks $lib (for $so): $(field Depends)" >>"$out"
done
field Depends | grep -q "\\blibldns3\\b" || echo "Depends lacks libldns3, opened at run time: $(field Depends)" >>"$out"
for lib in libprotobuf32 libutf8proc2 libboost-url1.81.0 libcurl4 libstdc++6; do
  if field Depends | grep -q "\\b$lib\\b"; then echo "Depends names $lib: $(field Depends)" >>"$out"; fi
done
# Each package once (dpkg-shlibdeps and the fixed part both name libc6).
field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | uniq -d | while read -r dup; do
  echo "Depends names $dup more than once: $(field Depends)" >>"$out"
done
# The metrics model is the project's own: no metrics client library.
field Depends | grep -q prometheus && echo "Depends names a metrics library: $(field Depends)" >>"$out"
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\\* +$script " "$work/info" ||
    echo "maintainer script $script missing or not executable" >>"$out"
done
dpkg-deb --contents "$deb" | awk '$2 != "root/root" { print "not owned by root: " $6 }' >>"$out"
if [[ ! -s $out ]]; then
  pass "dpkg-deb --info: tz61-stats $version $arch, Depends $(field Depends | tr -d '\n')"
else
  cat "$work/info" >>"$out"
  fail "dpkg-deb --info" "$out"
fi

# The packaged binary runs: --help writes the usage text and exits with status 2.
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
  unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$1" --help' sh "$root/usr/bin/tz61-stats" \
    >"$work/help.out" 2>"$work/help.err"
  status=$?
  if [[ $status -eq 2 ]] && grep -q -- '--BindAddress string' "$work/help.err"; then
    pass "packaged binary: --help gives the usage text and status 2"
  else
    { echo "status $status"; cat "$work/help.err" "$work/help.out"; } >"$out"
    fail "packaged binary --help" "$out"
  fi
else
  echo "skip: packaged binary not started (needs root for a network namespace)"
fi

# The unit's sandbox admits what the packaged binary does: one short run (start-up, a collection
# round whose probes and fetches fail in the empty namespace, a scrape, the orderly stop) under
# strace, and every system call must pass the unit's SystemCallFilter, every socket family its
# RestrictAddressFamilies.
unit=$root/usr/lib/systemd/system/tz61-stats.service
if [[ $(id -u) -ne 0 ]]; then
  echo "skip: sandbox run (needs root for a network namespace)"
elif ! command -v strace >/dev/null || ! command -v systemd-analyze >/dev/null || ! command -v curl >/dev/null; then
  fail "strace, systemd-analyze or curl is not installed (scripts/deps.sh --test installs them)"
else
  timeout 60 unshare --net sh -c '
    ip link set lo up
    strace -f -qq -o "$2/strace.log" "$1" --Refresh 1s --BindAddress 127.0.0.1:8001 2>"$2/run.err" &
    tracer=$!
    sleep 3
    curl -s -o "$2/metrics" http://127.0.0.1:8001/metrics
    kill -INT "$(pgrep -P "$tracer")"
    wait "$tracer"' sh "$root/usr/bin/tz61-stats" "$work" >"$work/run.out" 2>&1
  status=$?
  # A group name expands to its members, groups inside it too.
  expand() {
    systemd-analyze syscall-filter "$1" | tail -n +2 | tr -d ' ' | grep -vE '^(#|$)' |
      while read -r name; do if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi; done
  }
  : >"$work/allowed"
  : >"$work/denied"
  while read -r line; do
    value=${line#SystemCallFilter=}
    list=$work/allowed
    if [[ $value == ~* ]]; then list=$work/denied; value=${value#\~}; fi
    for name in $value; do
      if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
    done >>"$list"
  done < <(grep '^SystemCallFilter=' "$unit")
  sort -u "$work/allowed" -o "$work/allowed"
  sort -u "$work/denied" -o "$work/denied"
  comm -23 "$work/allowed" "$work/denied" >"$work/admitted"
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work/strace.log" 2>/dev/null | sort -u >"$work/used"
  families=$(grep '^RestrictAddressFamilies=' "$unit" | cut -d= -f2)
  : >"$out"
  [[ $status -eq 0 ]] || { echo "run ended with status $status"; cat "$work/run.out" "$work/run.err"; } >>"$out" 2>/dev/null
  grep -q '^tz61_dns_valid{' "$work/metrics" 2>/dev/null || echo "the scrape shows no tz61_dns_valid series" >>"$out"
  [[ -s $work/used ]] || echo "strace recorded no system calls" >>"$out"
  comm -23 "$work/used" "$work/admitted" | sed 's/^/system call outside SystemCallFilter: /' >>"$out"
  grep -oE 'socket\(AF_[A-Z0-9]+' "$work/strace.log" 2>/dev/null | cut -d'(' -f2 | sort -u |
    while read -r family; do
      [[ " $families " == *" $family "* ]] || echo "socket family outside RestrictAddressFamilies: $family"
    done >>"$out"
  if [[ ! -s $out ]]; then
    pass "sandbox: $(wc -l <"$work/used") system calls of a run, all within the unit's filter and address families"
  else
    fail "sandbox" "$out"
  fi
fi

# lintian: errors and warnings fail; the tags kept on purpose are overridden, with the reasons, in
# deploy/debian/lintian-overrides. Info tags are shown, and fail only for hardening: the package
# is the release build with Debian's hardening flags.
lintian --fail-on error,warning --display-info "$deb" >"$out" 2>&1
status=$?
grep -v 'running with root privileges is not recommended' "$out" >"$work/lintian"
grep -q ' hardening-no-' "$work/lintian" && status=1
if [[ $status -eq 0 ]]; then
  info=$(awk '/^I:/ { print $3 }' "$work/lintian" | sort -u | tr '\n' ' ')
  pass "lintian: no errors or warnings${info:+; info: $info}"
else
  fail "lintian" "$work/lintian"
fi

checks_done package

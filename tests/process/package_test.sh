#!/usr/bin/env bash
# Checks the Debian package: its contents after `dpkg -x`, its control data, and lintian.
#
# Which package: $TZ61_PACKAGE_DEB if set (e.g. build-package/*.deb from scripts/package.sh);
# otherwise cpack runs on the build tree of the binary under test ($TZ61_BINARY, as CTest passes
# it), which is already built, so nothing is compiled; without either, scripts/package.sh makes
# build-package/ (reused when it is there). The packaged binary is started only with --help, and
# only inside a network namespace of its own.
set -uo pipefail

src=${TZ61_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $1" >&2
  if [[ -n "${2:-}" && -s "$2" ]]; then sed 's/^/    /' "$2" >&2; fi
}
for tool in dpkg dpkg-deb cpack lintian gzip cmp; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/deps.sh --test installs it)" >&2
    exit 1
  fi
done

out=$work/out
deb=${TZ61_PACKAGE_DEB:-}
if [[ -z $deb ]]; then
  build=${TZ61_BINARY:+$(dirname "$TZ61_BINARY")}
  if [[ -n $build && -f $build/CPackConfig.cmake ]]; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$out" 2>&1
    deb=$(ls "$work"/cpack/*.deb 2>/dev/null | head -1)
  else
    "$src/scripts/package.sh" >"$out" 2>&1
    deb=$(ls "$src"/build-package/*.deb 2>/dev/null | head -1)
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
  gzip -dc "$root/usr/share/man/man1/tz61-stats.1.gz" | cmp -s - "$src/deploy/tz61-stats.1" ||
    echo "does not unpack to deploy/tz61-stats.1: usr/share/man/man1/tz61-stats.1.gz" >>"$out"
else
  echo "missing: usr/share/man/man1/tz61-stats.1.gz" >>"$out"
fi
check_same usr/lib/systemd/system/tz61-stats.service "$src/deploy/tz61-stats.service"
check_same usr/share/doc/tz61-stats/copyright "$src/deploy/debian/copyright"
check_same usr/share/lintian/overrides/tz61-stats "$src/deploy/debian/lintian-overrides"
[[ -f $root/usr/share/doc/tz61-stats/changelog.gz ]] || echo "missing: usr/share/doc/tz61-stats/changelog.gz" >>"$out"
for f in prometheus/prometheus.yml prometheus/rules/tz61.rules.yml prometheus/tests/tz61.rules.test.yml \
  grafana/tz61-stats.json; do
  check_same "usr/share/doc/tz61-stats/examples/$f" "$src/deploy/$f"
done
# Nothing outside /usr, nothing unexpected under it.
(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
grep -vxE 'usr/bin/tz61-stats|usr/lib/systemd/system/tz61-stats\.service|usr/share/man/man1/tz61-stats\.1\.gz|usr/share/doc/tz61-stats/(copyright|changelog\.gz|examples/.+)|usr/share/lintian/overrides/tz61-stats' \
  "$work/files" | sed 's/^/unexpected: /' >>"$out"
if [[ ! -s $out ]]; then
  pass "contents: binary, manual page, unit, examples, copyright, changelog ($(wc -l <"$work/files") files)"
else
  fail "contents" "$out"
fi

# The examples as installed still pass promtool (the rules test finds its rules beside it).
if command -v promtool >/dev/null; then
  if promtool check config "$root/usr/share/doc/tz61-stats/examples/prometheus/prometheus.yml" >"$out" 2>&1 &&
    promtool test rules "$root/usr/share/doc/tz61-stats/examples/prometheus/tests/tz61.rules.test.yml" >>"$out" 2>&1; then
    pass "installed examples pass promtool"
  else
    fail "installed examples fail promtool" "$out"
  fi
fi

# Control data.
version=$(sed -nE 's/^project\(tz61-stats VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
dpkg-deb --info "$deb" >"$work/info" 2>&1
: >"$out"
field() { dpkg-deb --field "$deb" "$1" 2>/dev/null; }
[[ $(field Package) == tz61-stats ]] || echo "Package: $(field Package)" >>"$out"
[[ $(field Version) == "$version" ]] || echo "Version: $(field Version), CMakeLists.txt has $version" >>"$out"
[[ $(field Architecture) == "$arch" ]] || echo "Architecture: $(field Architecture), host $arch" >>"$out"
[[ $(field Section) == net ]] || echo "Section: $(field Section)" >>"$out"
[[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || echo "Maintainer: $(field Maintainer)" >>"$out"
[[ $(field Description) == "Prometheus exporter for the DNS infrastructure of the tz61 network"* ]] ||
  echo "Description: $(field Description | head -1)" >>"$out"
# dpkg-shlibdeps found the shared libraries the binary links.
for lib in libc6 libstdc++6 libldns3 libprometheus-cpp-core1.0; do
  field Depends | grep -q "\\b$lib\\b" || echo "Depends lacks $lib: $(field Depends)" >>"$out"
done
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

# lintian: errors and warnings fail; the tags kept on purpose are overridden, with the reasons, in
# deploy/debian/lintian-overrides. Info tags are shown, not failed on: a build tree without
# Debian's hardening flags (scripts/package.sh sets them) gives hardening-no-* there.
lintian --fail-on error,warning --display-info "$deb" >"$out" 2>&1
status=$?
grep -v 'running with root privileges is not recommended' "$out" >"$work/lintian"
if [[ $status -eq 0 ]]; then
  info=$(awk '/^I:/ { print $3 }' "$work/lintian" | sort -u | tr '\n' ' ')
  pass "lintian: no errors or warnings${info:+; info: $info}"
else
  fail "lintian" "$work/lintian"
fi

echo "package checks: $passed passed, $failed failed"
((failed == 0))

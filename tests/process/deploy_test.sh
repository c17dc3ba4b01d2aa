#!/usr/bin/env bash
# Checks the deployment kit under deploy/ with the tools that read it: systemd's unit verifier (the
# unit, its drop-in example, its conffile), promtool (scrape configuration, rules and their unit
# tests, the dashboard's queries), amtool and a real Alertmanager (the inhibition example), the
# runbook's sections against the alerts, and groff (the manual page). Needs no binary; the
# Alertmanager runs in a network namespace of its own (root; skipped without). Every failed check is reported and makes the
# script exit with status 1.
set -uo pipefail

src=${TZ61_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
deploy=$src/deploy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../support/checks.sh
source "$src/tests/support/checks.sh"

# The systemd unit. The verifier looks for the executable and for the units the service depends
# on, so it runs against a scratch root holding the system's units, the unit under test and a
# stand-in binary. It reports most faults (unknown keys, bad values) as "ignoring" lines with
# status 0, so any output at all is a failure.
check_unit() {
  need systemd-analyze
  local root=$work/root out=$work/unit.out
  mkdir -p "$root/usr/bin" "$root/etc/systemd/system" "$root/usr/lib/systemd"
  cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
  printf '#!/bin/sh\nexit 0\n' >"$root/usr/bin/tz61-stats"
  chmod 755 "$root/usr/bin/tz61-stats"
  cp "$deploy/tz61-stats.service" "$root/etc/systemd/system/"
  if systemd-analyze verify --man=no --root="$root" tz61-stats.service >"$out" 2>&1 && [[ ! -s $out ]]; then
    pass "systemd-analyze verify tz61-stats.service"
  else
    fail "systemd-analyze verify tz61-stats.service" "$out"
  fi
  # The same with the drop-in example for a Prometheus host in place.
  mkdir -p "$root/etc/systemd/system/tz61-stats.service.d"
  cp "$deploy/systemd/allow-prometheus.conf" "$root/etc/systemd/system/tz61-stats.service.d/"
  if systemd-analyze verify --man=no --root="$root" tz61-stats.service >"$out" 2>&1 && [[ ! -s $out ]]; then
    pass "systemd-analyze verify tz61-stats.service with the allow-prometheus.conf drop-in"
  else
    fail "systemd-analyze verify with the allow-prometheus.conf drop-in" "$out"
  fi
  rm -r "$root/etc/systemd/system/tz61-stats.service.d"

  # The conffile the unit reads sets ARGS, empty as shipped, and nothing else.
  if env -i sh -c 'set -a; . "$1"; env' sh "$deploy/tz61-stats.default" >"$out" 2>&1 &&
    [[ $(grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' -e '^OLDPWD=' "$out") == "ARGS=" ]] &&
    grep -qxF 'EnvironmentFile=-/etc/default/tz61-stats' "$deploy/tz61-stats.service"; then
    pass "conffile /etc/default/tz61-stats sets ARGS= (empty), read by the unit"
  else
    fail "conffile tz61-stats.default" "$out"
  fi

  # The settings the service relies on: the orderly stop is the interrupt, options come from
  # the environment, and the hardening stays in place.
  local key missing=()
  for key in 'KillSignal=SIGINT' 'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
    'ProtectHome=yes' 'PrivateTmp=yes' 'PrivateDevices=yes' 'CapabilityBoundingSet=' \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'Restart=on-failure' \
    'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes' \
    'ExecStart=/usr/bin/tz61-stats $ARGS' 'IPAddressDeny=any' 'IPAddressAllow=localhost' \
    'IPAddressAllow=10.61.0.0/16 fd61:7a36::/32'; do
    grep -qxF "$key" "$deploy/tz61-stats.service" || missing+=("$key")
  done
  if ((${#missing[@]} == 0)); then
    pass "unit settings present"
  else
    printf '%s\n' "${missing[@]}" >"$out"
    fail "unit settings missing" "$out"
  fi

  # The offline security review scores the sandbox (0 = fully confined, 10 = none); anything above
  # 2 means a hardening line went missing.
  if systemd-analyze security --offline=yes --root="$root" --threshold=20 tz61-stats.service >"$out" 2>&1; then
    pass "systemd-analyze security: $(grep -o 'exposure level.*' "$out" | head -1)"
  else
    fail "systemd-analyze security exposure above 2.0" "$out"
  fi
}

# The Alertmanager example, and the runbook: every alert links a section of it that exists, every
# section belongs to an alert, and every alert name the inhibitions mention is one of the rules'.
check_alerting() {
  need amtool python3
  local out=$work/alerting.out
  if amtool check-config "$deploy/alertmanager/alertmanager.yml" >"$out" 2>&1; then
    pass "amtool check-config alertmanager.yml"
  else
    fail "amtool check-config alertmanager.yml" "$out"
  fi
  if python3 - "$deploy" >"$out" 2>&1 <<'PY'
import re, sys, yaml
deploy = sys.argv[1]
rules = [r for g in yaml.safe_load(open(f"{deploy}/prometheus/rules/tz61.rules.yml"))["groups"] for r in g["rules"]]
alerts = {r["alert"]: r for r in rules if "alert" in r}
sections = {line[3:].strip() for line in open(f"{deploy}/runbook.md") if line.startswith("## ")}
page = open(f"{deploy}/prometheus/consoles/tz61-runbook.html").read()
anchors = set(re.findall(r'<h2 id="([^"]+)"', page))
base = "{{ with $externalLabels.tz61_runbook }}{{ . }}{{ else }}{{ $externalURL }}/consoles/tz61-runbook.html{{ end }}"
faults = []
for name, rule in alerts.items():
    url = rule.get("annotations", {}).get("runbook_url", "")
    if url != f"{base}#{name.lower()}":
        faults.append(f"{name}: runbook_url {url!r}")
    if name not in sections:
        faults.append(f"{name}: no section '## {name}' in runbook.md")
    if name.lower() not in anchors:
        faults.append(f"{name}: no anchor id={name.lower()!r} in consoles/tz61-runbook.html")
faults += [f"runbook section {s!r} has no alert" for s in sorted(sections - set(alerts))]
am = yaml.safe_load(open(f"{deploy}/alertmanager/alertmanager.yml"))
for rule in am["inhibit_rules"]:
    for m in rule["source_matchers"] + rule["target_matchers"]:
        pattern = re.fullmatch(r'alertname(=~|=)"?([^"]*)"?', m).group(2)
        if not any(re.fullmatch(pattern, a) for a in alerts):
            faults.append(f"inhibit matcher {m} matches no alert")
print("\n".join(faults) or f"{len(alerts)} alerts, {len(sections)} runbook sections")
sys.exit(1 if faults else 0)
PY
  then
    pass "runbook: a section per alert, linked from its annotations ($(tail -1 "$out")); inhibitions name real alerts"
  else
    fail "runbook links or inhibitions" "$out"
  fi
  if python3 "$src/scripts/runbook_html.py" --check >"$out" 2>&1; then
    pass "runbook: $(tail -1 "$out")"
  else
    fail "runbook HTML out of date" "$out"
  fi
}

# The inhibitions at work: a real Alertmanager with the example configuration, in a network
# namespace of its own, gets alerts of four instances, each with an instance-wide cause and the
# per-server or registry alerts it explains, plus one alert of another cause; it must mark exactly
# the explained ones inhibited, each by the alert of its own instance.
check_inhibitions() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "skip: Alertmanager inhibitions (needs root for a network namespace)"
    return
  fi
  need prometheus-alertmanager unshare
  local out=$work/inhibit.out
  if unshare --net python3 - "$deploy/alertmanager/alertmanager.yml" "$work/am" >"$out" 2>&1 <<'PY'
import json, subprocess, sys, time, urllib.request
config, storage = sys.argv[1:3]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
am = subprocess.Popen(["prometheus-alertmanager", f"--config.file={config}", f"--storage.path={storage}",
                       "--web.listen-address=127.0.0.1:19093", "--cluster.listen-address=", "--log.level=warn"])
base = "http://127.0.0.1:19093"
try:
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(base + "/-/ready", timeout=2)
            break
        except OSError:
            if time.monotonic() > deadline or am.poll() is not None:
                sys.exit("Alertmanager did not come up")
            time.sleep(0.2)
    server = {"role": "basalt", "owner": "basalt-net", "name": "ber1", "ip": "6", "addr": "[fd61:7a36:b:1::53]:53"}
    master = {"role": "master", "owner": "cobalt-net", "name": "c.master.tz61", "ip": "6", "addr": "[fd61:7a36:c::1]:53"}
    server4 = {"role": "delegation", "owner": "basalt-net", "name": "basalt.delegation-servers.tz61", "ip": "4",
               "addr": "10.61.20.53:53"}
    cases = [  # (alertname, instance, extra labels, inhibited by)
        ("TZ61DNSUnreachable", "a", {}, None),
        ("TZ61DNSServerDown", "a", server, "TZ61DNSUnreachable"),
        ("TZ61DNSMasterDown", "a", master, "TZ61DNSUnreachable"),
        ("TZ61DNSAllMastersDown", "b", {}, None),
        ("TZ61DNSMasterDown", "b", master, "TZ61DNSAllMastersDown"),
        ("TZ61DNSSerialLagging", "b", server, "TZ61DNSAllMastersDown"),
        ("TZ61DNSServerDown", "b", server, None),
        ("TZ61StatsStalled", "c", {}, None),
        ("TZ61RegistryFetchFailing", "c", {"metric": "update"}, "TZ61StatsStalled"),
        ("TZ61DNSZoneStale", "d", {}, None),
        ("TZ61DNSSerialOld", "d", server, "TZ61DNSZoneStale"),
        ("TZ61DNSIPVersionUnreachable", "e", {"ip": "6"}, None),
        ("TZ61DNSServerDown", "e", server, "TZ61DNSIPVersionUnreachable"),
        ("TZ61DNSMasterDown", "e", master, "TZ61DNSIPVersionUnreachable"),
        ("TZ61DNSServerDown", "e", server4, None),
        ("TZ61DNSVantagePointZoneStale", "f", {}, None),
        ("TZ61DNSSerialOld", "f", server, "TZ61DNSVantagePointZoneStale"),
    ]
    alerts = [{"labels": {"alertname": name, "job": "tz61", "instance": f"{inst}.example:8001", **extra}}
              for name, inst, extra, _ in cases]
    request = urllib.request.Request(base + "/api/v2/alerts", data=json.dumps(alerts).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(request, timeout=5)
    fingerprints = {}
    deadline = time.monotonic() + 10
    while True:
        got = json.load(urllib.request.urlopen(base + "/api/v2/alerts", timeout=5))
        by_key = {(a["labels"]["alertname"], a["labels"]["instance"][0], a["labels"].get("addr", "")): a for a in got}
        if len(by_key) == len(cases) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    faults = []
    for name, inst, extra, source in cases:
        alert = by_key.get((name, inst, extra.get("addr", "")))
        if alert is None:
            faults.append(f"{name} {extra.get('addr', '')} of {inst}: not received")
            continue
        inhibitors = alert["status"]["inhibitedBy"]
        sources = {a["fingerprint"]: a["labels"]["alertname"] + "/" + a["labels"]["instance"][0] for a in got}
        seen = sorted(sources.get(f, f) for f in inhibitors)
        want = [f"{source}/{inst}"] if source else []
        if seen != want:
            faults.append(f"{name} {extra.get('addr', '')} of {inst}: inhibited by {seen}, expected {want}")
    print("\n".join(faults) or f"{sum(1 for c in cases if c[3])} of {len(cases)} alerts inhibited, each by its instance's cause")
    sys.exit(1 if faults else 0)
finally:
    am.terminate()
    am.wait()
PY
  then
    pass "Alertmanager inhibitions: $(tail -1 "$out")"
  else
    fail "Alertmanager inhibitions" "$out"
  fi
}

# The Prometheus configuration, the rules and the rules' unit tests.
check_prometheus() {
  need promtool
  local out=$work/prom.out
  if promtool check config "$deploy/prometheus/prometheus.yml" >"$out" 2>&1; then
    pass "promtool check config prometheus.yml"
  else
    fail "promtool check config prometheus.yml" "$out"
  fi
  if promtool check rules "$deploy/prometheus/rules/tz61.rules.yml" >"$out" 2>&1; then
    pass "promtool check rules tz61.rules.yml"
  else
    fail "promtool check rules tz61.rules.yml" "$out"
  fi
  if promtool test rules "$deploy/prometheus/tests/tz61.rules.test.yml" >"$out" 2>&1; then
    pass "promtool test rules tz61.rules.test.yml"
  else
    fail "promtool test rules tz61.rules.test.yml" "$out"
  fi
  if promtool test rules "$deploy/prometheus/tests/tz61.propagation.test.yml" >"$out" 2>&1; then
    pass "promtool test rules tz61.propagation.test.yml"
  else
    fail "promtool test rules tz61.propagation.test.yml" "$out"
  fi
}

# The Grafana dashboard: its queries use only what the exporter publishes, parse as PromQL and
# return data from series shaped like the exporter's. The rules' expressions get the same name check.
check_queries() {
  need promtool python3
  local out=$work/queries.out dir=$work/queries
  mkdir -p "$dir"
  if python3 "$src/tests/process/deploy_queries.py" "$deploy/grafana/tz61-stats.json" \
    "$deploy/prometheus/rules/tz61.rules.yml" "$dir" >"$out" 2>&1; then
    pass "dashboard and rules use only published metric and label names ($(tail -1 "$out"))"
  else
    fail "dashboard or rules refer to names the exporter does not publish" "$out"
  fi
  if [[ -s $dir/dashboard.rules.yml ]] && promtool check rules "$dir/dashboard.rules.yml" >"$out" 2>&1; then
    pass "dashboard queries parse (promtool check rules)"
  else
    fail "dashboard queries do not parse" "$out"
  fi
  if [[ -s $dir/dashboard.test.yml ]] && promtool test rules "$dir/dashboard.test.yml" >"$out" 2>&1; then
    pass "dashboard queries return data from exporter-shaped series"
  else
    fail "dashboard queries return nothing from exporter-shaped series" "$out"
  fi
}

# The dashboard's scales: the "Last round" colours are counted in refresh intervals (two and three,
# where TZ61StatsStalled fires), so they hold for any --Refresh; and no graph draws the open
# descriptors on the axis of their limit, thousands of times larger.
check_dashboard_scales() {
  need python3
  local out=$work/scales.out
  if python3 - "$deploy/grafana/tz61-stats.json" >"$out" 2>&1 <<'PY'
import json, sys
panels = json.load(open(sys.argv[1]))["panels"]
faults = []
last = [p for p in panels if p.get("title") == "Last round"]
if len(last) != 1:
    faults.append(f"{len(last)} panels titled 'Last round'")
for p in last:
    exprs = [t["expr"] for t in p["targets"]]
    steps = [s["value"] for s in p["fieldConfig"]["defaults"]["thresholds"]["steps"] if s["value"] is not None]
    if exprs != ['instance:tz61_collection_age:intervals{job=~"$job",instance=~"$instance"}'] or steps != [2, 3]:
        faults.append(f"Last round: {exprs}, thresholds {steps}: not in refresh intervals")
for p in panels:
    exprs = " ".join(t.get("expr", "") for t in p.get("targets", []))
    if p.get("type") == "timeseries" and "process_open_fds" in exprs and "process_max_fds" in exprs:
        faults.append(f"{p['title']}: open descriptors and their limit on one axis")
fds = [p for p in panels if any("process_max_fds" in t.get("expr", "") for t in p.get("targets", []))]
if not fds:
    faults.append("no panel shows the descriptor limit")
print("\n".join(faults) or "Last round in intervals (2, 3); descriptors apart from their limit")
sys.exit(1 if faults else 0)
PY
  then
    pass "dashboard scales: $(tail -1 "$out")"
  else
    fail "dashboard scales" "$out"
  fi
}

# The manual page: groff with every warning on, and man as lintian runs it, must print nothing; the
# rendered page names the options, the metrics, the exit statuses and the signals.
check_manual() {
  need groff man
  local page=$deploy/tz61-stats.1 out=$work/man.out text=$work/man.txt
  if LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" >"$out" 2>&1 && [[ ! -s $out ]]; then
    pass "groff -man -ww tz61-stats.1"
  else
    fail "groff -man -ww tz61-stats.1 warns" "$out"
  fi
  if LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>"$out" >/dev/null &&
    [[ ! -s $out ]]; then
    pass "man --warnings -l tz61-stats.1"
  else
    fail "man --warnings -l tz61-stats.1 warns" "$out"
  fi
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b >"$text"
  local word missing=()
  for word in -l, --LogLevel -b, --BindAddress -i, --Refresh tz61_dns_valid tz61_dns_soa tz61_dns_rtt \
    tz61_dns_stime tz61_dns_propagation_seconds tz61_dns_serial_changes_total tz61_dns_commit \
    'metric="update"' 'metric="invalid"' process_ \
    promhttp_metric_handler_requests_total 'EXIT STATUS' SIGINT SIGTERM 'network namespace' \
    '“TZ61 Stats Server Starting”' '“Unable to start server”' '“Server shutting down”'; do
    grep -qF -- "$word" "$text" || missing+=("$word")
  done
  if ((${#missing[@]} == 0)); then
    pass "manual page covers options, metrics, exit statuses and signals"
  else
    printf '%s\n' "${missing[@]}" >"$out"
    fail "manual page lacks" "$out"
  fi
}

check_unit
check_alerting
check_inhibitions
check_prometheus
check_queries
check_dashboard_scales
check_manual

checks_done deploy

#!/usr/bin/env python3
"""Checks the PromQL of the deployment kit against what the exporter publishes.

Usage: deploy_queries.py DASHBOARD RULES WORKDIR

- Reads every "expr" of the Grafana dashboard (panels and annotations), and the queries of its
  template variables, with the dashboard's own variables replaced by what Grafana would put in
  ($__rate_interval and the like become 5m; a variable set to "All" becomes the alternation of its
  values, since no variable has an allValue of its own).
- Every metric name in them must be one the exporter publishes or one the rules record, every label
  name one its series carry; the same holds for the rules' expressions. Every series selector of a
  panel carries job=~"$job" and instance=~"$instance", so that the dashboard stays with the
  exporter's jobs on a Prometheus shared with other exporters.
- Writes WORKDIR/dashboard.rules.yml, each dashboard query as a recording rule, for
  `promtool check rules` (the PromQL parser), and WORKDIR/dashboard.test.yml, a promtool unit test
  with the rules loaded, in which every query, run against series shaped like the exporter's beside
  those of an unrelated job ("node", with its own up and process metrics), must return something
  and nothing of the other job.

Imported by the lab test, which runs the same queries against a real Prometheus.

Prints one line per fault and exits with status 1 if there is any.
"""
import json
import os
import re
import sys

import yaml

METRICS = {
    "tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_stime", "tz61_dns_valid", "tz61_dns_commit",
    "tz61_dns_propagation_seconds", "tz61_dns_serial_changes_total",
    "process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
    "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight",
    "tz61_collection_duration_seconds", "tz61_collection_last_completion_timestamp_seconds",
    "tz61_collection_interval_seconds", "up", "ALERTS",
}
# The exporter's labels, plus the two that the scrape adds, the target label of the shipped scrape
# configuration, the external label of a vantage point's Prometheus (prometheus/vantage-point.yml)
# and the metric name itself.
LABELS = {"role", "owner", "name", "ip", "addr", "metric", "code", "job", "instance", "exporter", "vantage",
          "__name__", "alertname", "alertstate"}

KEYWORDS = {"and", "or", "unless", "bool", "offset", "atan2", "inf", "nan", "by", "without", "on",
            "ignoring", "group_left", "group_right"}
AGGREGATIONS = {"sum", "avg", "count", "min", "max", "group", "stddev", "stdvar", "topk", "bottomk",
                "quantile", "count_values"}
GROUPING = {"by", "without", "on", "ignoring", "group_left", "group_right"}
NUMBER = re.compile(r"[0-9.](?:[0-9A-Za-z.]|(?<=[eE])[+-])*")
IDENT = re.compile(r"[A-Za-z_:][A-Za-z0-9_:]*")
MATCHER = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*("(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\')\s*,?')


def all_value(values):
    """What Grafana puts in for a multi-value or "All" variable without an allValue, in a regex
    matcher of a Prometheus query: the values, regex-escaped, as an alternation."""
    return "(" + "|".join(re.sub(r"[\\^$.|?*+()\[\]{}]", lambda m: "\\\\" + m.group(0), v)
                          for v in sorted(values)) + ")"


def substitute(expr, variables=None):
    """What Grafana sends for its built-in intervals and the dashboard's variables; variables
    maps a name to its value (default: anything)."""
    expr = re.sub(r"\$\{?__(rate_interval|interval|range)\}?", "5m", expr)
    expr = re.sub(r"\$__(interval_ms|range_s|range_ms)", "300", expr)
    variables = variables or {}
    return re.sub(r"\$\{(\w+)(:\w+)?\}|\$(\w+)",
                  lambda m: variables.get(m.group(1) or m.group(3), ".*"), expr)


def names(expr, selectors=None):
    """Returns (metric names, label names) that a PromQL expression refers to. If selectors is a
    list, appends (metric name or None, {label: (operator, value)}) for each series selector."""
    metrics, labels = set(), set()
    pending = None  # the metric name just read, whose matchers may follow
    i, n = 0, len(expr)
    prev_ident = None
    while i < n:
        c = expr[i]
        if c.isspace():
            i += 1
            continue
        if c in "\"'`":
            j = i + 1
            while j < n and expr[j] != c:
                j += 2 if expr[j] == "\\" and c != "`" else 1
            i = j + 1
            prev_ident = None
            continue
        if c == "{":
            j = expr.index("}", i)
            body = expr[i + 1:j]
            pos = 0
            matchers = {}
            while pos < len(body.strip()):
                m = MATCHER.match(body, pos)
                if not m:
                    raise ValueError(f"cannot read label matchers {{{body}}}")
                labels.add(m.group(1))
                matchers[m.group(1)] = (m.group(2), m.group(3)[1:-1])
                if m.group(1) == "__name__" and m.group(2) == "=":
                    metrics.add(m.group(3)[1:-1])
                pos = m.end()
            if selectors is not None:
                selectors.append((pending, matchers))
            pending = None
            i = j + 1
            prev_ident = None
            continue
        if pending is not None and selectors is not None:
            selectors.append((pending, {}))
        pending = None
        if c == "[":
            i = expr.index("]", i) + 1
            continue
        if c.isdigit() or (c == "." and i + 1 < n and expr[i + 1].isdigit()):
            i = NUMBER.match(expr, i).end()  # a number or a duration (5m, 1h30m, 1e+06)
            continue
        m = IDENT.match(expr, i)
        if m:
            word = m.group(0)
            j = m.end()
            while j < n and expr[j].isspace():
                j += 1
            if word in GROUPING:
                if j < n and expr[j] == "(":
                    k = expr.index(")", j)
                    labels.update(x.strip() for x in expr[j + 1:k].split(",") if x.strip())
                    i = k + 1
                else:
                    i = j
                continue
            if word.lower() in KEYWORDS or word in AGGREGATIONS:
                i = m.end()
                continue
            if j < n and expr[j] == "(":
                i = m.end()  # a function or an aggregation
                continue
            metrics.add(word)
            pending = word
            i = m.end()
            continue
        i += 1
    if pending is not None and selectors is not None:
        selectors.append((pending, {}))
    return metrics, labels


def needs_change(expr):
    """Whether a query reads the propagation series, which exist only once some server has
    changed its serial while the exporter ran."""
    metrics, _ = names(expr)
    return any("_propagation" in metric for metric in metrics)


def variables_at_all(dashboard, query):
    """The dashboard's query variables as Grafana fills them in with each at "All": the values
    that each one's label_values() finds, run in order by `query` (an instant query of a real
    Prometheus, giving [(labels, value)]), later variables with the earlier ones put in."""
    variables = {}
    for var in dashboard["templating"]["list"]:
        if var.get("type") != "query":
            continue
        q = var["query"]["query"] if isinstance(var["query"], dict) else var["query"]
        m = re.fullmatch(r"\s*label_values\((.*),\s*(\w+)\s*\)\s*", q)
        expr = substitute(m.group(1), variables)
        values = sorted({labels[m.group(2)] for labels, _ in query(f"count by ({m.group(2)}) ({expr})")})
        variables[var["name"]] = all_value(values)
    return variables


def dashboard_queries(dashboard):
    """(where, expr) for every panel query and every template variable query of the dashboard."""
    out = []

    def walk(node, where):
        if isinstance(node, dict):
            title = node.get("title", where)
            if isinstance(node.get("expr"), str):
                out.append((f"panel '{title}' query {node.get('refId', '?')}", node["expr"]))
            for key, value in node.items():
                if key != "templating":
                    walk(value, title)
        elif isinstance(node, list):
            for item in node:
                walk(item, where)

    walk(dashboard.get("panels", []), "dashboard")
    for note in dashboard.get("annotations", {}).get("list", []):
        if isinstance(note.get("expr"), str):
            out.append((f"annotation '{note.get('name')}'", note["expr"]))
    for var in dashboard.get("templating", {}).get("list", []):
        if var.get("type") != "query":
            continue
        q = var.get("query")
        q = q.get("query") if isinstance(q, dict) else q
        m = re.fullmatch(r"\s*label_values\((.*),\s*(\w+)\s*\)\s*", q or "")
        if m:
            out.append((f"variable '{var['name']}'", m.group(1)))
            out.append((f"variable '{var['name']}' label", f"count by ({m.group(2)}) ({m.group(1)})"))
            continue
        m = re.fullmatch(r"\s*query_result\((.*)\)\s*", q or "")
        if m:
            out.append((f"variable '{var['name']}'", m.group(1)))
            continue
        out.append((f"variable '{var['name']}'", None))
    return out


def rule_exprs(path):
    """(name, expr) of every rule of a rules file, and the names it records."""
    with open(path, encoding="utf-8") as f:
        groups = yaml.safe_load(f)["groups"]
    exprs, recorded = [], set()
    for group in groups:
        for rule in group["rules"]:
            name = rule.get("record") or rule.get("alert")
            exprs.append((name, rule["expr"]))
            if "record" in rule:
                recorded.add(name)
    return exprs, recorded


def check_names(where, expr, allowed_metrics, faults):
    try:
        metrics, labels = names(expr)
    except ValueError as e:
        faults.append(f"{where}: {e}: {expr}")
        return
    for metric in sorted(metrics - allowed_metrics):
        faults.append(f"{where}: metric {metric} is not published by tz61-stats: {expr}")
    for label in sorted(labels - LABELS):
        faults.append(f"{where}: label {label} is not on any tz61-stats series: {expr}")


# Series as one Prometheus scrape of the exporter gives them, one sample a minute: servers in each of
# the four validity states (one that never answered has only tz61_dns_valid), the two commit
# gauges, the collection gauges, the process metrics and the handler's counters; and beside them
# an unrelated job with metrics of the same names. The test clock starts at 0, so the zone's serial,
# published ten minutes before, is -600; a round completes every minute. At minute 28 a new serial
# comes (the annotation), at minute 30, when the queries run, the master's registry fetch fails.
OTHER_JOB = "node"
JOB, INSTANCE = "tz61-stats", "localhost:8001"


def test_series():
    base = f'job="{JOB}",instance="{INSTANCE}"'
    servers = [
        ("master", "aurora-net", "a.master.tz61", "6", "[fd61:7a36:a::1]:53", 0),
        ("master", "cobalt-net", "c.master.tz61", "6", "[fd61:7a36:c::1]:53", 1),
        ("recursive", "tz61-anycast", "a0.recursive-servers.tz61", "4", "10.61.0.53:53", 0),
        ("delegation", "basalt-net", "basalt.delegation-servers.tz61", "6", "[fd61:7a36:b:53::53]:53", 2),
        ("basalt", "basalt-net", "ber1", "6", "[fd61:7a36:b:1::53]:53", 3),
        ("dune", "dune-net", "chi1", "6", "[fd61:7a36:d:1::53]:53", None),
    ]
    series = [(f"up{{{base}}}", "1x60")]
    for role, owner, name, ip, addr, valid in servers:
        labels = f'{base},role="{role}",owner="{owner}",name="{name}",ip="{ip}",addr="{addr}"'
        series.append((f"tz61_dns_valid{{{labels}}}", f"{3 if valid is None else valid}x60"))
        if valid is not None:
            series.append((f"tz61_dns_soa{{{labels}}}", "-600x27 0x32"))
            series.append((f"tz61_dns_rtt{{{labels}}}", "42x60"))
            series.append((f"tz61_dns_stime{{{labels}}}", "600+60x27 1680+60x32"))
            # The serial of minute 28 is the first change these servers take up since the start.
            series.append((f"tz61_dns_propagation_seconds{{{labels}}}", "_x28 1680x32"))
            series.append((f"tz61_dns_serial_changes_total{{{labels}}}", "0x27 1x32"))
    series.append((f'tz61_dns_commit{{{base},metric="update"}}', "0+60x29 -2 1860+60x29"))
    series.append((f'tz61_dns_commit{{{base},metric="invalid"}}', "0x60"))
    series.append((f"tz61_collection_interval_seconds{{{base}}}", "60x60"))
    series.append((f"tz61_collection_duration_seconds{{{base}}}", "4x60"))
    series.append((f"tz61_collection_last_completion_timestamp_seconds{{{base}}}", "1+60x60"))
    for job, inst in ((JOB, INSTANCE), (OTHER_JOB, "localhost:9100")):
        b = f'job="{job}",instance="{inst}"'
        if job != JOB:
            series.append((f"up{{{b}}}", "1x60"))
        series.append((f"process_cpu_seconds_total{{{b}}}", "0+0.05x60"))
        for metric in ("process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
                       "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
                       "process_start_time_seconds"):
            series.append((f"{metric}{{{b}}}", "1000x60"))
        for code in ("200", "500", "503"):
            series.append((f'promhttp_metric_handler_requests_total{{{b},code="{code}"}}',
                           "0+1x60" if code == "200" else "0x60"))
        series.append((f"promhttp_metric_handler_requests_in_flight{{{b}}}", "1x60"))
    return series


def selector_faults(where, expr):
    """A panel's series selectors must all carry the job and instance variables."""
    selectors = []
    names(expr, selectors)
    faults = []
    for metric, matchers in selectors:
        for label, var in (("job", "$job"), ("instance", "$instance")):
            if matchers.get(label) != ("=~", var):
                faults.append(f"{where}: selector {metric or ''}{{...}} lacks {label}=~\"{var}\": {expr}")
    return faults


def yaml_quote(text):
    return "'" + text.replace("'", "''") + "'"


def main():
    dashboard_path, rules_path, work = sys.argv[1:4]
    faults = []
    with open(dashboard_path, encoding="utf-8") as f:
        dashboard = json.load(f)

    # Grafana refuses or mixes up panels with one id, and queries with one refId in a panel.
    seen = set()
    for panel in dashboard.get("panels", []):
        if panel.get("id") in seen:
            faults.append(f"panel '{panel.get('title')}': id {panel.get('id')} used twice")
        seen.add(panel.get("id"))
        refs = [t.get("refId") for t in panel.get("targets", [])]
        if len(refs) != len(set(refs)):
            faults.append(f"panel '{panel.get('title')}': refIds {refs} not unique")
        if "gridPos" not in panel:
            faults.append(f"panel '{panel.get('title')}': no gridPos")
    # "All" must stand for the values the variable's own query finds, not for anything.
    for var in dashboard.get("templating", {}).get("list", []):
        if var.get("includeAll") and var.get("allValue"):
            faults.append(f"variable '{var['name']}': allValue {var['allValue']!r} matches other jobs' series")

    exprs, recorded = rule_exprs(rules_path)
    if not exprs:
        faults.append(f"{rules_path}: no rules found")
    for name, expr in exprs:
        check_names(f"rule {name}", expr, METRICS | recorded, faults)

    variables = {"job": all_value([JOB]), "instance": all_value([INSTANCE])}
    queries = []
    for where, expr in dashboard_queries(dashboard):
        if expr is None:
            faults.append(f"{where}: not a label_values() or query_result() query")
            continue
        if not where.startswith("variable"):
            faults.extend(selector_faults(where, expr))
        expr = substitute(expr, variables)
        check_names(where, expr, METRICS | recorded, faults)
        queries.append((where, expr))
    if not queries:
        faults.append(f"{dashboard_path}: no queries found")

    with open(f"{work}/dashboard.rules.yml", "w", encoding="utf-8") as f:
        f.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (where, expr) in enumerate(queries):
            f.write(f"      # {where}\n      - record: dashboard:query_{i}\n        expr: {yaml_quote(expr)}\n")

    with open(f"{work}/dashboard.test.yml", "w", encoding="utf-8") as f:
        f.write(f"rule_files:\n  - {yaml_quote(os.path.abspath(rules_path))}\nevaluation_interval: 1m\ntests:\n"
                "  - interval: 1m\n    input_series:\n")
        for s, values in test_series():
            f.write(f"      - series: {yaml_quote(s)}\n        values: {yaml_quote(values)}\n")
        f.write("    promql_expr_test:\n")
        for where, expr in queries:
            f.write(f"      # {where}\n      - expr: {yaml_quote(f'count({expr}) > bool 0')}\n"
                    "        eval_time: 30m\n        exp_samples:\n          - labels: '{}'\n            value: 1\n")
            other = f'count by (job) ({expr}) and on (job) group by (job) (up{{job="{OTHER_JOB}"}})'
            f.write(f"      - expr: {yaml_quote(other)}\n        eval_time: 30m\n        exp_samples: []\n")

    for fault in faults:
        print(fault)
    print(f"{len(queries)} dashboard queries, {len(exprs)} rule expressions read")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

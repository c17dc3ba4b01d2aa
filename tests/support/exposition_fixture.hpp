#pragma once
// A small gathered registry that the tests of the exposition formats share:
// a counter, a gauge vector with awkward label values and float forms, a
// summary, a histogram without its +Inf bucket and an untyped value. Built
// through a real MetricsRegistry, so that the order is Gather's.

#include <vector>

#include "service/metrics/family.hpp"

namespace tz61::testing {

// The fixture's families as Gather delivers them.
std::vector<MetricFamily> FixtureFamilies();

// The fixture in the text format 0.0.4.
inline constexpr const char* kFixtureText =
    "# HELP app_requests_total Requests served.\n"
    "# TYPE app_requests_total counter\n"
    "app_requests_total 3\n"
    // A double quote stays as it is in a help text and is escaped in a label value.
    "# HELP app_temperature Temperature with \"quotes\", \\\\ and\\nnew line.\n"
    "# TYPE app_temperature gauge\n"
    "app_temperature{kind=\"v\",site=\"c\"} 0.0001\n"
    "app_temperature{kind=\"v\",site=\"d\"} 2.024050101e+09\n"
    "app_temperature{kind=\"v\",site=\"e\"} 1.234e-05\n"
    "app_temperature{kind=\"w\",site=\"a\"} +Inf\n"
    "app_temperature{kind=\"x\",site=\"b\"} 1e+06\n"
    "app_temperature{kind=\"y\",site=\"a\\\"q\\\"\\\\\\n\"} NaN\n"
    "app_temperature{kind=\"z\",site=\"a\"} -Inf\n"
    "# HELP legacy_value Old style.\n"
    "# TYPE legacy_value untyped\n"
    "legacy_value -0.5\n"
    "# HELP rpc_seconds RPC latency.\n"
    "# TYPE rpc_seconds summary\n"
    "rpc_seconds{method=\"get\",quantile=\"0.5\"} 0.0125\n"
    "rpc_seconds{method=\"get\",quantile=\"0.99\"} 0.25\n"
    "rpc_seconds_sum{method=\"get\"} 12.5\n"
    "rpc_seconds_count{method=\"get\"} 1e+06\n"
    "# HELP size_bytes Sizes.\n"
    "# TYPE size_bytes histogram\n"
    "size_bytes_bucket{le=\"512\"} 1\n"
    "size_bytes_bucket{le=\"1024\"} 3\n"
    "size_bytes_bucket{le=\"+Inf\"} 3\n"
    "size_bytes_sum 1536\n"
    "size_bytes_count 3\n";

}  // namespace tz61::testing

// tz61-stats: Prometheus exporter for the DNS infrastructure of the tz61
// overlay network. This is the composition root: it names the metric sources,
// in the order the collection loop calls them, and hands them to the service
// shell.

#include <memory>
#include <vector>

#include "dns/commit.hpp"
#include "dns/dns.hpp"
#include "service/run.hpp"

int main(int argc, char** argv) {
  return tz61::RunService(argc, argv, tz61::ServiceEnvironment::Default([] {
    std::vector<std::unique_ptr<tz61::Metric>> sources;
    sources.push_back(std::make_unique<tz61::DNSMetrics>(tz61::DefaultLogger(), tz61::RealClock()));
    sources.push_back(std::make_unique<tz61::DNSCommitMetrics>(tz61::DefaultLogger(), tz61::RealClock()));
    return sources;
  }));
}

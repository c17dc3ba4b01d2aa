// tz61-stats: Prometheus exporter for the DNS infrastructure of the tz61
// overlay network. This is the composition root: it tunes the process, names
// the metric sources in the order the collection loop calls them, and hands
// them to the service shell.

#include <memory>
#include <vector>

#include "dns/dns.hpp"
#include "dns/registry/commit.hpp"
#include "service/run.hpp"

int main(int argc, char** argv) {
  tz61::TuneProcess();
  // The sources' I/O (the probe rounds, the registry requests and their kept
  // connections) runs on the collection task's event loop, which start-up
  // hands to the factory.
  const auto env =
      tz61::ServiceEnvironment::Default([](tz61::Logger& log, const tz61::Clock& clock, tz61::EventLoop& events) {
        std::vector<std::unique_ptr<tz61::Metric>> sources;
        sources.push_back(std::make_unique<tz61::dns::DNSMetrics>(log, clock, events));
        sources.push_back(std::make_unique<tz61::dns::DNSCommitMetrics>(log, clock, events));
        return sources;
      });
  return tz61::RunService(argc, argv, env);
}

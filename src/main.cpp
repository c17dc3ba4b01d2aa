// tz61-stats: Prometheus exporter for the DNS infrastructure of the tz61
// overlay network. This is the composition root: it tunes the process, names
// the metric sources in the order the collection loop calls them, and hands
// them to the service shell.

#include <malloc.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "dns/dns.hpp"
#include "dns/registry/commit.hpp"
#include "service/run.hpp"

namespace {

// Settings of the process that a long-running exporter wants whatever its
// options say:
// - Open files up to the hard limit: every scrape connection and every probe
//   holds a descriptor, and idle kept-alive connections (closed only after
//   60 s) must not leave the probes without sockets at the usual soft limit
//   of 1024.
// - A fixed threshold above which allocations get pages of their own: a large
//   registry answer (up to the 16 MiB body limit) then goes back to the
//   system when it is freed, instead of raising glibc's sliding threshold and
//   staying in the heap for good. One allocator arena for the same reason:
//   each arena keeps what it once held, and the four threads allocate little
//   once started (a scrape of unchanged families hardly at all), so they
//   seldom wait for each other there.
// - The heap grown by what is asked for, not 128 KiB more, and given back
//   from its top once 64 KiB are free there, so what a round or the first
//   scrape needed for a moment does not stay resident at idle. The built-in
//   table's page (about 32 kB, freed after each answer) stays below that, so
//   its scrapes do not make the heap shrink and grow; a body from 64 KiB to
//   the mapping threshold comes from the system and goes back at every
//   scrape, as a larger one does in pages of its own.
void TuneProcess() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  TuneProcess();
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

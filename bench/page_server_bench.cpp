// The endpoint of the service on a page of a chosen size, for the scrape
// benchmarks of bench/scrape_cost.py: the registry, the standard collectors,
// the metrics handler and the HTTP server as start-up builds them, with the
// five DNS-shaped families filled as after a round in which every server
// answered, for ROWS rows (4 series per row, plus the two commit series).
// Rows 0-63 are those of tests/support/servers.tsv; later rows repeat them
// with the row number in the name and address, so that every label set is
// new. No probes, no collection loop: the page does not change.
//
//   bench_page_server ADDRESS ROWS SERVERS_TSV [ROWS_TSV]
//
// writes the rows it serves to ROWS_TSV (the table format, for the
// prometheus-cpp baseline to serve the same rows) and serves until SIGINT or
// SIGTERM. Run it only inside a network namespace of its own.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/http/metrics_handler.hpp"
#include "service/http/server.hpp"
#include "service/metrics/collectors.hpp"
#include "service/metrics/registry.hpp"

namespace {

struct Row {
  std::string role, owner, name, ip, addr;
};

std::vector<Row> TableRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Row row;
    std::getline(fields, row.role, '\t');
    std::getline(fields, row.owner, '\t');
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.ip, '\t');
    std::getline(fields, row.addr, '\t');
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> Rows(const std::vector<Row>& table, size_t count) {
  std::vector<Row> rows;
  for (size_t i = 0; i < count; ++i) {
    Row row = table[i % table.size()];
    if (i >= table.size()) {
      const std::string n = std::to_string(i);
      row.name = "r" + n + "." + row.name;
      row.addr = row.ip == "6" ? "[fd61:7a36:ff::" + n + "]:53"
                               : "10.61." + std::to_string(200 + i / 65536 % 50) + "." + std::to_string(i / 256 % 256) +
                                     "." + std::to_string(i % 256) + ":53";
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_page_server ADDRESS ROWS SERVERS_TSV [ROWS_TSV]\n";
    return 2;
  }
  const std::string address = argv[1];
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  const auto table = TableRows(argv[3]);
  if (table.empty()) {
    std::cerr << "no rows in " << argv[3] << "\n";
    return 2;
  }
  const auto rows = Rows(table, count);
  if (argc >= 5) {
    std::ofstream out(argv[4]);
    out << "role\towner\tname\tip\taddr\n";
    for (const auto& r : rows)
      out << r.role << '\t' << r.owner << '\t' << r.name << '\t' << r.ip << '\t' << r.addr << '\n';
  }

  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tz61::MetricsRegistry& registry = tz61::DefaultRegistry();
  const std::vector<std::string> labels = {"role", "owner", "name", "ip", "addr"};
  const std::pair<const char*, const char*> shapes[] = {
      {"tz61_dns_soa", "SOA for .tz61 domain"},
      {"tz61_dns_rtt", "RTT when collecting SOA for .tz61 domain"},
      {"tz61_dns_valid",
       "0 = response and latest serial, 1 = response and matching serial, 2 = response but incorrect serial, "
       "3 = server error"},
      {"tz61_dns_stime", "Returns the time between now and the SOA serial number"},
  };
  std::vector<tz61::GaugeVec> vectors;
  for (const auto& [name, help] : shapes) {
    auto vec = tz61::GaugeVec::Register(registry, name, help, labels);
    if (!vec) return 2;
    vectors.push_back(*vec);
  }
  auto commit = tz61::GaugeVec::Register(registry, "tz61_dns_commit",
                                         "Time since commits last matched (or -1 for error)", {"metric"});
  if (!commit) return 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const tz61::LabelSet set{{"role", r.role}, {"owner", r.owner}, {"name", r.name}, {"ip", r.ip}, {"addr", r.addr}};
    vectors[0].With(set).Set(2026122201.0);
    vectors[1].With(set).Set(static_cast<double>(1 + (i * 7) % 40));
    vectors[2].With(set).Set(static_cast<double>(i % 4));
    vectors[3].With(set).Set(18000.0 + 13.0 * static_cast<double>(i));
  }
  commit->With({{"metric", "update"}}).Set(1234.0);
  commit->With({{"metric", "invalid"}}).Set(0.0);
  tz61::AddStandardCollectors(registry);

  auto handler = tz61::MetricsHandler::Make(registry);
  if (!handler) return 2;
  tz61::Router router;
  router.Handle("/metrics", *handler);
  auto server = tz61::MakeHttpServer(address, std::move(router));
  tz61::Result<void> served;
  std::thread serving([&] { served = server->Serve(); });
  if (server->Port() == 0) {
    serving.join();
    std::cerr << "cannot serve on " << address << ": " << (served ? "" : served.error().message) << "\n";
    return 1;
  }
  std::cerr << "bench_page_server serving " << rows.size() << " rows on " << address << "\n";
  int signal = 0;
  sigwait(&stop, &signal);
  server->Shutdown(std::chrono::seconds(5));
  serving.join();
  return 0;
}

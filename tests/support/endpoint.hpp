#pragma once
// The endpoint as start-up builds it, served on loopback for the tests of the
// server, the router, the listener and the metrics handler: a registry with
// one gauge, a collector that can fail or hold a scrape, and the server on a
// thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/http/router.hpp"
#include "service/http/server.hpp"
#include "service/metrics/registry.hpp"
#include "support/http_client.hpp"

namespace tz61::testing {

inline constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// A router with the metrics handler of `registry` on "/metrics"; fails when
// the registry refuses the handler's metrics.
Result<Router> MetricsRouter(MetricsRegistry& registry);

// A server of that router.
Result<std::unique_ptr<HttpServer>> MakeMetricsServer(std::string bind, MetricsRegistry& registry,
                                                      ServerSettings settings = {});

// A collector that delivers nothing, fails while told to, and can be made to
// block until released, to hold a scrape in flight.
class TestCollector final : public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override;
  void SetFail(bool fail);
  void SetBlock(bool block);
  // Waits (at most 5 s) until Collect has been entered `count` times in all.
  bool WaitEntered(int count);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  bool fail_ = false;
  bool block_ = false;
};

// The registry holds test_value{name="a"} 42 and the TestCollector.
class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest();
  ~EndpointTest() override;

  // Serves the metrics router of the registry.
  void Start(ServerSettings settings = {}, std::string bind = "127.0.0.1:0");
  // Serves `router`.
  void StartWith(Router router, ServerSettings settings = {}, std::string bind = "127.0.0.1:0");
  // Shuts the server down and waits for Serve to return; its result.
  Result<void> Stop(std::chrono::nanoseconds grace);

  // One request on a new connection.
  std::optional<ClientResponse> Fetch(std::string_view method, std::string_view target, std::string_view headers = "");

  MetricsRegistry registry_;
  std::shared_ptr<TestCollector> collector_ = std::make_shared<TestCollector>();
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Result<void> result_;
  std::atomic<bool> served_{false};
  uint16_t port_ = 0;
};

}  // namespace tz61::testing

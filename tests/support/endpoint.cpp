/*
 * Serves metrics over HTTP inside a test process, with a collector whose scrape can be held or
 * made to fail. Starting builds a router, hands it to a server and runs Serve on a second thread.
 * Stop shuts the server down and joins that thread before it reads the result, and each fetch
 * opens a new client connection to the stored port.
 */
#include "support/endpoint.hpp"

#include "service/http/metrics_handler.hpp"

namespace tz61::testing {

using namespace std::chrono_literals;

Result<Router> MetricsRouter(MetricsRegistry& registry) {
  auto handler = MetricsHandler::Make(registry);
  if (!handler) return tl::unexpected(handler.error());
  Router router;
  router.Handle("/metrics", *handler);
  return router;
}

Result<std::unique_ptr<HttpServer>> MakeMetricsServer(std::string bind, MetricsRegistry& registry,
                                                      ServerSettings settings) {
  auto router = MetricsRouter(registry);
  if (!router) return tl::unexpected(router.error());
  return MakeHttpServer(std::move(bind), std::move(*router), settings);
}

Result<std::vector<MetricFamily>> TestCollector::Collect() const {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so WaitEntered(1) returns while the scrape is still held; the wait
  // gives up the mutex, which lets SetBlock(false) in.
  ++entered_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !block_; });
  // Read after the wait, so a SetFail made while the scrape is held decides its outcome.
  if (fail_) return Fail("collector broke: disk on fire");
  return std::vector<MetricFamily>{};
}

void TestCollector::SetFail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

void TestCollector::SetBlock(bool block) {
  std::lock_guard lock(mutex_);
  block_ = block;
  changed_.notify_all();
}

bool TestCollector::WaitEntered(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
}

EndpointTest::EndpointTest() {
  auto gauge = GaugeVec::Register(registry_, "test_value", "A value for the tests.", {"name"});
  EXPECT_TRUE(gauge);
  gauge->With({{"name", "a"}}).Set(42);
  registry_.AddCollector(collector_);
}

EndpointTest::~EndpointTest() {
  // Destroying a joinable std::thread terminates the process, so a server still running is stopped
  // here.
  if (thread_.joinable()) Stop(0ns);
}

void EndpointTest::Start(ServerSettings settings, std::string bind) {
  auto router = MetricsRouter(registry_);
  ASSERT_TRUE(router) << router.error().message;
  StartWith(std::move(*router), settings, std::move(bind));
}

void EndpointTest::StartWith(Router router, ServerSettings settings, std::string bind) {
  server_ = MakeHttpServer(std::move(bind), std::move(router), settings);
  served_ = false;
  thread_ = std::thread([this] {
    result_ = server_->Serve();
    served_ = true;
  });
  port_ = server_->Port();
  ASSERT_NE(port_, 0);
}

Result<void> EndpointTest::Stop(std::chrono::nanoseconds grace) {
  server_->Shutdown(grace);
  // Serve's result is written on that thread; only after the join may it be read.
  thread_.join();
  return result_;
}

std::optional<ClientResponse> EndpointTest::Fetch(std::string_view method, std::string_view target,
                                                  std::string_view headers) {
  LoopbackClient client(port_);
  EXPECT_TRUE(client.Send(RequestText(method, target, headers)));
  return client.Read(method == "HEAD");
}

}  // namespace tz61::testing

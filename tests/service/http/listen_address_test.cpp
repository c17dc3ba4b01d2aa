/*
 * Runs real metrics servers on different bind addresses and checks either that a loopback client
 * gets an answer or that Serve returns the expected error. Building a server does not look at the
 * address, so a bad one shows up only once Serve runs. Serve blocks while it succeeds, so a server
 * meant to work needs a thread of its own, while the failing cases call it directly.
 */
#include "service/http/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/endpoint.hpp"
#include "support/http_client.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackClient;
using testing::MakeMetricsServer;
using testing::RequestText;

class ListenAddressTest : public testing::EndpointTest {};

TEST_F(ListenAddressTest, ListensOnEveryBindAddressForm) {
  // All interfaces, dual-stack where the host has IPv6: IPv4 loopback reaches it.
  Start({}, ":0");
  EXPECT_EQ(Fetch("GET", "/metrics").value().status, 200u);
  {
    LoopbackClient v6(port_, "::1");
    // On a host without IPv6 the connection fails and this half is skipped, so the test still
    // passes there.
    if (v6.connected()) {
      ASSERT_TRUE(v6.Send(RequestText("GET", "/")));
      EXPECT_EQ(v6.Read().value().status, 404u);
    }
  }
  ASSERT_TRUE(Stop(0ns));

  for (const char* bind : {"localhost:0", "[127.0.0.1]:0"}) {
    SCOPED_TRACE(bind);
    MetricsRegistry registry;
    auto server = MakeMetricsServer(bind, registry);
    ASSERT_TRUE(server);
    std::thread serving([&] { EXPECT_TRUE((*server)->Serve()); });
    // The port is known only once Serve has bound it; 0 would mean that it is not listening.
    const uint16_t port = (*server)->Port();
    ASSERT_NE(port, 0);
    LoopbackClient client(port);
    ASSERT_TRUE(client.Send(RequestText("GET", "/metrics")));
    EXPECT_EQ(client.Read().value().status, 200u);
    (*server)->Shutdown(1s);
    // The thread reaches the server through a reference, so it must end before this iteration
    // destroys the server.
    serving.join();
  }
}

TEST(ListenAddress, MalformedOrTakenAddressIsAServeError) {
  // A port that another socket listens on.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the system chooses the port; getsockname reads it back for the
  // expected message.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"8001", "listen tcp: address 8001: missing port in address"},
      {"a:b:8001", "listen tcp: address a:b:8001: too many colons in address"},
      {"::1:8001", "listen tcp: address ::1:8001: too many colons in address"},
      {"[::1]8001", "listen tcp: address [::1]8001: missing port in address"},
      {"[::1:8001", "listen tcp: address [::1:8001: missing ']' in address"},
      {":70000", "listen tcp: address :70000: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& [bind_address, message] : cases) {
    SCOPED_TRACE(bind_address);
    MetricsRegistry registry;
    auto server = MakeMetricsServer(bind_address, registry);
    ASSERT_TRUE(server);  // the address is only looked at by Serve
    const auto result = (*server)->Serve();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr(message));
    EXPECT_EQ((*server)->Port(0ns), 0);
  }
  // Held open until the cases have run, since closing it earlier would free the port that the
  // first case needs taken.
  close(taken);
}

}  // namespace
}  // namespace tz61

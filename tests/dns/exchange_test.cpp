#include "dns/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "dns/message.hpp"
#include "support/dns_responder.hpp"

namespace tz61::dns {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::Bytes;
using testing::DnsResponder;
namespace behave = testing::behave;

constexpr std::chrono::nanoseconds kTimeout = 300ms;
constexpr uint16_t kId = 0x4242;

// "read udp 127.0.0.1:<port>-><remote>: <reason>"
::testing::Matcher<const std::string&> NetworkError(const std::string& remote, const std::string& reason) {
  // The client's port is picked by the system and differs from run to run, so the text is matched
  // around it: the start and the end are fixed, the port between them is free.
  return ::testing::AllOf(::testing::StartsWith("read udp 127.0.0.1:"),
                          ::testing::EndsWith("->" + remote + ": " + reason));
}

class ExchangeTest : public ::testing::Test {
 protected:
  // A responder on loopback; the test fails at once when it cannot bind.
  DnsResponder& Serve(Behaviour behaviour) {
    auto started = DnsResponder::Start(std::move(behaviour));
    EXPECT_TRUE(started) << started.error().message;
    responders_.push_back(std::move(*started));
    return *responders_.back();
  }

  static ExchangeResult Ask(const std::string& addr) {
    return Exchange(*BuildQuery(kId, false, "tz61."), addr, kTimeout);
  }

  // Holding pointers keeps each responder at its address when the vector grows, so references that
  // Serve handed out stay valid until the test ends.
  std::vector<std::unique_ptr<DnsResponder>> responders_;
};

TEST_F(ExchangeTest, RttCountsTheWaitPastADroppedAnswer) {
  DnsResponder& server = Serve(behave::WrongIdThenRight(2024050101, 100ms));
  const ExchangeResult r = Ask(server.address());
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->header.id, kId);
  ASSERT_EQ(r.message->answer.size(), 1u);
  EXPECT_EQ(SoaSerial(*r.message, r.message->answer[0]), 2024050101u);  // not the serial of the dropped answer
  EXPECT_GE(r.rtt, 100ms);
  EXPECT_LT(r.rtt, 300ms);
}

TEST_F(ExchangeTest, ReceiveDeadlineHoldsWhileOtherIdsKeepArriving) {
  // A datagram with another id every 100 ms for three seconds, never the
  // right one: the deadline stays the time-out after the send.
  DnsResponder& server = Serve([](const Bytes& q, int) {
    testing::DnsMessage other = testing::DnsMessage::AnswerTo(q);
    // The mask is not zero, so the id is bound to change: 0x4242 ^ 0x5a5a gives 0x1818.
    other.id = static_cast<uint16_t>(other.id ^ 0x5a5a);
    other.answer.push_back(testing::SoaRecord("tz61.", 1));
    return testing::Reply{std::vector<Bytes>(30, other.Encode()), 100ms, 100ms};
  });
  const auto start = std::chrono::steady_clock::now();
  const ExchangeResult r = Ask(server.address());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, 1500ms);  // a deadline re-armed per datagram would run past the three seconds
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message, NetworkError(server.address(), "i/o timeout"));
  EXPECT_FALSE(r.message);
}

TEST_F(ExchangeTest, RttOfADelayedAnswer) {
  DnsResponder& server = Serve(behave::Delayed(50ms, behave::Soa(1)));
  const ExchangeResult r = Ask(server.address());
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_GE(r.rtt, 50ms);
  EXPECT_LT(r.rtt, 250ms);  // generous: loaded machines are slow, never early
}

// An answer 50 ms after the query while a handler of 400 ms holds the loop:
// it waits at its socket, and that wait is not the server's. Its receive
// time, not when the loop gets to it, gives the round trip, and it counts
// even when the deadline passed while it waited.
TEST_F(ExchangeTest, RttLeavesOutTheWaitWhileTheLoopIsBusy) {
  DnsResponder& server = Serve(behave::Delayed(50ms, behave::Soa(2024050101)));
  for (const std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(2s), kTimeout}) {
    SCOPED_TRACE(timeout.count());
    boost::asio::io_context io(1);
    std::optional<ExchangeResult> out;
    AsyncExchange(io, *BuildQuery(kId, false, "tz61."), server.address(), timeout,
                  [&out](ExchangeResult r) { out = std::move(r); });
    boost::asio::post(io, [] { std::this_thread::sleep_for(400ms); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->error) << out->error->message;
    ASSERT_TRUE(out->message);
    EXPECT_EQ(SoaSerial(*out->message, out->message->answer.at(0)), 2024050101u);
    EXPECT_GE(out->rtt, 50ms);
    EXPECT_LT(out->rtt, 250ms);
  }
}

// Two exchanges on one loop: one server floods its socket with wrong-id
// answers that are costly to read, 100 a millisecond (several times what a
// reader parses, so the socket never runs dry), the other answers after
// 20 ms. The flooded exchange reads its share and gives way, so the other one
// ends with its answer long before the flooded one's deadline; a reader that
// drained the flood first would hold the loop until then.
TEST_F(ExchangeTest, AFloodedSocketHoldsUpNoOtherExchange) {
  constexpr std::chrono::nanoseconds kFloodedTimeout = 2s;
  DnsResponder& flooding = Serve(behave::ChainFlood(3s, 100));
  DnsResponder& answering = Serve(behave::Delayed(20ms, behave::Soa(2024050101)));
  boost::asio::io_context io(1);
  const auto start = std::chrono::steady_clock::now();
  std::optional<ExchangeResult> flooded, answered;
  std::chrono::steady_clock::duration flooded_after{}, answered_after{};
  AsyncExchange(io, *BuildQuery(kId, false, "tz61."), flooding.address(), kFloodedTimeout, [&](ExchangeResult r) {
    flooded_after = std::chrono::steady_clock::now() - start;
    flooded = std::move(r);
  });
  AsyncExchange(io, *BuildQuery(static_cast<uint16_t>(kId + 1), false, "tz61."), answering.address(), kFloodedTimeout,
                [&](ExchangeResult r) {
                  answered_after = std::chrono::steady_clock::now() - start;
                  answered = std::move(r);
                });
  io.run();

  ASSERT_TRUE(answered);
  ASSERT_FALSE(answered->error) << answered->error->message;
  ASSERT_TRUE(answered->message);
  EXPECT_EQ(SoaSerial(*answered->message, answered->message->answer.at(0)), 2024050101u);
  EXPECT_LT(answered_after, kFloodedTimeout / 2);
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(flooded->error);
  EXPECT_THAT(flooded->error->message, NetworkError(flooding.address(), "i/o timeout"));
  EXPECT_GE(flooded_after, kFloodedTimeout);  // the flood went on past the other answer
}

// More exchanges at once than one turn of the loop takes reports of, on a
// few servers, and as many again started from their done handlers while the
// loop is dealing with the others: each ends with the answer to its own
// query, and the loop runs out of work once the last has ended.
TEST_F(ExchangeTest, ManyOnOneLoopAndTheOnesTheirHandlersStart) {
  constexpr int kAtOnce = 300;
  std::vector<DnsResponder*> servers;
  for (int i = 0; i < 4; ++i) servers.push_back(&Serve(behave::Soa(2024050101)));
  boost::asio::io_context io(1);
  std::vector<std::optional<ExchangeResult>> results(2 * kAtOnce);
  const auto start = [&](int i) {
    AsyncExchange(io, *BuildQuery(static_cast<uint16_t>(i), false, "tz61."),
                  servers[static_cast<size_t>(i % 4)]->address(), 2s,
                  [&results, i](ExchangeResult r) { results[static_cast<size_t>(i)] = std::move(r); });
  };
  for (int i = 0; i < kAtOnce; ++i) {
    AsyncExchange(io, *BuildQuery(static_cast<uint16_t>(i), false, "tz61."),
                  servers[static_cast<size_t>(i % 4)]->address(), 2s, [&, i](ExchangeResult r) {
                    results[static_cast<size_t>(i)] = std::move(r);
                    start(kAtOnce + i);
                  });
  }
  io.run();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    ASSERT_FALSE(results[i]->error) << results[i]->error->message;
    ASSERT_TRUE(results[i]->message);
    EXPECT_EQ(results[i]->message->header.id, i);
  }
}

// Exchanges on one loop with different time-outs, the longest started first:
// each ends with the time-out at its own deadline, not at a later one's.
TEST_F(ExchangeTest, EachDeadlineHoldsWhateverTheOrderTheyWereSetIn) {
  DnsResponder& server = Serve(behave::Silence());
  const std::vector<std::chrono::milliseconds> timeouts = {1200ms, 200ms, 600ms};
  boost::asio::io_context io(1);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> ended(timeouts.size());
  std::vector<std::optional<ExchangeResult>> results(timeouts.size());
  for (size_t i = 0; i < timeouts.size(); ++i) {
    AsyncExchange(io, *BuildQuery(static_cast<uint16_t>(i), false, "tz61."), server.address(), timeouts[i],
                  [&, i](ExchangeResult r) {
                    ended[i] = std::chrono::steady_clock::now() - start;
                    results[i] = std::move(r);
                  });
  }
  io.run();
  for (size_t i = 0; i < timeouts.size(); ++i) {
    SCOPED_TRACE(timeouts[i].count());
    ASSERT_TRUE(results[i]);
    ASSERT_TRUE(results[i]->error);
    EXPECT_THAT(results[i]->error->message, NetworkError(server.address(), "i/o timeout"));
    EXPECT_GE(ended[i], timeouts[i]);
    EXPECT_LT(ended[i], timeouts[i] + 350ms);  // the next longer deadline is 400 ms or more later
  }
}

size_t OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// A loop destroyed while its exchanges wait for answers that never come
// calls none of their done handlers and leaves none of their sockets open.
TEST_F(ExchangeTest, ALoopDestroyedWithExchangesInFlightClosesTheirSockets) {
  DnsResponder& server = Serve(behave::Silence());
  const size_t before = OpenDescriptors();
  int done = 0;
  {
    boost::asio::io_context io(1);
    for (int i = 0; i < 20; ++i) {
      AsyncExchange(io, *BuildQuery(static_cast<uint16_t>(i), false, "tz61."), server.address(), 10s,
                    [&done](ExchangeResult) { ++done; });
    }
    io.run_for(50ms);
    EXPECT_GE(OpenDescriptors(), before + 20);
  }
  EXPECT_EQ(done, 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ExchangeTest, SilenceEndsAtTheReceiveDeadline) {
  DnsResponder& server = Serve(behave::Silence());
  const ExchangeResult r = Ask(server.address());
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message, NetworkError(server.address(), "i/o timeout"));
  EXPECT_FALSE(r.message);
  // A failed exchange reports its rtt too, here the full wait.
  EXPECT_GE(r.rtt, kTimeout);
  // A count of one shows that silence does not make the client send the query again.
  EXPECT_EQ(server.queries(), 1);
}

TEST_F(ExchangeTest, RefusedPortEndsTheExchangeAtOnce) {
  // The address is copied out of the inner block, whose end destroys the responder and frees its
  // port. The query then goes to a port that was in use a moment ago and has no listener now.
  std::string addr;
  {
    auto gone = DnsResponder::Start(behave::Silence());
    ASSERT_TRUE(gone);
    addr = (*gone)->address();
  }
  const auto start = std::chrono::steady_clock::now();
  const ExchangeResult r = Ask(addr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message, NetworkError(addr, "connection refused"));
  EXPECT_FALSE(r.message);
}

TEST(Exchange, NeverResolvesAName) {
  // Each entry fails as a literal address with a port in its own way: a host name, no port, no
  // colon after the bracket, a port above 65535, and a port that is not a number.
  for (const std::string addr : {"localhost:53", "10.61.0.53", "[::1]53", "127.0.0.1:99999", "127.0.0.1:x"}) {
    SCOPED_TRACE(addr);
    const ExchangeResult r = Exchange(*BuildQuery(kId, false, "tz61."), addr, kTimeout);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "dial udp " + addr + ": invalid literal address");
    EXPECT_FALSE(r.message);
    EXPECT_EQ(r.rtt.count(), 0);
  }
}

TEST(NewQueryId, IsNotConstant) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 32; ++i) ids.insert(NewQueryId());
  EXPECT_GT(ids.size(), 16u);  // 32 draws of 16 bits: collisions are rare
}

}  // namespace
}  // namespace tz61::dns

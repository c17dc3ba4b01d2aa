// The program tz61-dns-peer as the lab, the demo and the benchmarks run it:
// the named behaviours on their addresses, the control file read at run
// time, the log with the kernel's receive times and the rounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/dns_responder.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Behaviour;
using testing::Bytes;
using testing::ChildProcess;
using testing::Reply;
namespace behave = testing::behave;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 1'700'000'042;

// An SOA question for tz61. with the given id.
Bytes Query(uint16_t id) {
  Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes name = testing::EncodeName("tz61.");
  q.insert(q.end(), name.begin(), name.end());
  q.insert(q.end(), {0, 6, 0, 1});
  return q;
}

uint16_t Id(const Bytes& d) { return d.size() < 2 ? 0 : static_cast<uint16_t>((d[0] << 8) | d[1]); }

// What came back for one query: the datagrams with other ids, and the first
// one with the query's id with the time it took.
struct Exchange {
  int wrong_ids = 0;
  std::optional<Bytes> answer;
  Clock::duration took{};
  double sent_at = 0;  // wall clock, seconds
};

class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tz61-dns-peer-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the program with `addresses` (address -> behaviour) and the rest of
  // its configuration; returns its exit status if it ended at once.
  std::optional<int> Start(const json& addresses, json config = json::object()) {
    config["serial"] = kSerial;
    config["addresses"] = addresses;
    config["log"] = Path("dns.jsonl");
    config["control"] = Path("control.json");
    std::ofstream(Path("config.json")) << config.dump();
    auto child = ChildProcess::Start({TZ61_DNS_PEER_PROGRAM, Path("config.json")});
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return -1;
    peer_.emplace(std::move(*child));
    for (;;) {
      const auto line = peer_->ReadLine(10s);
      if (!line) return peer_->Stop(SIGKILL, 10s);
      if (*line == "ready") return std::nullopt;
      // "listen ADDRESS BOUND"
      const size_t a = line->find(' '), b = line->rfind(' ');
      bound_[line->substr(a + 1, b - a - 1)] = line->substr(b + 1);
    }
  }

  void Control(const json& overrides) {
    std::ofstream(Path("control.new")) << overrides.dump();
    std::filesystem::rename(Path("control.new"), Path("control.json"));
  }

  // Sends one query to each configured address at once and collects what
  // comes back within `wait`, at each up to the first datagram with the
  // query's id.
  std::vector<Exchange> AskAll(const std::vector<std::string>& addresses, uint16_t id,
                               std::chrono::milliseconds wait = 300ms) {
    std::vector<Exchange> x(addresses.size());
    std::vector<pollfd> fds;
    const Bytes q = Query(id);
    const auto start = Clock::now();
    for (size_t i = 0; i < addresses.size(); ++i) {
      const std::string& bound = bound_.at(addresses[i]);
      const size_t colon = bound.rfind(':');
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(colon + 1))));
      EXPECT_EQ(inet_pton(AF_INET, bound.substr(0, colon).c_str(), &to.sin_addr), 1) << bound;
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int size = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      x[i].sent_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      fds.push_back({fd, POLLIN, 0});
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + wait - Clock::now()).count();
      if (left <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        uint8_t buf[4096];
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        Bytes d(buf, buf + n);
        if (Id(d) != id) {
          ++x[i].wrong_ids;
          continue;
        }
        x[i].took = Clock::now() - start;
        x[i].answer = std::move(d);
        fds[i].events = 0;  // done with this one
      }
      if (std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.events == 0; })) break;
    }
    for (const pollfd& p : fds) close(p.fd);
    return x;
  }

  Exchange Ask(const std::string& address, uint16_t id, std::chrono::milliseconds wait = 300ms) {
    return AskAll({address}, id, wait).front();
  }

  // Stops the program (status 0 expected) and reads its whole log.
  std::vector<json> StopAndReadLog() {
    EXPECT_EQ(peer_->Stop(SIGTERM, 10s), 0);
    std::vector<json> entries;
    std::ifstream in(Path("dns.jsonl"));
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  std::string dir_;
  std::optional<ChildProcess> peer_;
  std::map<std::string, std::string> bound_;
};

Bytes Datagram(const Reply& r, int i) { return r.make ? r.make(i) : r.datagrams[static_cast<size_t>(i)]; }

// The last datagram that `behaviour` sends for the query `id`.
Bytes Expected(const Behaviour& behaviour, uint16_t id) {
  const Reply r = behaviour(Query(id), 1);
  return Datagram(r, r.size() - 1);
}

// Every named behaviour on an address of its own, all asked at once: the
// first datagram with the query's id (or none) is the one the library's
// behaviour sends, no earlier than it schedules it, and the log counts all
// the datagrams of the reply.
TEST_F(DnsPeerTest, EveryNamedBehaviourAnswersAsTheLibrarySchedulesIt) {
  const std::vector<std::string> names = behave::Names();
  std::vector<std::string> addresses;
  json config = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    addresses.push_back("127.0.1." + std::to_string(i + 1) + ":0");
    config[addresses.back()] = names[i];
  }
  ASSERT_EQ(Start(config), std::nullopt);
  constexpr uint16_t kId = 0x4242;
  const std::vector<Exchange> got = AskAll(addresses, kId, 5s);  // the latest answer comes after 4.5 s
  const auto log = StopAndReadLog();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Reply r = (*behave::Named(names[i], kSerial))(Query(kId), 1);
    int first = 0;
    while (first < r.size() && Id(Datagram(r, first)) != kId) ++first;
    if (first == r.size()) {
      EXPECT_FALSE(got[i].answer.has_value());
    } else {
      ASSERT_TRUE(got[i].answer.has_value());
      EXPECT_EQ(*got[i].answer, Datagram(r, first));
      EXPECT_GE(got[i].took, r.delay + first * r.gap);
    }
    EXPECT_LE(got[i].wrong_ids, first);
    const auto entry =
        std::find_if(log.begin(), log.end(), [&](const json& e) { return e.value("addr", "") == addresses[i]; });
    ASSERT_NE(entry, log.end());
    EXPECT_EQ((*entry)["behaviour"], names[i]);
    EXPECT_EQ((*entry)["datagrams"], r.size());
    EXPECT_EQ((*entry)["answered"], r.size() > 0);
  }
}

TEST_F(DnsPeerTest, ThirdAnswersEveryThirdQueryAndFloodThenAnswersAfterASecondOfWrongIds) {
  ASSERT_EQ(Start({{"127.0.2.1:0", "third"}, {"127.0.2.2:0", "flood_then"}}), std::nullopt);
  for (int i = 1; i <= 6; ++i) {
    const Exchange x = Ask("127.0.2.1:0", static_cast<uint16_t>(i), 200ms);
    EXPECT_EQ(x.answer.has_value(), i % 3 == 0) << "query " << i;
  }
  const Exchange x = Ask("127.0.2.2:0", 7, 3s);
  ASSERT_TRUE(x.answer.has_value());
  EXPECT_EQ(*x.answer, Expected(behave::Soa(kSerial), 7));
  EXPECT_GE(x.took, 1s);
  // Some may be dropped on the way; most arrive.
  EXPECT_GT(x.wrong_ids, 1000);
  const auto log = StopAndReadLog();
  const auto flood = std::find_if(log.begin(), log.end(), [](const json& e) { return e.value("id", 0) == 7; });
  ASSERT_NE(flood, log.end());
  EXPECT_EQ((*flood)["datagrams"], 1000 * behave::kFloodPerMs + 1);
}

TEST_F(DnsPeerTest, ControlFileSwitchesAnAddressAtRunTime) {
  ASSERT_EQ(Start({{"127.0.3.1:0", "answer"}, {"127.0.3.2:0", "answer"}}), std::nullopt);
  EXPECT_TRUE(Ask("127.0.3.1:0", 1).answer.has_value());
  Control({{"127.0.3.1:0", "silent"}});
  EXPECT_FALSE(Ask("127.0.3.1:0", 2).answer.has_value());
  EXPECT_TRUE(Ask("127.0.3.2:0", 3).answer.has_value());
  Control({{"127.0.3.1:0", "cname"}, {"127.0.3.2:0", "no such behaviour"}});
  EXPECT_EQ(Ask("127.0.3.1:0", 4).answer, Expected(behave::Cname(), 4));
  EXPECT_EQ(Ask("127.0.3.2:0", 5).answer, Expected(behave::Soa(kSerial), 5));
  Control(json::object());
  EXPECT_EQ(Ask("127.0.3.1:0", 6).answer, Expected(behave::Soa(kSerial), 6));

  const auto log = StopAndReadLog();
  std::vector<std::string> behaviours;
  for (const json& e : log) {
    if (e.contains("addr") && e["addr"] == "127.0.3.1:0") behaviours.push_back(e["behaviour"]);
  }
  EXPECT_THAT(behaviours, ::testing::ElementsAre("answer", "silent", "cname", "answer"));
}

// Steps of the control file: a serial of another value at once, a serial and
// a behaviour scheduled for a moment later, each by the query's receive time;
// an entry of another form is left out.
TEST_F(DnsPeerTest, ControlFileSchedulesSerialsAndBehaviours) {
  ASSERT_EQ(Start({{"127.0.7.1:0", "answer"}, {"127.0.7.2:0", "answer"}, {"127.0.7.3:0", "answer"}}), std::nullopt);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr uint32_t kNext = kSerial + 600;
  constexpr uint32_t kLater = kSerial + 1200;
  Control({{"127.0.7.1:0", json::array({{{"serial", kNext}}, {{"serial", kLater}, {"from", now + 0.8}}})},
           {"127.0.7.2:0", {{"behaviour", "silent"}, {"from", now + 0.8}}},
           {"127.0.7.3:0", {{"serial", -5}}}});
  EXPECT_EQ(Ask("127.0.7.1:0", 1).answer, Expected(behave::Soa(kNext), 1));
  EXPECT_EQ(Ask("127.0.7.2:0", 2).answer, Expected(behave::Soa(kSerial), 2));
  EXPECT_EQ(Ask("127.0.7.3:0", 3).answer, Expected(behave::Soa(kSerial), 3));
  const auto wait = std::chrono::duration<double>(
      now + 0.9 - std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::this_thread::sleep_for(wait);
  EXPECT_EQ(Ask("127.0.7.1:0", 4).answer, Expected(behave::Soa(kLater), 4));
  EXPECT_FALSE(Ask("127.0.7.2:0", 5).answer.has_value());

  const auto log = StopAndReadLog();
  std::vector<uint32_t> serials;
  for (const json& e : log) {
    if (e.contains("addr") && e["addr"] == "127.0.7.1:0") serials.push_back(e["serial"]);
  }
  EXPECT_THAT(serials, ::testing::ElementsAre(kNext, kLater));
}

TEST_F(DnsPeerTest, LogHoldsEveryQueryAtItsReceiveTimeAndTheRounds) {
  ASSERT_EQ(Start({{"127.0.4.1:0", "answer"}, {"127.0.4.2:0", "third"}}, {{"round_gap", 0.2}}), std::nullopt);
  const Exchange first = Ask("127.0.4.1:0", 11);
  const Exchange second = Ask("127.0.4.2:0", 12, 50ms);
  std::this_thread::sleep_for(400ms);  // a new round
  const Exchange third = Ask("127.0.4.1:0", 13);
  const auto log = StopAndReadLog();

  ASSERT_EQ(log.size(), 5u) << json(log).dump();
  EXPECT_EQ(log[0]["round"], 0);
  EXPECT_EQ(log[0]["prev"], 0);
  EXPECT_EQ(log[1]["addr"], "127.0.4.1:0");
  EXPECT_EQ(log[1]["behaviour"], "answer");
  EXPECT_EQ(log[1]["count"], 1);
  EXPECT_EQ(log[1]["id"], 11);
  EXPECT_EQ(log[1]["answered"], true);
  EXPECT_EQ(log[1]["datagrams"], 1);
  EXPECT_EQ(log[2]["addr"], "127.0.4.2:0");
  EXPECT_EQ(log[2]["answered"], false);
  EXPECT_EQ(log[2]["datagrams"], 0);
  EXPECT_EQ(log[3]["round"], 1);
  EXPECT_EQ(log[3]["prev"], 2);
  EXPECT_EQ(log[4]["count"], 2);
  // Receive times: after the send, within a few milliseconds of it.
  const Exchange* sent[] = {&first, &second, &third};
  const int entry[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    const double t = log[static_cast<size_t>(entry[i])]["time"];
    EXPECT_GE(t, sent[i]->sent_at - 0.001);
    EXPECT_LT(t, sent[i]->sent_at + 0.05);
  }
  EXPECT_EQ(log[3]["time"], log[4]["time"]);
}

TEST_F(DnsPeerTest, WithoutQueryEntriesTheLogHoldsTheRoundsOnly) {
  ASSERT_EQ(Start({{"127.0.5.1:0", "answer"}}, {{"queries", false}}), std::nullopt);
  EXPECT_TRUE(Ask("127.0.5.1:0", 1).answer.has_value());
  EXPECT_TRUE(Ask("127.0.5.1:0", 2).answer.has_value());
  const auto log = StopAndReadLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["round"], 0);
}

TEST_F(DnsPeerTest, BadConfigurationEndsWithStatusOne) {
  EXPECT_EQ(Start({{"127.0.6.1:0", "answer"}, {"127.0.6.2:0", "no such behaviour"}}), 1);
  bound_.clear();
  EXPECT_EQ(Start({{"256.0.0.1:0", "answer"}}), 1);
}

}  // namespace
}  // namespace tz61

/*
 * Runs Query against DNS responders on loopback and checks both what it returns and what it logs.
 * A test picks a behaviour, starts a responder with it, probes its address through the fixture and
 * then looks at the result, the captured log lines and the query the server received. A successful
 * probe must leave the log empty, while a failed one must leave a single warning that carries the
 * error, the response text and the server row. The expected log texts are regular expressions
 * where ports and ids vary from run to run.
 */
#include "dns/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dns/exchange.hpp"
#include "dns/message.hpp"
#include "support/dns_responder.hpp"
#include "support/test_support.hpp"

namespace tz61::dns {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::Bytes;
using testing::DnsResponder;
namespace behave = testing::behave;

// The key=value fields of one plain log line, quoted values unescaped.
std::map<std::string, std::string> Fields(const std::string& line) {
  // Reads a key up to '=', then either a quoted value up to its closing quote or a bare one up to
  // the next space. For example, level=warning msg="a b" gives level -> warning and msg -> a b.
  std::map<std::string, std::string> out;
  size_t i = 0;
  // Line ends inside values are written as escapes, so a real one marks the end of the record.
  while (i < line.size() && line[i] != '\n') {
    const size_t eq = line.find('=', i);
    // Text left over without a '=' is dropped rather than taken for a field.
    if (eq == std::string::npos) break;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // The character after a backslash is consumed here, so an escaped quote does not end the
        // value. \n and \t become the control characters, and others stand for themselves.
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char c = line[++i];
          value += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
          value += line[i];
        }
      }
      ++i;  // closing quote
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\n') value += line[i++];
    }
    // A repeated key keeps its last value.
    out[key] = value;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  return out;
}

std::string Escape(const std::string& text) {
  static const std::regex special(R"([.[\]{}()*+?^$|\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Holds what the probe tests share: the time-out, the captured log and the running responders.
// Serve starts a server, Row makes a table row for its address, Probe queries that row, and
// OnlyLine reads back the one warning a failure should leave.
class ProbeTest : public ::testing::Test {
 protected:
  // A responder on loopback; the test fails at once when it cannot bind.
  DnsResponder& Serve(Behaviour behaviour, std::string_view bind = "127.0.0.1:0") {
    auto started = DnsResponder::Start(std::move(behaviour), bind);
    EXPECT_TRUE(started) << started.error().message;
    // The fixture owns the responder, so it keeps running until the test ends, even when a loop
    // starts further ones.
    responders_.push_back(std::move(*started));
    return *responders_.back();
  }

  static DNSServer Row(std::string addr, std::string role = "master") {
    return DNSServer{std::move(role), "aurora-net", "a.master.tz61", 4, std::move(addr), 0};
  }

  // Blocks until an answer is accepted or the 300 ms in settings_ run out; warnings go to log_.
  std::optional<DNSResult> Probe(const DNSServer& row) { return Query(row, log_.logger(), settings_); }

  // Expects exactly one captured line and returns its fields. With no line it returns an empty
  // map, so the checks that follow fail normally instead of reading the front of an empty vector.
  std::map<std::string, std::string> OnlyLine() {
    const auto lines = log_.Lines();
    EXPECT_EQ(lines.size(), 1u) << log_.Text();
    return lines.empty() ? std::map<std::string, std::string>{} : Fields(lines.front());
  }

  // Short enough to keep the silent cases quick. It is also the upper bound that the rtt checks
  // use.
  ProbeSettings settings_{300ms};
  testing::CapturedLog log_;
  // Held by pointer, so the references Serve has handed out stay valid when the vector grows.
  std::vector<std::unique_ptr<DnsResponder>> responders_;
};

TEST(RoundRtt, RoundsHalvesAwayFromZero) {
  // 499'999 ns is just under half a millisecond and gives 0, while 500 us gives 1. 2500 us tells
  // the rounding modes apart: away from zero gives 3, half to even would give 2.
  const std::vector<std::pair<std::chrono::nanoseconds, double>> cases = {{0ns, 0},
                                                                          {400us, 0},
                                                                          {499'999ns, 0},
                                                                          {500us, 1},
                                                                          {1500us, 2},
                                                                          {2500us, 3},
                                                                          {1234'567'890ns, 1235},
                                                                          {4s, 4000},
                                                                          {3'999'500us, 4000},
                                                                          {61'000'400us, 61000}};
  for (const auto& [rtt, ms] : cases) EXPECT_EQ(RoundRtt(rtt), ms) << rtt.count() << "ns";
}

TEST(FormatResult, RecordForm) {
  EXPECT_EQ(FormatResult(DNSResult{2026122201, 12, "0aff"}), "&{2026122201 12 0aff}");
  // An empty nsid leaves the space before the closing brace in place.
  EXPECT_EQ(FormatResult(DNSResult{7, 0, ""}), "&{7 0 }");
}

TEST_F(ProbeTest, AsksForRecursionOnlyForTheRoleRecursive) {
  DnsResponder& server = Serve(behave::Soa(2024050101));
  // The role must match exactly: another case, a longer word or a leading space leaves the
  // recursion bit clear.
  const std::vector<std::pair<std::string, bool>> roles = {
      {"recursive", true},   {"master", false}, {"delegation", false}, {"Recursive", false},
      {"recursive2", false}, {"aurora", false}, {"", false},           {" recursive", false}};
  for (const auto& [role, rd] : roles) {
    SCOPED_TRACE(role);
    const auto result = Probe(Row(server.address(), role));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->serial, 2024050101u);
    // The whole query apart from the random id.
    const Bytes sent = server.last_query();
    const Bytes expected = *BuildQuery(0, rd, "tz61.");
    // Stops the test on a size mismatch before the two-byte offsets below are applied.
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()), Bytes(expected.begin() + 2, expected.end()));
  }
  // One query for each role, so no probe was repeated along the way.
  EXPECT_EQ(server.queries(), static_cast<int>(roles.size()));
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

TEST_F(ProbeTest, SucceedsOnExactlyOneSoaAnswer) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::string nsid;
  };
  // What counts is a single SOA answer: the SERVFAIL code and the TC bit do not turn it into a
  // failure. Of two NSID options the last one is reported, and a reply with the wrong id is passed
  // over in favour of the right one behind it.
  const std::vector<Case> cases = {
      {"plain SOA, no OPT", behave::Soa(2024050101), ""},
      {"SERVFAIL with one SOA answer", behave::ServFailWithSoa(2024050101), ""},
      {"TC set with one SOA answer", behave::Truncated(2024050101u), ""},
      {"NSID 0a ff", behave::SoaWithNsid(2024050101, {{0x0a, 0xff}}), "0aff"},
      {"two NSID options", behave::SoaWithNsid(2024050101, {{0x01}, {0xbe, 0xef}}), "beef"},
      {"wrong id first", behave::WrongIdThenRight(2024050101, 0ms), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsResponder& server = Serve(c.behaviour);
    const auto result = Probe(Row(server.address()));
    ASSERT_TRUE(result) << log_.Text();
    EXPECT_EQ(result->serial, 2024050101u);
    EXPECT_EQ(result->nsid, c.nsid);
    EXPECT_GE(result->rtt, 0);
    // A probe that succeeds has to finish within the 300 ms time-out, so its rounded time stays
    // below that.
    EXPECT_LT(result->rtt, 300);
  }
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

// An answer of more than 512 bytes is cut there and no longer parses.
Behaviour Oversized() {
  return [](const Bytes& q, int) {
    testing::DnsMessage m = testing::DnsMessage::AnswerTo(q);
    m.answer.push_back(testing::SoaRecord("tz61.", 1));
    // The 600 bytes of rdata alone exceed the limit. The SOA record comes first and survives the
    // cut, which is why the failure table expects ANSWER: 1 and ADDITIONAL: 0 for this reply.
    m.additional.push_back(testing::RawRecord("pad.tz61.", 16, 1, 0, Bytes(600, 'x')));
    return testing::Reply{{m.Encode()}};
  };
}

TEST_F(ProbeTest, LogsEachFailureWithItsReason) {
  // An empty error means that the log line must have no error field at all. The text <nil> means
  // that the field is there and says that the exchange itself reported no error.
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::string msg;
    std::string error;  // a regular expression; ADDR stands for the server's address
    std::string resp;   // a regular expression over the unescaped text
  };
  const std::string header = R"(;; opcode: QUERY, status: )";
  const std::string kFailed = "Failed to query DNS server";
  // The pattern [^]* matches any text including line ends, which a dot does not. The datagrams of
  // 7 and 11 bytes are shorter than a DNS header and give a short read; the one of 12 bytes parses
  // without error and fails for want of an answer. The CNAME is a single answer of the wrong type,
  // so it gets its own message and no error. The signed reply fails although it does hold one
  // answer.
  const std::vector<Case> cases = {
      {"silence", behave::Silence(), kFailed, R"(read udp 127\.0\.0\.1:\d+->ADDR: i/o timeout)", "<nil> MsgHdr"},
      {"NXDOMAIN, SOA in authority", behave::NxDomain(5), kFailed, "<nil>",
       header +
           R"(NXDOMAIN, id: \d+\n;; flags: qr aa; QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 0\n)"
           R"(\n;; QUESTION SECTION:\n;tz61\.\tIN\tSOA\n\n;; AUTHORITY SECTION:\ntz61\.\t3600\tIN\tSOA\t.* 5 .*\n)"},
      {"no data, SOA in authority", behave::NoData(5), kFailed, "<nil>", header + R"(NOERROR, [^]*AUTHORITY: 1,[^]*)"},
      {"refusal", behave::Refused(), kFailed, "<nil>", header + R"(REFUSED, [^]*ANSWER: 0,[^]*)"},
      {"two answers", behave::TwoAnswers(5), kFailed, "<nil>", R"([^]*ANSWER: 2,[^]*\tNS\ta\.master\.tz61\.\n)"},
      {"TC set, no answer", behave::Truncated(std::nullopt), kFailed, "<nil>", R"([^]*flags: qr aa tc;[^]*)"},
      {"CNAME", behave::Cname(), "DNS response was not an SOA", "",
       R"([^]*\n;; ANSWER SECTION:\ntz61\.\t3600\tIN\tCNAME\telsewhere\.tz61\.\n)"},
      {"7-byte datagram", behave::HeaderOnly(7), kFailed, "dns: short read", "<nil> MsgHdr"},
      {"11-byte datagram", behave::HeaderOnly(11), kFailed, "dns: short read", "<nil> MsgHdr"},
      {"12-byte header-only answer", behave::HeaderOnly(12), kFailed, "<nil>",
       header + R"(NOERROR, id: \d+\n;; flags: qr; QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n)"},
      {"garbage after the question", behave::Garbage(), kFailed, "dns: overflow unpacking record",
       header + R"(NOERROR, id: \d+\n;; flags: qr aa; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n)"
                R"(\n;; QUESTION SECTION:\n;tz61\.\tIN\tSOA\n)"},
      {"signed answer", behave::SignedSoa(5), kFailed, "dns: no secrets defined",
       R"([^]*ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n[^]*\n;; ADDITIONAL SECTION:\nprobe-key\.\t0\tANY\tTSIG\t[^]*)"},
      {"datagram over 512 bytes", Oversized(), kFailed, "dns: overflow unpacking rdata",
       R"([^]*ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n[^]*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // OnlyLine counts the captured lines, so the line of the previous case has to go first.
    log_.Clear();
    DnsResponder& server = Serve(c.behaviour);
    const DNSServer row = Row(server.address());
    EXPECT_FALSE(Probe(row));
    auto fields = OnlyLine();
    EXPECT_EQ(fields["level"], "warning");
    EXPECT_EQ(fields["msg"], c.msg);
    if (c.error.empty()) {
      // Uses count because indexing the map would insert the missing key and hide the difference
      // between absent and empty.
      EXPECT_EQ(fields.count("error"), 0u);
    } else {
      // The port differs from run to run, so the address goes into the pattern here, escaped so
      // that its dots match only dots.
      const std::string pattern = std::regex_replace(c.error, std::regex("ADDR"), Escape(server.address()));
      EXPECT_TRUE(std::regex_match(fields["error"], std::regex(pattern))) << fields["error"];
    }
    // regex_match has to cover the whole value, so text before or after the expected response
    // fails too.
    EXPECT_TRUE(std::regex_match(fields["resp"], std::regex(c.resp))) << fields["resp"];
    EXPECT_EQ(fields["server"], "&{master aurora-net a.master.tz61 4 " + server.address() + " 0}");
    // A failed probe sends a single query as well.
    EXPECT_EQ(server.queries(), 1);
  }
}

TEST_F(ProbeTest, WritesTheWholeFailureLine) {
  DnsResponder& server = Serve(behave::Silence());
  // Differs from the fixture's Row in its last field, to show that a non-zero soa is printed at
  // the end of the server text.
  DNSServer row{"recursive", "tz61-anycast", "a0.recursive-servers.tz61", 4, server.address(), 2024050101};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Probe(row));
  // The receive deadline is the time-out after the send, not earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string a = Escape(server.address());
  // Matches the raw line instead of the parsed fields, which fixes what Fields cannot show: the
  // order of the fields, which values are quoted, and the closing line end.
  const std::regex line(
      "time=\"[0-9T:+-]+(Z|[+-][0-9:]+)\" level=warning msg=\"Failed to query DNS server\" "
      "error=\"read udp 127\\.0\\.0\\.1:[0-9]+->" +
      a +
      ": i/o timeout\" "
      "resp=\"<nil> MsgHdr\" "
      "server=\"&\\{recursive tz61-anycast a0\\.recursive-servers\\.tz61 4 " +
      a + " 2024050101\\}\"\n");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST_F(ProbeTest, QuotesTheMultiLineRespInTheLine) {
  DnsResponder& server = Serve(behave::NxDomain(5));
  EXPECT_FALSE(Probe(Row(server.address())));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The id is random, so it is read back from the query that the server received. This works only
  // after the probe has run.
  const uint16_t id = testing::ReadQuery(server.last_query()).id;
  EXPECT_NE(
      lines[0].find(" error=\"<nil>\" resp=\";; opcode: QUERY, status: NXDOMAIN, id: " + std::to_string(id) +
                    "\\n;; flags: qr aa; QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 0\\n\\n"
                    ";; QUESTION SECTION:\\n;tz61.\\tIN\\tSOA\\n\\n;; AUTHORITY SECTION:\\ntz61.\\t3600\\tIN\\tSOA"),
      std::string::npos)
      << lines[0];
}

TEST_F(ProbeTest, ServesIpv6Loopback) {
  // Started directly rather than through Serve, which would record a failure where a host without
  // IPv6 should skip the test.
  auto started = DnsResponder::Start(behave::SoaWithNsid(77, {{0x01, 0x02}}), "[::1]:0");
  if (!started) GTEST_SKIP() << "no IPv6 loopback: " << started.error().message;
  DNSServer row{"aurora", "aurora-net", "fra1", 6, (*started)->address(), 0};
  const auto result = Probe(row);
  ASSERT_TRUE(result) << log_.Text();
  EXPECT_EQ(result->serial, 77u);
  EXPECT_EQ(result->nsid, "0102");
  EXPECT_EQ((*started)->address().substr(0, 6), "[::1]:");
}

TEST_F(ProbeTest, KeepsNoStateAndNeverRetries) {
  // The server leaves the first query without a usable answer and serves the SOA from the second
  // on. A retry inside the first probe would therefore succeed and show up in the query count.
  DnsResponder& server = Serve(behave::FromQuery(2, behave::Soa(9)));
  const DNSServer row = Row(server.address());
  EXPECT_FALSE(Probe(row));
  EXPECT_EQ(server.queries(), 1);
  // The same row works now, so the earlier failure was not remembered.
  const auto second = Probe(row);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->serial, 9u);
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(ProbeTest, LogsOnlyWhenTheLevelAdmitsWarnings) {
  DnsResponder& server = Serve(behave::Cname());
  // The CNAME reply normally logs a warning. Raising the level must silence that line but still
  // report the failure to the caller.
  log_.logger().SetLevel(Level::Error);
  EXPECT_FALSE(Probe(Row(server.address())));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProbeTest, ManyRowsAtOnce) {
  DnsResponder& server = Serve(behave::Soa(42));
  constexpr size_t kRows = 64;
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never moves under them.
  std::vector<std::optional<DNSResult>> results(kRows);
  std::vector<DNSServer> rows(kRows, Row(server.address(), "recursive"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRows; ++i) {
    // The index is captured by value, since the loop goes on changing i while the threads run. The
    // logger and the settings are shared by all of them.
    threads.emplace_back([&, i] { results[i] = Query(rows[i], log_.logger(), settings_); });
  }
  // The results may be read only after the joins, which make the writes of the threads visible
  // here.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 42u);
  }
  // As many queries as rows: no probe was dropped or sent twice under load.
  EXPECT_EQ(server.queries(), static_cast<int>(kRows));
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

}  // namespace
}  // namespace tz61::dns

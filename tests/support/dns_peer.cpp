// tz61-dns-peer: the scripted DNS servers of the lab, the demo and the
// whole-service benchmarks, one DnsResponder per address, each answering the
// SOA question in the way its named behaviour says.
//
// Usage: tz61-dns-peer CONFIG.json
//
//   {"serial": 1700000000,
//    "addresses": {"10.61.20.53": "silent", "fd61:7a36:d:1::53": "third", ...},
//    "port": 53, "control": "/tmp/.../dns-control.json", "log": "/tmp/.../dns.jsonl",
//    "queries": true, "round_gap": 0.5}
//
// An address is a host, served on "port" (53 if not given), or a literal with
// its own port ("127.0.0.1:0", "[::1]:0"; port 0 picks a free one). "serial"
// is the serial of every SOA record. Only "addresses" and "log" are required.
//
// Behaviours: the names of behave::Named in dns_responder.hpp (answer,
// silent, third, slow, late, cname, double, flood, flood_then, oversized,
// noise, short, ...).
// An address that should have no listener (ICMP port unreachable) is left out.
//
// The control file, read again whenever it changes, maps an address to what
// replaces its configured behaviour, so a test can switch a server between
// rounds; an address left out behaves as configured again. An entry is
//   a behaviour's name: {"fd61:7a36:d:1::53": "silent"};
//   a step: {"behaviour": "answer", "serial": 1700000600, "from": 1700000630.5},
//     every key optional: without "behaviour" the configured one, without
//     "serial" the configured serial in its records, without "from" (a Unix
//     time) in effect at once;
//   a list of steps: the last one whose "from" has come, by the query's
//     receive time, applies; before the first, the configured behaviour.
// So a test schedules the serial that an address takes up, to the second.
// An entry of another form is left out, with a message on standard error.
//
// The log, JSON lines written at least every 0.1 s and at the end:
//   per query (unless "queries" is false):
//     {"addr", "behaviour", "serial": the serial of its records, "count":
//      queries to that address so far, "id", "answered": whether anything is
//      sent back, "datagrams": how many, "time": the kernel's receive time
//      (SO_TIMESTAMPNS), in seconds}
//   per round, when a query comes more than "round_gap" s (default 0.5) after
//   the latest one before it, at any address:
//     {"round": n from 0, "time": that query's receive time, "prev": the
//      queries of the round before}
//
// Prints "listen ADDRESS BOUND" for each address, then "ready" once every
// socket is bound; runs until SIGTERM or SIGINT, then writes the rest of the
// log and exits with status 0. A bad configuration or a failed bind: a message
// on standard error, status 1.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dns_responder.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tz61::testing::Arrival;
using tz61::testing::Behaviour;
using tz61::testing::DnsResponder;
using tz61::testing::Reply;
namespace behave = tz61::testing::behave;

constexpr auto kFlushEvery = 100ms;

// A configured address as a bind address: a host alone gets `port`.
std::string BindAddress(const std::string& address, int port) {
  const size_t colons = static_cast<size_t>(std::count(address.begin(), address.end(), ':'));
  if (address.starts_with('[') || colons == 1) return address;
  if (colons == 0) return address + ":" + std::to_string(port);
  return "[" + address + "]:" + std::to_string(port);
}

std::map<std::string, Behaviour> NamedBehaviours(uint32_t serial) {
  std::map<std::string, Behaviour> named;
  for (const std::string& name : behave::Names()) named[name] = *behave::Named(name, serial);
  return named;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// What the control file puts in place of an address's configured behaviour
// and serial, from a time on.
struct Step {
  std::optional<std::string> behaviour;
  std::optional<uint32_t> serial;
  double from = 0;  // Unix time, seconds
};

// A step of the control file: a behaviour's name or an object; nothing for
// any other form.
std::optional<Step> ReadStep(const json& v) {
  if (v.is_string()) return Step{v.get<std::string>(), std::nullopt, 0};
  if (!v.is_object()) return std::nullopt;
  Step step;
  if (v.contains("behaviour")) {
    if (!v["behaviour"].is_string()) return std::nullopt;
    step.behaviour = v["behaviour"].get<std::string>();
  }
  if (v.contains("serial")) {
    if (!v["serial"].is_number_unsigned() || v["serial"].get<uint64_t>() > UINT32_MAX) return std::nullopt;
    step.serial = v["serial"].get<uint32_t>();
  }
  if (v.contains("from")) {
    if (!v["from"].is_number()) return std::nullopt;
    step.from = v["from"].get<double>();
  }
  return step;
}

// A control entry as its steps: one step, or a list of them.
std::optional<std::vector<Step>> ReadSteps(const json& v) {
  std::vector<Step> steps;
  if (!v.is_array()) {
    const std::optional<Step> step = ReadStep(v);
    if (!step) return std::nullopt;
    steps.push_back(*step);
    return steps;
  }
  for (const json& item : v) {
    const std::optional<Step> step = ReadStep(item);
    if (!step) return std::nullopt;
    steps.push_back(*step);
  }
  return steps;
}

// What the responders share: the behaviours, the control file, the log.
class Peer {
 public:
  Peer(uint32_t serial, std::string control, std::FILE* log, bool queries, double round_gap)
      : serial_(serial),
        behaviours_(NamedBehaviours(serial)),
        control_path_(std::move(control)),
        log_(log),
        log_queries_(queries),
        round_gap_(round_gap) {}

  bool Knows(const std::string& name) const { return behaviours_.contains(name); }

  // Runs on the responder of `address` for each datagram.
  Reply Answer(const std::string& address, const std::string& configured, const Arrival& a) {
    const Step step = Override(address, Seconds(a.received)).value_or(Step{});
    std::string name = step.behaviour.value_or(configured);
    if (!Knows(name)) {
      std::cerr << "tz61-dns-peer: unknown behaviour \"" << name << "\" for " << address << " in the control file\n";
      name = configured;
    }
    const uint32_t serial = step.serial.value_or(serial_);
    Reply reply = BehaviourOf(name, serial)(a.query, a.index);
    Record(address, name, serial, a, reply);
    return reply;
  }

  // Writes what has been logged since the last call.
  void Flush() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      lines.swap(lines_);
    }
    for (const std::string& line : lines) std::fputs(line.c_str(), log_);
    std::fflush(log_);
  }

 private:
  // The step of the control file in effect for `address` at time `t`.
  std::optional<Step> Override(const std::string& address, double t) {
    if (control_path_.empty()) return std::nullopt;
    std::lock_guard lock(control_mutex_);
    struct stat st {};
    const bool exists = ::stat(control_path_.c_str(), &st) == 0;
    const auto version = std::make_tuple(exists, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (version != control_version_) {
      control_version_ = version;
      overrides_.clear();
      std::ifstream in(control_path_);
      const json value = exists ? json::parse(in, nullptr, false) : json();
      if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
          if (auto steps = ReadSteps(v)) {
            overrides_[key] = std::move(*steps);
          } else {
            std::cerr << "tz61-dns-peer: control entry for " << key << " left out: " << v.dump() << "\n";
          }
        }
      }
    }
    const auto it = overrides_.find(address);
    if (it == overrides_.end()) return std::nullopt;
    std::optional<Step> now;
    for (const Step& step : it->second) {
      if (step.from <= t) now = step;
    }
    return now;
  }

  // The named behaviour with `serial` in its records.
  Behaviour BehaviourOf(const std::string& name, uint32_t serial) {
    if (serial == serial_) return behaviours_.at(name);
    std::lock_guard lock(other_serials_mutex_);
    auto [it, made] = other_serials_.try_emplace({name, serial});
    if (made) it->second = *behave::Named(name, serial);
    return it->second;
  }

  void Record(const std::string& address, const std::string& name, uint32_t serial, const Arrival& a,
              const Reply& reply) {
    const double t = Seconds(a.received);
    const int id = a.query.size() >= 2 ? (a.query[0] << 8) | a.query[1] : 0;
    std::lock_guard lock(mutex_);
    if (t - last_query_ > round_gap_) {
      lines_.push_back(json{{"round", rounds_++}, {"time", t}, {"prev", in_round_}}.dump() + "\n");
      in_round_ = 0;
    }
    ++in_round_;
    last_query_ = std::max(last_query_, t);
    if (log_queries_) {
      lines_.push_back(json{{"addr", address},
                            {"behaviour", name},
                            {"serial", serial},
                            {"count", a.index},
                            {"id", id},
                            {"answered", reply.size() > 0},
                            {"datagrams", reply.size()},
                            {"time", t}}
                           .dump() +
                       "\n");
    }
  }

  const uint32_t serial_;
  const std::map<std::string, Behaviour> behaviours_;
  const std::string control_path_;
  std::FILE* const log_;
  const bool log_queries_;
  const double round_gap_;

  std::mutex control_mutex_;
  std::tuple<bool, ino_t, off_t, time_t, long> control_version_{};
  std::map<std::string, std::vector<Step>> overrides_;

  std::mutex other_serials_mutex_;
  std::map<std::pair<std::string, uint32_t>, Behaviour> other_serials_;  // by name and serial

  std::mutex mutex_;
  std::vector<std::string> lines_;
  double last_query_ = 0;
  int rounds_ = 0;
  int in_round_ = 0;
};

int Fail(const std::string& message) {
  std::cerr << "tz61-dns-peer: " << message << "\n";
  return 1;
}

int Run(const std::string& config_path) {
  std::ifstream in(config_path);
  if (!in) return Fail("cannot read " + config_path);
  const json config = json::parse(in, nullptr, false);
  if (!config.is_object() || !config.contains("addresses") || !config["addresses"].is_object() ||
      !config.contains("log") || !config["log"].is_string()) {
    return Fail(config_path + ": a JSON object with \"addresses\" and \"log\" expected");
  }
  const std::string log_path = config["log"].get<std::string>();
  std::FILE* log = std::fopen(log_path.c_str(), "a");
  if (log == nullptr) return Fail("cannot open the log " + log_path);
  Peer peer(config.value("serial", 1u), config.value("control", std::string()), log, config.value("queries", true),
            config.value("round_gap", 0.5));

  // Every thread started from here on leaves the stop signals to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const int port = config.value("port", 53);
  std::vector<std::unique_ptr<DnsResponder>> responders;
  std::vector<std::string> listening;
  for (const auto& [address, value] : config["addresses"].items()) {
    const std::string configured = value.is_string() ? value.get<std::string>() : std::string();
    if (!peer.Knows(configured)) return Fail("unknown behaviour \"" + configured + "\" for " + address);
    auto started = DnsResponder::StartHandler(
        [&peer, address, configured](const Arrival& a) { return peer.Answer(address, configured, a); },
        BindAddress(address, port));
    if (!started) return Fail(started.error().message);
    listening.push_back("listen " + address + " " + (*started)->address());
    responders.push_back(std::move(*started));
  }

  bool stopping = false;
  std::mutex stop_mutex;
  std::condition_variable stopped;
  std::thread flusher([&] {
    std::unique_lock lock(stop_mutex);
    while (!stopped.wait_for(lock, kFlushEvery, [&] { return stopping; })) peer.Flush();
  });

  for (const std::string& line : listening) std::cout << line << "\n";
  std::cout << "ready" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  responders.clear();
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  stopped.notify_one();
  flusher.join();
  peer.Flush();
  std::fclose(log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tz61-dns-peer CONFIG.json\n";
    return 2;
  }
  return Run(argv[1]);
}

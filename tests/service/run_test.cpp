/*
 * Checks how RunService ends when a metric source cannot be registered. The fixture hands it an
 * environment whose factory builds RefusedSource objects from a list of names, then keeps the exit
 * status, the stderr text and the log for the tests to compare. Each test uses names that make
 * registration fail, so the call returns instead of going on to serve.
 */
#include "service/run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tz61 {
namespace {

// A source whose registration asks for a name the registry refuses.
class RefusedSource final : public Metric {
 public:
  explicit RefusedSource(std::string name) : name_(std::move(name)) {}
  void Collect() override {}
  Result<void> Register(MetricsRegistry& registry) override {
    // The registry's own error is passed on unchanged; its text is what the tests expect on
    // stderr.
    auto vec = GaugeVec::Register(registry, name_, "A gauge.", {"x"});
    if (!vec) return tl::unexpected(vec.error());
    return {};
  }

 private:
  std::string name_;
};

// Start-up with a fresh registry, a hand-driven clock and a captured log;
// the factory makes one refused source per name and notes what it was given.
class StartUp : public ::testing::Test {
 protected:
  int RunWith(std::vector<std::string> names) {
    ServiceEnvironment env;
    env.logger = &log_.logger();
    env.registry = &registry_;
    env.clock = &clock_;
    // Names are captured by value, so the factory owns its list. The arguments are noted as
    // addresses for later comparison.
    env.make_metrics = [this, names](Logger& l, const Clock& c, EventLoop& events) {
      seen_log_ = &l;
      seen_clock_ = &c;
      seen_events_ = &events;
      std::vector<std::unique_ptr<Metric>> sources;
      for (const auto& name : names) sources.push_back(std::make_unique<RefusedSource>(name));
      return sources;
    };
    std::string program = "tz61-stats";
    // Only the program name is passed, so the options keep their defaults; the null ends argv as
    // in main.
    char* argv[] = {program.data(), nullptr};
    ::testing::internal::CaptureStderr();
    const int status = RunService(1, argv, env);
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  testing::ManualClock clock_;
  // Built from clock_, so it must stay declared after it.
  testing::CapturedLog log_{clock_};
  MetricsRegistry registry_;
  Logger* seen_log_ = nullptr;
  const Clock* seen_clock_ = nullptr;
  EventLoop* seen_events_ = nullptr;
  std::string err_;
};

TEST_F(StartUp, SecondRegistrationOfANameEndsWithStatus2) {
  // The first source takes the name and the second is refused as a duplicate.
  EXPECT_EQ(RunWith({"tz61_dns_soa", "tz61_dns_soa"}), 2);
  EXPECT_EQ(err_, "Family name already exists\n");
  EXPECT_NE(log_.Text().find("TZ61 Stats Server Starting"), std::string::npos);
  EXPECT_EQ(log_.Text().find("Starting server"), std::string::npos);  // no task was started
}

TEST_F(StartUp, InvalidNameEndsWithStatus2) {
  // A metric name may not start with a digit.
  EXPECT_EQ(RunWith({"1x"}), 2);
  EXPECT_EQ(err_, "Invalid metric name\n");
}

TEST_F(StartUp, FactoryGetsTheEnvironmentsLoggerAndClockAndAnEventLoop) {
  // The hyphen makes the name invalid, which ends the run after the factory has been called.
  RunWith({"bad-name"});
  EXPECT_EQ(seen_log_, &log_.logger());
  EXPECT_EQ(seen_clock_, &clock_);
  EXPECT_NE(seen_events_, nullptr);
}

}  // namespace
}  // namespace tz61

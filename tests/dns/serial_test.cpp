/*
 * Checks how DNS zone serials, read as Unix times in seconds, are judged against a clock and
 * against the serials of the master servers. One table drives ClassifySerial through its result
 * codes, with the latest master serial worked out from the same list that is passed in. SerialAge
 * is tested alone, while NewestSerial is fed sequences of answers because its result depends on
 * what it took before. The fixture at the end covers CollectMasterSerials, which picks the
 * masters' serials out of a server table and a parallel list of results.
 */
#include "dns/serial.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tz61::dns {
namespace {

// Below 2^32, so the casts of times near it to a 32-bit serial lose nothing.
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint32_t kS = 1'799'990'000;  // a recent serial, 10000 s old
// 10000 s past the 90000 s age limit, so a server holding this serial gets 3 even when a master
// holds it too.
constexpr uint32_t kOld = static_cast<uint32_t>(kNow - 100000);

struct ClassifyCase {
  std::string what;
  uint32_t s;
  uint64_t now;
  // In table order, not sorted; empty when no master answered.
  std::vector<uint32_t> masters;
  // 0: the latest master serial; 1: the serial of a master that is behind; 2: no master's serial;
  // 3: 90000 s old or more, or ahead of the clock. The 3 wins over a match. For example, kS - 60
  // with masters {kS, kS - 60} is 10060 s old, is not the latest, but is in the list: 1.
  uint32_t want;
};

// Gives 0 for an empty list, as CollectMasterSerials does for latest_soa.
uint32_t Latest(const std::vector<uint32_t>& masters) {
  uint32_t latest = 0;
  for (uint32_t m : masters) latest = std::max(latest, m);
  return latest;
}

TEST(ClassifySerial, RulesInOrder) {
  const std::vector<ClassifyCase> cases = {
      // Age limit: 89999 s is still young, 90000 s is not.
      {"age 89999, latest", static_cast<uint32_t>(kNow - 89999), kNow, {static_cast<uint32_t>(kNow - 89999)}, 0},
      {"age 89999, no master", static_cast<uint32_t>(kNow - 89999), kNow, {}, 2},
      {"age 90000, equal to the only master",
       static_cast<uint32_t>(kNow - 90000),
       kNow,
       {static_cast<uint32_t>(kNow - 90000)},
       3},
      {"age 90001", static_cast<uint32_t>(kNow - 90001), kNow, {}, 3},
      // The clock itself.
      {"serial equal to now, latest", static_cast<uint32_t>(kNow), kNow, {static_cast<uint32_t>(kNow)}, 0},
      {"serial equal to now, no master", static_cast<uint32_t>(kNow), kNow, {}, 2},
      {"serial one second ahead", static_cast<uint32_t>(kNow + 1), kNow, {static_cast<uint32_t>(kNow + 1)}, 3},
      {"serial far ahead", 0xFFFFFFFFu, kNow, {0xFFFFFFFFu}, 3},
      // Both masters agree.
      {"both masters equal, same serial", kS, kNow, {kS, kS}, 0},
      {"both masters equal, other serial", kS - 5, kNow, {kS, kS}, 2},
      // Masters differ: S1 < S2.
      {"S1<S2, server with S2", kS, kNow, {kS - 60, kS}, 0},
      {"S1<S2, server with S1", kS - 60, kNow, {kS - 60, kS}, 1},
      {"S2<S1 in table order, server with the lower", kS - 60, kNow, {kS, kS - 60}, 1},
      {"S1<S2, server with neither", kS - 30, kNow, {kS - 60, kS}, 2},
      // One master.
      {"one master, same serial", kS, kNow, {kS}, 0},
      {"one master, other serial", kS + 1, kNow, {kS}, 2},
      // None.
      {"no master", kS, kNow, {}, 2},
      // A master older than 25 hours still counts, and its serial gives 3.
      {"old master, server with its serial", kOld, kNow, {kOld}, 3},
      {"old master beside a young one, server with the young serial", kS, kNow, {kOld, kS}, 0},
      {"old master only, server with a young serial", kS, kNow, {kOld}, 2},
      // Unsigned: a serial larger than any signed 32-bit number is compared as it stands.
      {"serial above 2^31, now after it", 0x90000000u, 0x90000000ull + 10, {0x90000000u}, 0},
      {"serial above 2^31, now before it", 0x90000000u, 0x90000000ull - 1, {0x90000000u}, 3},
      // A now beyond 32 bits: the serial is widened, not the clock cut.
      {"now beyond 2^32", static_cast<uint32_t>(10), (1ull << 32) + 10, {10}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifySerial(c.s, c.now, Latest(c.masters), c.masters), c.want) << c.what;
  }
}

TEST(SerialAge, AheadOfTheClockHasNoAge) {
  EXPECT_EQ(SerialAge(static_cast<uint32_t>(kNow), kNow), std::optional<uint64_t>(0));
  EXPECT_EQ(SerialAge(static_cast<uint32_t>(kNow - 90000), kNow), std::optional<uint64_t>(90000));
  // Nothing rather than 0, which would mean a serial equal to now; a plain unsigned subtraction
  // would wrap to a huge age here.
  EXPECT_EQ(SerialAge(static_cast<uint32_t>(kNow + 1), kNow), std::nullopt);
  EXPECT_EQ(SerialAge(0, kNow), std::optional<uint64_t>(kNow));
  // Cutting the clock to 32 bits would leave 1 and an age of 0; widening the serial gives
  // 4294967296.
  EXPECT_EQ(SerialAge(1, (1ull << 32) + 1), std::optional<uint64_t>(1ull << 32));
}

// A server's answers, one per tick, and what each gives: the seconds from the
// serial's time to the tick when it is a change, else nothing.
TEST(NewestSerial, ChangesAreHigherSerialsNotAheadOfTheClock) {
  struct Answer {
    uint32_t serial;
    uint64_t now;
    std::optional<uint64_t> want;
  };
  struct Case {
    std::string what;
    std::vector<Answer> answers;
  };
  // All three lie behind kNow, 10000, 9400 and 8800 s old, so only their order decides. For
  // example, s2 first seen at kNow + 120 gives 9520.
  const uint32_t s1 = kS;
  const uint32_t s2 = kS + 600;
  const uint32_t s3 = kS + 1200;
  const std::vector<Case> cases = {
      {"the first answer sets nothing, the next higher serial does",
       {{s1, kNow, std::nullopt}, {s1, kNow + 60, std::nullopt}, {s2, kNow + 120, kNow + 120 - s2}}},
      {"a serial that came before start is no change, however old",
       {{kOld, kNow, std::nullopt}, {kOld, kNow + 60, std::nullopt}}},
      {"several serials in one step are one change", {{s1, kNow, std::nullopt}, {s3, kNow, kNow - s3}}},
      {"a serial equal to now is 0 s old", {{s1, kNow, std::nullopt}, {static_cast<uint32_t>(kNow), kNow, 0}}},
      {"down and back up is no change; the next higher one is",
       {{s2, kNow, std::nullopt},
        {s1, kNow + 60, std::nullopt},
        {s2, kNow + 120, std::nullopt},
        {s3, kNow + 180, kNow + 180 - s3}}},
      {"a serial ahead of the clock is no change, nor the way back from it",
       {{s1, kNow, std::nullopt},
        {static_cast<uint32_t>(kNow + 500), kNow, std::nullopt},
        {s2, kNow + 60, kNow + 60 - s2}}},
      {"a serial ahead of the clock counts once the clock has reached it",
       {{s1, kNow, std::nullopt},
        {static_cast<uint32_t>(kNow + 30), kNow, std::nullopt},
        {static_cast<uint32_t>(kNow + 30), kNow + 60, 30}}},
      {"a first answer ahead of the clock leaves the first one after it without a value",
       {{static_cast<uint32_t>(kNow + 30), kNow, std::nullopt},
        {static_cast<uint32_t>(kNow + 30), kNow + 60, std::nullopt},
        {static_cast<uint32_t>(kNow + 90), kNow + 120, 30}}},
      {"unsigned: a serial above 2^31 is higher than one below",
       {{0x7FFFFFF0u, 0x90000000ull, std::nullopt}, {0x80000010u, 0x90000000ull, 0x90000000ull - 0x80000010u}}},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, since the highest serial taken so far carries over from one
    // Take to the next; the answers must go in by order of time.
    NewestSerial newest;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const Answer& a = c.answers[i];
      EXPECT_EQ(newest.Take(a.serial, a.now), a.want) << c.what << ", answer " << i;
    }
  }
}

class MasterSerialsTest : public ::testing::Test {
 protected:
  // Rows differ only in their role, so nothing else can decide which are picked.
  DNSServer Row(std::string role) { return DNSServer{std::move(role), "o", "n", 6, "[::1]:53"}; }

  // Only rows 0 and 4 are masters: the match is exact, so a capital letter or a trailing space
  // rules a row out.
  std::vector<DNSServer> rows_ = {Row("master"),  Row("recursive"), Row("Master"),
                                  Row("master "), Row("master"),    Row("delegation")};
  // Points into rows_, so it must be declared after it, and rows_ must not grow or the pointers
  // would dangle.
  std::vector<DNSServer*> table_ = {&rows_[0], &rows_[1], &rows_[2], &rows_[3], &rows_[4], &rows_[5]};

  static std::optional<DNSResult> Answer(uint32_t serial) { return DNSResult{serial, 1, ""}; }
};

TEST_F(MasterSerialsTest, OnlyExactMasterRowsThatAnswered) {
  // One result per table row, by index. The other roles hold higher serials than the masters, so
  // picking one by mistake would change latest_soa too.
  const std::vector<std::optional<DNSResult>> results = {Answer(100), Answer(900), Answer(800),
                                                         Answer(700), Answer(50),  Answer(999)};
  const MasterSerials got = CollectMasterSerials(table_, results);
  // Table order is kept: 100 comes before 50.
  EXPECT_EQ(got.masters, (std::vector<uint32_t>{100, 50}));
  EXPECT_EQ(got.latest_soa, 100u);
}

TEST_F(MasterSerialsTest, LatestIsTheUnsignedMaximum) {
  // As signed numbers the second would be negative and the first would win.
  const std::vector<std::optional<DNSResult>> results = {Answer(0x7FFFFFFFu), std::nullopt,        std::nullopt,
                                                         std::nullopt,        Answer(0x80000000u), std::nullopt};
  const MasterSerials got = CollectMasterSerials(table_, results);
  EXPECT_EQ(got.masters, (std::vector<uint32_t>{0x7FFFFFFFu, 0x80000000u}));
  EXPECT_EQ(got.latest_soa, 0x80000000u);
}

TEST_F(MasterSerialsTest, SilentMastersAreLeftOut) {
  // Six empty results, one for each row of table_.
  std::vector<std::optional<DNSResult>> results(6);
  results[1] = Answer(900);
  MasterSerials got = CollectMasterSerials(table_, results);
  EXPECT_TRUE(got.masters.empty());
  EXPECT_EQ(got.latest_soa, 0u);

  results[4] = Answer(77);
  got = CollectMasterSerials(table_, results);
  EXPECT_EQ(got.masters, (std::vector<uint32_t>{77}));
  EXPECT_EQ(got.latest_soa, 77u);
}

}  // namespace
}  // namespace tz61::dns

#include "service/metrics/proc_file.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

namespace fs = std::filesystem;

class ProcFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tz61-procfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rewrites the file in place: same inode, as the kernel's files stay.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ProcFileTest, SmallFileFitsUpToTheLastByteOfTheBuffer) {
  char buffer[16];
  struct Case {
    size_t size;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{15, true}, Case{16, true}, Case{17, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'x');
    const std::string path = Write("f", text);
    const auto read = ReadSmallFile(path.c_str(), buffer);
    EXPECT_EQ(read.has_value(), c.fits);
    if (read) {
      EXPECT_EQ(*read, text);
    }
    ProcFile kept(path);
    const auto again = kept.Read(buffer);
    EXPECT_EQ(again.has_value(), c.fits);
    if (again) {
      EXPECT_EQ(*again, text);
    }
  }
}

TEST_F(ProcFileTest, MissingFilesAndDirectoriesAreNotRead) {
  char buffer[64];
  EXPECT_FALSE(ReadSmallFile((dir_ / "missing").c_str(), buffer));
  EXPECT_FALSE(ReadSmallFile(dir_.c_str(), buffer));
  EXPECT_FALSE(ProcFile((dir_ / "missing").string()).Read(buffer));
  EXPECT_FALSE(ProcFile(dir_.string()).Read(buffer));
  EXPECT_FALSE(ProcFile((dir_ / "missing").string()).CountEntries());
  EXPECT_FALSE(ProcFile(Write("plain", "text")).CountEntries());
}

TEST_F(ProcFileTest, KeptFileIsReadAfreshFromItsStart) {
  char buffer[64];
  const fs::path path = dir_ / "late";
  ProcFile file(path.string());
  EXPECT_FALSE(file.Read(buffer));  // not there yet: looked for again next time
  Write("late", "first text");
  EXPECT_EQ(file.Read(buffer).value_or("-"), "first text");
  Write("late", "2nd");
  EXPECT_EQ(file.Read(buffer).value_or("-"), "2nd");
  Write("late", "third, longer text");
  EXPECT_EQ(file.Read(buffer).value_or("-"), "third, longer text");
}

TEST(ProcFile, KeptProcStatFollowsTheProcess) {
  ProcFile stat("/proc/self/stat");
  char buffer[2048];
  const auto threads = [&] {
    const auto text = stat.Read(buffer);
    EXPECT_TRUE(text);
    return StatFields(text.value_or("")).Number<uint64_t>(20).value_or(0);
  };
  // The kernel's own list of the threads (a sanitizer may start one of its own
  // with the first thread the test starts).
  const auto listed = [] {
    uint64_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) n += entry.path().empty() ? 0u : 1u;
    return n;
  };
  std::thread([] {}).join();  // any thread of a sanitizer's own starts now
  const uint64_t before = threads();
  EXPECT_EQ(before, listed());
  std::promise<void> release;
  std::thread extra([done = release.get_future()]() mutable { done.wait(); });
  const uint64_t during = threads();
  EXPECT_GT(during, before);
  EXPECT_EQ(during, listed());
  release.set_value();
  extra.join();
}

TEST_F(ProcFileTest, EntriesAreCountedFromTheStartEachTime) {
  fs::create_directories(dir_ / "fd");
  ProcFile fds((dir_ / "fd").string());
  EXPECT_EQ(fds.CountEntries().value_or(99), 0u);
  for (int i = 0; i < 300; ++i) Write("fd/" + std::to_string(i), "");  // more than one getdents buffer
  EXPECT_EQ(fds.CountEntries().value_or(0), 300u);
  EXPECT_EQ(fds.CountEntries().value_or(0), 300u);
  fs::remove(dir_ / "fd" / "7");
  EXPECT_EQ(fds.CountEntries().value_or(0), 299u);

  EXPECT_FALSE(fds.OnProcfs());

  // The real descriptor table: an extra descriptor shows at once.
  ProcFile self("/proc/self/fd");
  const size_t open = self.CountEntries().value_or(0);
  EXPECT_TRUE(self.OnProcfs());
  EXPECT_GE(open, 4u);  // stdin, stdout, stderr and the directory itself
  const std::string path = Write("extra", "");
  std::ifstream extra(path);
  EXPECT_EQ(self.CountEntries().value_or(0), open + 1);
  // The same count as the entries read one by one, where the reading
  // directory adds one of its own (whichever way the kernel lets it count).
  size_t listed = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) listed += entry.path().empty() ? 0u : 1u;
  EXPECT_EQ(listed, open + 2);
}

TEST_F(ProcFileTest, ThreadsReadingOneFileEachSeeTheWholeText) {
  const std::string text(700, 's');
  ProcFile file(Write("shared", text));
  fs::create_directories(dir_ / "d");
  for (int i = 0; i < 40; ++i) Write("d/" + std::to_string(i), "");
  ProcFile directory((dir_ / "d").string());
  std::vector<std::future<int>> readers;
  for (int t = 0; t < 4; ++t) {
    readers.push_back(std::async(std::launch::async, [&] {
      int bad = 0;
      char buffer[1024];
      for (int i = 0; i < 500; ++i) {
        if (file.Read(buffer).value_or("") != text) ++bad;
        if (directory.CountEntries().value_or(0) != 40) ++bad;
      }
      return bad;
    }));
  }
  for (auto& r : readers) EXPECT_EQ(r.get(), 0);
}

TEST(StatFields, FieldsAreCountedAfterTheCommandName) {
  const StatFields f("4242 (odd ) (name) S 1 -7 x9 18446744073709551615\n");
  EXPECT_EQ(f.Field(3).value_or(""), "S");
  EXPECT_EQ(f.Number<uint64_t>(4), 1u);
  EXPECT_EQ(f.Number<int64_t>(5), -7);
  EXPECT_FALSE(f.Number<uint64_t>(5));  // negative
  EXPECT_FALSE(f.Number<uint64_t>(6));  // not a number throughout
  EXPECT_EQ(f.Number<uint64_t>(7), UINT64_MAX);
  EXPECT_FALSE(f.Field(8));  // past the end
  EXPECT_FALSE(f.Field(2));  // the command name is not a field here
  EXPECT_FALSE(f.Field(0));
  EXPECT_FALSE(StatFields("4242 no parentheses 1 2 3").Field(3));
  EXPECT_FALSE(StatFields("").Field(3));
}

}  // namespace
}  // namespace tz61

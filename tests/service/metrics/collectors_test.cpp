/*
 * Gathers one registry, holding the standard collectors and a labelled gauge vector, and checks
 * its text form in two ways. One test looks for the expected family names in the TYPE lines, the
 * other pipes the whole text through promtool. Both get the text from the same helper, whose
 * static registry is filled by whichever test asks first and only gathered again after that.
 */
#include "service/metrics/collectors.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "service/http/text_format.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {
namespace {

// A registry as the service fills it: the standard collectors plus a
// labelled gauge vector with a few series.
std::string ServiceLikeText() {
  static MetricsRegistry registry;
  static bool filled = false;
  // A second fill would register tz61_dns_soa again in the same registry, which is refused because
  // the name is taken.
  if (!filled) {
    filled = true;
    AddStandardCollectors(registry);
    auto soa = GaugeVec::Register(registry, "tz61_dns_soa", "SOA serial reported by the server.",
                                  {"role", "owner", "name", "ip", "addr"});
    EXPECT_TRUE(soa);
    soa->With({{"role", "master"}, {"owner", "ops"}, {"name", "ns1"}, {"ip", "v4"}, {"addr", "10.61.0.53"}})
        .Set(2024050101);
    // Quotes in a label value and colons in an address send the escaping through promtool too; the
    // value 0 must still be written.
    soa->With({{"role", "recursive"}, {"owner", "o \"q\""}, {"name", "ns2"}, {"ip", "v6"}, {"addr", "fd61:7a36::53"}})
        .Set(0);
  }
  auto families = registry.Gather();
  EXPECT_TRUE(families) << families.error().message;
  return families ? WriteText(*families) : std::string();
}

TEST(StandardCollectors, BothCollectorsGatherWithoutClashes) {
  const std::string text = ServiceLikeText();
  std::set<std::string> types;
  size_t pos = 0;
  while ((pos = text.find("# TYPE ", pos)) != std::string::npos) {
    // Seven is the length of "# TYPE ", so "# TYPE process_open_fds gauge" yields the text up to
    // the next blank, process_open_fds.
    pos += 7;
    types.insert(text.substr(pos, text.find(' ', pos) - pos));
  }
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "tz61_build_info", "tz61_runtime_os_threads", "tz61_runtime_heap_in_use_bytes", "tz61_dns_soa"}) {
    EXPECT_TRUE(types.count(name)) << name;
  }
}

// Runs `promtool check metrics` on the text; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "tz61-promtool-XXXXXX").string();
  // mkstemp replaces the X's inside the string itself, so from here on the path names the created
  // file.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = "promtool check metrics < '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pipe ? pclose(pipe) : -1;
  std::filesystem::remove(path);
  // A pipe that did not open or a command ended by a signal gives -1, which no exit status can
  // equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(StandardCollectors, PromtoolFindsNothingToComplainAbout) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string text = ServiceLikeText();
  const auto [status, output] = Promtool(text);
  EXPECT_EQ(status, 0) << output << "\n--- input ---\n" << text;
  EXPECT_EQ(output, "") << text;

  // The check is live: a counter without the _total suffix is reported.
  const auto [bad_status, bad_output] = Promtool("# HELP x_bytes X.\n# TYPE x_bytes counter\nx_bytes 1\n");
  EXPECT_NE(bad_status, 0);
  EXPECT_NE(bad_output, "");
}

}  // namespace
}  // namespace tz61

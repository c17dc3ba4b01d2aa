// Memory of decoding one large explorer answer: 1,770,000 strings in a member
// that matches no field (9 bytes each with their comma, 15.93 MB in all,
// under the HTTP client's 16 MiB body limit), then "Commit".
//   surrogates  every string a lone surrogate escape ("\ud800"), which the
//               decoder must skip
//   plain       the same answer with plain strings ("abcdef")
// Each case runs in a child process of its own, with the allocator settings
// of the service (src/main.cpp), for three ticks: a tick builds the body (as
// the client holds it), decodes it and frees both. Figures in MiB, from
// /proc/self/status (VmRSS, VmHWM, the peak reset before each tick through
// /proc/self/clear_refs) and mallinfo2 (in use: allocated blocks, mapped ones
// included; held: what the heap arenas and mapped blocks take from the
// system):
//   idle       VmRSS before the first tick
//   peak       the highest VmHWM of the three ticks
//   after 1/3  VmRSS after the first and the third tick
//   in use / held after the third tick
// A plain program (no Google Benchmark): every figure is one of a whole
// process, and the cases must not share one.
//
//   build-rel/bench/bench_commit_json

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "dns/registry/commit_json.hpp"
#include "service/run.hpp"

namespace {

constexpr size_t kStrings = 1'770'000;
constexpr int kTicks = 3;
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

double Mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double StatusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key.size() == field.size() + 1 && key.starts_with(field) && in >> kib) return static_cast<double>(kib) * 1024.0;
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Body(std::string_view element) {
  std::string body;
  body.reserve(kStrings * (element.size() + 1) + 64);
  body += R"({"blob":[)";
  for (size_t i = 0; i < kStrings; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  body += R"(],"Commit":")";
  body += kCommit;
  body += R"("})";
  return body;
}

// Runs in the child; the exit status says whether every decoding held the commit.
int RunCase(std::string_view name, std::string_view element) {
  const double idle = StatusBytes("VmRSS");
  double peak = 0, after_first = 0, size = 0, ms = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    ResetPeak();
    std::string body = Body(element);
    size = static_cast<double>(body.size());
    const auto start = std::chrono::steady_clock::now();
    auto commit = tz61::dns::DecodeExplorerCommit(body);
    ms = std::max(ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!commit || commit->Commit != kCommit) {
      std::fprintf(stderr, "%.*s: the decoding failed\n", static_cast<int>(name.size()), name.data());
      return 1;
    }
    commit = {};
    std::string().swap(body);
    peak = std::max(peak, StatusBytes("VmHWM"));
    if (tick == 0) after_first = StatusBytes("VmRSS");
  }
  const double after = StatusBytes("VmRSS");
  const struct mallinfo2 heap = mallinfo2();
  std::printf("%-10.*s %6.2f MB %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.0f\n", static_cast<int>(name.size()),
              name.data(), size / 1e6, Mib(idle), Mib(peak), Mib(after_first), Mib(after),
              Mib(static_cast<double>(heap.uordblks + heap.hblkhd)), Mib(static_cast<double>(heap.arena + heap.hblkhd)),
              ms);
  return 0;
}

}  // namespace

int main() {
  // As the service sets them at start-up.
  tz61::TuneProcess();
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %9s %9s\n", "case", "body", "idle", "peak", "after 1", "after 3", "in use",
              "held", "max ms");
  std::fflush(stdout);
  int status = 0;
  const struct { std::string_view name, element; } cases[] = {{"surrogates", R"("\ud800")"}, {"plain", R"("abcdef")"}};
  for (const auto& c : cases) {
    const pid_t child = fork();
    if (child == 0) {
      const int rc = RunCase(c.name, c.element);
      std::fflush(stdout);
      _exit(rc);
    }
    int child_status = 0;
    if (child < 0 || waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status) ||
        WEXITSTATUS(child_status) != 0) {
      status = 1;
    }
  }
  return status;
}

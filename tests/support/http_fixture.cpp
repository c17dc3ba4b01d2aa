#include "support/http_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tz61::testing {
namespace {

std::string ScriptPath() {
  if (const char* root = std::getenv("TZ61_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::string(root) + "/tests/support/http_fixture.py";
  }
  return (std::filesystem::path(__FILE__).parent_path() / "http_fixture.py").string();
}

}  // namespace

HttpFixture::HttpFixture() {
  char pattern[] = "/tmp/tz61-http-fixture-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  routes_path_ = dir_ + "/routes.json";
  log_path_ = dir_ + "/requests.jsonl";
  SetRoutes("{}");
  std::ofstream(log_path_).flush();

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = ScriptPath();
  std::string a0 = "python3", a2 = "--routes", a4 = "--log";
  std::string a1 = script, a3 = routes_path_, a5 = log_path_;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    error_ = "cannot start python3 " + script;
    return;
  }

  // The first line of the child's output is its port.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    error_ = "the HTTP fixture gave no port (output \"" + line + "\")";
    return;
  }
  port_ = port;
}

HttpFixture::~HttpFixture() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the child ends when its input does
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpFixture::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpFixture::SetRoutes(const std::string& json) {
  const std::string temp = routes_path_ + ".new";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << json;
  }
  std::filesystem::rename(temp, routes_path_);
}

std::vector<std::string> HttpFixture::Requests() const {
  std::ifstream f(log_path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void HttpFixture::ClearRequests() { std::ofstream(log_path_, std::ios::trunc).flush(); }

}  // namespace tz61::testing

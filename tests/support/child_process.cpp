/*
 * Starts a program with pipes as its standard input and output and follows it until it exits.
 * Start hands the process id and the test's two pipe ends to the object, which then owns them.
 * Stop and the destructor both go through Wait, which collects the exit once and remembers the
 * status.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tz61::testing {

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting the test's ends; holding the write end of its
  // own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    close(in[0]);
    close(in[1]);
    return Fail(std::string("pipe: ") + std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. An open write end here would keep ReadLine from ever seeing the
  // end of the output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return Fail("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  return ChildProcess(pid, in[1], out[0]);
}

// The emptied source holds -1 throughout, so its destructor closes and signals nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0 && !Wait(std::chrono::seconds(2))) Stop(SIGKILL, std::chrono::seconds(10));
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  // Fixed once, so output arriving in small pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (out_ < 0 || left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<int> ChildProcess::Stop(int signal, std::chrono::milliseconds limit) {
  // Once the exit is collected, the system may reuse the process id, so no signal is sent then.
  if (pid_ > 0 && !status_) kill(pid_, signal);
  return Wait(limit);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && !status_) {
    int status = 0;
    // Polled before the deadline check, so even a zero limit notices a finished child.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace tz61::testing

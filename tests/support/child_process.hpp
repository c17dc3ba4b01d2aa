#pragma once
// A program run by a test as a child process: its standard input and output
// are pipes to the test, so the test reads what it prints and can end it by
// closing its input or by a signal. The destructor ends it (SIGKILL after 2 s)
// and waits for it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/util/result.hpp"

namespace tz61::testing {

class ChildProcess {
 public:
  // Starts argv[0], looked up on PATH. Fails with the reason.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of its output without the line feed, waiting at most
  // `limit`; none at the end of its output or when the time is up.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Closes its standard input.
  void CloseInput();
  // Sends a signal and waits up to `limit` for the exit: its exit status
  // (128 + n after signal n), or none when it is still running.
  std::optional<int> Stop(int signal, std::chrono::milliseconds limit);

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  std::optional<int> Wait(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace tz61::testing

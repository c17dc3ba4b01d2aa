/*
 * Drives one TCP connection by hand: Send writes raw bytes, and Read feeds what arrives to a Beast
 * parser until one response is complete. Receive alone reads the socket and appends to pending_;
 * Read takes from the front, so bytes of a following response wait there for the next Read.
 * Receive also sets eof_, by which ClosedWithin tells an ended connection from a time-out.
 */
#include "support/http_client.hpp"

#include <utility>  // before any Beast header

// With the address sanitizer g++ 12 sees Beast's response parser use an
// optional before it is set, which it never does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace tz61::testing {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

}  // namespace

// The lookup is exact and the stored names are in lower case, so ask for "content-type", not
// "Content-Type".
std::string ClientResponse::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string("<none>") : it->second;
}

LoopbackClient::LoopbackClient(uint16_t port, const char* address) {
  sockaddr_in in{};
  sockaddr_in6 in6{};
  const sockaddr* target = nullptr;
  socklen_t length = 0;
  if (inet_pton(AF_INET, address, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    target = reinterpret_cast<const sockaddr*>(&in);
    length = sizeof in;
  } else if (inet_pton(AF_INET6, address, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    target = reinterpret_cast<const sockaddr*>(&in6);
    length = sizeof in6;
  } else {
    // Neither kind of literal parsed: fd_ stays -1, so connected() is false and Receive returns at
    // once.
    return;
  }
  fd_ = socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connected_ = fd_ >= 0 && connect(fd_, target, length) == 0;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) close(fd_);
}

bool LoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process. send may take only part of the bytes, hence the loop.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<ClientResponse> LoopbackClient::Read(bool head, std::chrono::milliseconds timeout) {
  http::response_parser<http::string_body> parser;
  // Eager parsing carries on from the header into the body within one put.
  parser.eager(true);
  // For HEAD the response is done after its header, even when Content-Length announces a body.
  parser.skip(head);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // The parser made progress and bytes remain, so they are offered again before waiting on the
      // socket. With used == 0 it needs more input first.
      if (used > 0 && !pending_.empty()) continue;
    }
    if (!Receive(deadline)) return std::nullopt;
  }
  ClientResponse response;
  const auto& message = parser.get();
  response.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a field is repeated, the last value replaces the earlier ones.
    response.headers[name] = std::string(field.value());
  }
  response.body = message.body();
  response.keep_alive = message.keep_alive();
  return response;
}

bool LoopbackClient::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Bytes already pending do not count against the server, only growth from here on.
  const size_t before = pending_.size();
  while (Receive(deadline)) {
  }
  return eof_ && pending_.size() == before;
}

// Appends what arrives before the deadline; false at EOF, reset or time-out.
bool LoopbackClient::Receive(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  // The rest is cut to whole milliseconds, so 0.9 ms left already counts as timed out.
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view headers) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) +
         "\r\n";
}

}  // namespace tz61::testing

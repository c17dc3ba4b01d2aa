#include "support/http_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <zlib.h>
#include <nlohmann/json.hpp>

namespace tz61::testing {
namespace {

std::string ScriptPath() {
  if (const char* root = std::getenv("TZ61_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::string(root) + "/tests/support/http_peer.py";
  }
  return (std::filesystem::path(__FILE__).parent_path() / "http_peer.py").string();
}

}  // namespace

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

HttpFixture::HttpFixture(const std::string& address)
    : host_(address.find(':') == std::string::npos ? address : "[" + address + "]") {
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

  // The peer ends when its input does, that is with the fixture.
  auto child = ChildProcess::Start({"python3", ScriptPath(), "--listen", host_ + ":0", "--routes", routes_path_,
                                    "--log", log_path_, "--until-input-ends"});
  if (!child) {
    error_ = child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
  // "listen ADDRESS:0 ADDRESS:PORT", then "ready".
  const auto line = child_->ReadLine(std::chrono::seconds(10));
  const size_t colon = line ? line->rfind(':') : std::string::npos;
  const int port = colon == std::string::npos ? 0 : std::atoi(line->c_str() + colon + 1);
  if (port <= 0 || port > 65535 || child_->ReadLine(std::chrono::seconds(10)) != "ready") {
    error_ = "the HTTP peer gave no port (output \"" + line.value_or("") + "\")";
    return;
  }
  port_ = port;
}

HttpFixture::~HttpFixture() {
  // The child goes first, so that it no longer uses the directory when that is removed.
  child_.reset();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpFixture::Url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void HttpFixture::SetRoutes(const std::string& json) {
  const std::string temp = routes_path_ + ".new";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << json;
  }
  // The inner scope has closed the stream, so the text is written out before the rename. Both
  // names are in one directory, which lets the peer see either the old table or the new one, never
  // half of it.
  std::filesystem::rename(temp, routes_path_);
}

namespace {

// The log lines of one kind of event.
std::vector<std::string> Entries(const std::string& path, std::string_view event) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    // Parsing without exceptions turns a broken or half-written line into a discarded value, which
    // is_object() then rejects.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == event) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> HttpFixture::Requests() const { return Entries(log_path_, "request"); }

std::vector<std::string> HttpFixture::Closes() const { return Entries(log_path_, "closed"); }

std::vector<std::string> HttpFixture::Ends() const { return Entries(log_path_, "end"); }

void HttpFixture::ClearRequests() { std::ofstream(log_path_, std::ios::trunc).flush(); }

}  // namespace tz61::testing

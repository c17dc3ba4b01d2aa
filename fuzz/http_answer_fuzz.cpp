// Feeds the bytes a registry endpoint (or anything that answers in its place)
// sends on one connection to the HTTP client's reading of answers: the
// connection's reader with the client's read budget and the answer reader
// (interim answers, the status and Location, the content coding, a body by
// Content-Length, chunks with extensions and trailers, or the end of the
// connection, gzip, the size cap), in pieces as reads would bring them. After
// an answer that keeps the connection, the next bytes are the next answer's.
//
// The first input byte picks the size of the pieces (0: as much as the reader
// has room for). Traps when the reader holds more than its budget or offers
// no room to read into, and when an answer ends as anything but a whole
// answer or a failure with a reason; a crash or a leak the sanitizers report.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http_client/answer_reader.hpp"
#include "http_client/http_settings.hpp"
#include "http_wire/message_reader.hpp"

namespace {

using namespace tz61;
using tz61::AnswerReader;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// The client reads at most this much at a time.
constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxAnswers = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const HttpSettings settings;
  const ReadBudget budget;
  MessageReader reader(budget);
  for (int n = 0; n < kMaxAnswers && !bytes.empty(); ++n) {
    AnswerReader answer(reader, "192.0.2.1:80", settings.body_limit);
    AnswerReader::State state = answer.Take();
    while (state == AnswerReader::State::kNeedBytes) {
      Require(reader.held() <= budget.Capacity());
      if (bytes.empty()) {
        state = answer.Closed();
        Require(state != AnswerReader::State::kNeedBytes);
        break;
      }
      const boost::asio::mutable_buffer room = reader.Room(kReadSize);
      Require(room.size() > 0);
      size_t got = std::min(room.size(), bytes.size());
      if (piece != 0) got = std::min(got, piece);
      std::memcpy(room.data(), bytes.data(), got);
      bytes.remove_prefix(got);
      reader.Commit(got);
      state = answer.Take();
    }
    Require(reader.held() <= budget.Capacity());
    if (state == AnswerReader::State::kFailed) {
      Require(!answer.failure().message.empty());
      return 0;
    }
    Require(state == AnswerReader::State::kDone);
    const bool keep = answer.KeepAlive();
    const Answer got = answer.TakeAnswer();
    Require(got.body.size() <= settings.body_limit);
    if (!keep) return 0;
  }
  return 0;
}

// Feeds datagrams to the probe's answer path: parse, the exchange's own
// checks, the probe's decisions with their log line, and the presentation
// text. Traps when the parsed message breaks the codec's invariants.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/exchange.hpp"
#include "dns/message.hpp"
#include "dns/message_text.hpp"
#include "dns/probe.hpp"
#include "service/log/log.hpp"
#include "service/util/clock.hpp"

namespace {

using namespace tz61;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckRecords(const dns::Message& m, const std::vector<dns::Record>& records) {
  for (const dns::Record& r : records) {
    Require(r.wire_offset < m.wire.size());
    Require(r.rdata_offset + r.rdata_length <= m.wire.size());
    Require(r.wire_offset + r.wire_length == r.rdata_offset + r.rdata_length);
    Require(!r.name.empty() && r.name.back() == '.');
    // A parsed SOA record always yields its serial.
    if (r.type == dns::kTypeSOA) Require(dns::SoaSerial(m, r).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Logger log(LogSink{[](std::string_view) {}, [] { return false; }, [](int) {}, [] { return false; }},
                    RealClock());
  static const dns::DNSServer row{"master", "aurora-net", "a.master.tz61", 6, "[fd61:7a36:a::1]:53", 0};

  // The exchange reads at most this much of a datagram.
  if (size > dns::kUdpReceiveSize) size = dns::kUdpReceiveSize;
  const std::span<const uint8_t> bytes(data, size);

  dns::ExchangeResult exchange;
  if (size < dns::kHeaderSize) {
    exchange.error = Error{"dns: short read"};
  } else {
    dns::Message m = dns::ParseMessage(bytes);
    Require(m.has_header);
    Require(m.wire.size() == size);
    CheckRecords(m, m.answer);
    CheckRecords(m, m.authority);
    CheckRecords(m, m.additional);
    if (!m.error) {
      Require(m.question.size() == m.header.qdcount && m.answer.size() == m.header.ancount &&
              m.authority.size() == m.header.nscount && m.additional.size() == m.header.arcount);
    }
    const std::string nsid = dns::Nsid(m);
    Require(nsid.size() % 2 == 0);
    const std::string text = dns::FormatMessage(m);
    Require(text.rfind(";; opcode: ", 0) == 0 && text.back() == '\n');
    if (m.error) {
      exchange.error = Error{*m.error};
    } else if (dns::EndsInTsig(m)) {
      exchange.error = Error{"dns: no secrets defined"};
    }
    exchange.message = std::move(m);
  }
  exchange.rtt = std::chrono::microseconds(1500);
  const auto result = dns::JudgeExchange(exchange, row, log);
  if (result) Require(result->rtt == 2 && !exchange.error);
  return 0;
}

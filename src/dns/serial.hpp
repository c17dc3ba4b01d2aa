#pragma once
// The serial check: how a server's SOA serial compares with the serials the
// master servers gave in the same tick and with the clock. A serial is read
// as a point in time, in whole seconds since the Unix epoch.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dns/probe.hpp"
#include "dns/servers.hpp"

namespace tz61::dns {

// Validity codes of tz61_dns_valid.
inline constexpr uint32_t kValidLatest = 0;    // answered with the newest master serial
inline constexpr uint32_t kValidMaster = 1;    // answered with the serial of some answering master
inline constexpr uint32_t kValidMismatch = 2;  // answered with a serial no answering master has
inline constexpr uint32_t kValidError = 3;     // no answer, a serial 25 hours old or more, or one ahead of the clock

// A serial this many seconds old or more counts as a server error (25 hours).
inline constexpr uint64_t kMaxSerialAge = 90000;

// The role whose rows give the reference serials; compared byte for byte.
inline constexpr std::string_view kMasterRole = "master";

// The reference serials of one tick.
struct MasterSerials {
  std::vector<uint32_t> masters;  // serials of the answering master rows, in table order
  uint32_t latest_soa = 0;        // the highest of them (unsigned), 0 when no master answered
};

// Takes the serials of the rows whose role is exactly "master" and whose slot
// holds a result. `results` has one slot per row of `table`, at the same index.
MasterSerials CollectMasterSerials(const std::vector<DNSServer*>& table,
                                   const std::vector<std::optional<DNSResult>>& results);

// The validity code of serial `s` at `now` (seconds since the epoch), by the
// first rule that holds: ahead of now or at least kMaxSerialAge old gives 3;
// equal to latest_soa gives 0; equal to some master's serial gives 1; else 2.
// All comparisons with now are unsigned, s widened to 64 bits.
uint32_t ClassifySerial(uint32_t s, uint64_t now, uint32_t latest_soa, const std::vector<uint32_t>& masters);

// Seconds from serial `s` to `now`, or nothing while the serial lies ahead.
std::optional<uint64_t> SerialAge(uint32_t s, uint64_t now);

// One server's serials from tick to tick: which answer brings it a new serial
// of the zone, and how long after that serial's time it came. Serials are
// compared unsigned. Not thread-safe: one per server, used by one collection.
class NewestSerial {
 public:
  // Takes the serial `s` of the server's answer at `now` (seconds since the
  // epoch) and returns SerialAge(s, now) when the answer is a change: s does
  // not lie ahead of now and is higher than every serial taken before (those
  // that lay ahead of the clock when taken left out). Nothing otherwise: for
  // the first serial taken, whose arrival is not known; for one ahead of the
  // clock; for one not higher, so that a serial going down and back up again
  // is no change.
  std::optional<uint64_t> Take(uint32_t s, uint64_t now);

 private:
  std::optional<uint32_t> newest_;  // the highest serial taken that was not ahead of the clock
};

}  // namespace tz61::dns

/*
 * Reads SOA serials as Unix times and compares them with the clock and with the master rows'
 * serials. CollectMasterSerials gathers the references of one tick in the form ClassifySerial
 * takes. Only NewestSerial keeps state from call to call.
 */
#include "dns/serial.hpp"

#include <algorithm>

namespace tz61::dns {

MasterSerials CollectMasterSerials(const std::vector<DNSServer*>& table,
                                   const std::vector<std::optional<DNSResult>>& results) {
  MasterSerials out;
  const size_t n = std::min(table.size(), results.size());
  for (size_t i = 0; i < n; ++i) {
    if (table[i]->role != kMasterRole || !results[i]) continue;
    const uint32_t serial = results[i]->serial;
    out.masters.push_back(serial);
    if (serial > out.latest_soa) out.latest_soa = serial;
  }
  return out;
}

uint32_t ClassifySerial(uint32_t s, uint64_t now, uint32_t latest_soa, const std::vector<uint32_t>& masters) {
  const uint64_t wide = s;
  // The first test keeps the subtraction from wrapping. At now = 1000000, serial 910000 is 90000
  // old and gives 3, while 910001 goes on to the master comparisons.
  if (wide > now || now - wide >= kMaxSerialAge) return kValidError;
  if (s == latest_soa) return kValidLatest;
  if (std::find(masters.begin(), masters.end(), s) != masters.end()) return kValidMaster;
  return kValidMismatch;
}

std::optional<uint64_t> SerialAge(uint32_t s, uint64_t now) {
  const uint64_t wide = s;
  if (wide > now) return std::nullopt;
  return now - wide;
}

std::optional<uint64_t> NewestSerial::Take(uint32_t s, uint64_t now) {
  const std::optional<uint64_t> age = SerialAge(s, now);
  if (!age) return std::nullopt;
  const bool first = !newest_;
  if (!first && s <= *newest_) return std::nullopt;
  newest_ = s;
  // The first serial is stored as the mark for later ones, but gives no age.
  if (first) return std::nullopt;
  return age;
}

}  // namespace tz61::dns

/*
 * Holds the fixed list of monitored endpoints and gives access to it through one shared vector of
 * pointers. The rows sit in a static array that is not const, so a change made through a pointer,
 * such as a new soa, is seen by all holders of that row. The vector is built from the array on the
 * first call and keeps its order, which lets callers pair rows with results by index. Two helpers
 * turn a row into text: one for logs, with the changing serial, and one for metric labels, without
 * it.
 */
#include "dns/servers.hpp"

#include <string>

#include "service/log/log_value.hpp"

namespace tz61::dns {
namespace {

// The network's monitored endpoints, in table order: the masters, the two
// anycast recursive services, then operator by operator its delegation
// service, its recursive service and its nodes.
DNSServer kTable[] = {
    {"master", "aurora-net", "a.master.tz61", 6, "[fd61:7a36:a::1]:53"},
    {"master", "cobalt-net", "c.master.tz61", 6, "[fd61:7a36:c::1]:53"},
    {"recursive", "tz61-anycast", "a0.recursive-servers.tz61", 4, "10.61.0.53:53"},
    {"recursive", "tz61-anycast", "a0.recursive-servers.tz61", 6, "[fd61:7a36::53]:53"},
    {"recursive", "tz61-anycast", "a3.recursive-servers.tz61", 4, "10.61.3.53:53"},
    {"recursive", "tz61-anycast", "a3.recursive-servers.tz61", 6, "[fd61:7a36::3:53]:53"},
    {"delegation", "aurora-net", "aurora.delegation-servers.tz61", 4, "10.61.10.53:53"},
    {"delegation", "aurora-net", "aurora.delegation-servers.tz61", 6, "[fd61:7a36:a:53::53]:53"},
    {"recursive", "aurora-net", "aurora.recursive-servers.tz61", 4, "10.61.10.54:53"},
    {"recursive", "aurora-net", "aurora.recursive-servers.tz61", 6, "[fd61:7a36:a:54::54]:53"},
    {"aurora", "aurora-net", "fra1", 6, "[fd61:7a36:a:1::53]:53"},
    {"aurora", "aurora-net", "ams1", 6, "[fd61:7a36:a:2::53]:53"},
    {"aurora", "aurora-net", "lon1", 6, "[fd61:7a36:a:3::53]:53"},
    {"aurora", "aurora-net", "par1", 6, "[fd61:7a36:a:4::53]:53"},
    {"aurora", "aurora-net", "nyc1", 6, "[fd61:7a36:a:5::53]:53"},
    {"delegation", "basalt-net", "basalt.delegation-servers.tz61", 4, "10.61.20.53:53"},
    {"delegation", "basalt-net", "basalt.delegation-servers.tz61", 6, "[fd61:7a36:b:53::53]:53"},
    {"recursive", "basalt-net", "basalt.recursive-servers.tz61", 4, "10.61.20.54:53"},
    {"recursive", "basalt-net", "basalt.recursive-servers.tz61", 6, "[fd61:7a36:b:54::54]:53"},
    {"basalt", "basalt-net", "ber1", 6, "[fd61:7a36:b:1::53]:53"},
    {"basalt", "basalt-net", "ber2", 6, "[fd61:7a36:b:2::53]:53"},
    {"basalt", "basalt-net", "muc1", 6, "[fd61:7a36:b:3::53]:53"},
    {"basalt", "basalt-net", "ham1", 6, "[fd61:7a36:b:4::53]:53"},
    {"basalt", "basalt-net", "vie1", 6, "[fd61:7a36:b:5::53]:53"},
    {"basalt", "basalt-net", "zrh1", 6, "[fd61:7a36:b:6::53]:53"},
    {"basalt", "basalt-net", "waw1", 6, "[fd61:7a36:b:7::53]:53"},
    {"basalt", "basalt-net", "prg1", 6, "[fd61:7a36:b:8::53]:53"},
    {"basalt", "basalt-net", "sto1", 6, "[fd61:7a36:b:9::53]:53"},
    {"basalt", "basalt-net", "hel1", 6, "[fd61:7a36:b:a::53]:53"},
    {"basalt", "basalt-net", "osl1", 6, "[fd61:7a36:b:b::53]:53"},
    {"basalt", "basalt-net", "cph1", 6, "[fd61:7a36:b:c::53]:53"},
    {"basalt", "basalt-net", "dub1", 6, "[fd61:7a36:b:d::53]:53"},
    {"basalt", "basalt-net", "mad1", 6, "[fd61:7a36:b:e::53]:53"},
    {"delegation", "cobalt-net", "cobalt.delegation-servers.tz61", 4, "10.61.30.53:53"},
    {"delegation", "cobalt-net", "cobalt.delegation-servers.tz61", 6, "[fd61:7a36:c:53::53]:53"},
    {"recursive", "cobalt-net", "cobalt.recursive-servers.tz61", 4, "10.61.30.54:53"},
    {"recursive", "cobalt-net", "cobalt.recursive-servers.tz61", 6, "[fd61:7a36:c:54::54]:53"},
    {"cobalt", "cobalt-net", "tokyo", 6, "[fd61:7a36:c:1::53]:53"},
    {"cobalt", "cobalt-net", "osaka", 6, "[fd61:7a36:c:2::53]:53"},
    {"cobalt", "cobalt-net", "seoul", 6, "[fd61:7a36:c:3::53]:53"},
    {"cobalt", "cobalt-net", "taipei", 6, "[fd61:7a36:c:4::53]:53"},
    {"cobalt", "cobalt-net", "sydney", 6, "[fd61:7a36:c:5::53]:53"},
    {"cobalt", "cobalt-net", "auckland", 6, "[fd61:7a36:c:6::53]:53"},
    {"recursive", "dune-net", "dune.recursive-servers.tz61", 4, "10.61.40.54:53"},
    {"recursive", "dune-net", "dune.recursive-servers.tz61", 6, "[fd61:7a36:d:54::54]:53"},
    {"dune", "dune-net", "chi1", 6, "[fd61:7a36:d:1::53]:53"},
    {"dune", "dune-net", "dal1", 6, "[fd61:7a36:d:2::53]:53"},
    {"dune", "dune-net", "den1", 6, "[fd61:7a36:d:3::53]:53"},
    {"dune", "dune-net", "lax1", 6, "[fd61:7a36:d:4::53]:53"},
    {"dune", "dune-net", "sea1", 6, "[fd61:7a36:d:5::53]:53"},
    {"dune", "dune-net", "sjc1", 6, "[fd61:7a36:d:6::53]:53"},
    {"dune", "dune-net", "mia1", 6, "[fd61:7a36:d:7::53]:53"},
    {"dune", "dune-net", "atl1", 6, "[fd61:7a36:d:8::53]:53"},
    {"dune", "dune-net", "bos1", 6, "[fd61:7a36:d:9::53]:53"},
    {"dune", "dune-net", "yyz1", 6, "[fd61:7a36:d:a::53]:53"},
    {"dune", "dune-net", "yvr1", 6, "[fd61:7a36:d:b::53]:53"},
    {"dune", "dune-net", "mex1", 6, "[fd61:7a36:d:c::53]:53"},
    {"dune", "dune-net", "gru1", 6, "[fd61:7a36:d:d::53]:53"},
    {"recursive", "ember-net", "ember.recursive-servers.tz61", 4, "10.61.50.54:53"},
    {"recursive", "ember-net", "ember.recursive-servers.tz61", 6, "[fd61:7a36:e:54::54]:53"},
    {"ember", "ember-net", "home", 6, "[fd61:7a36:e:1::53]:53"},
    {"ember", "ember-net", "cloud", 6, "[fd61:7a36:e:2::53]:53"},
    {"ember", "ember-net", "office", 6, "[fd61:7a36:e:3::53]:53"},
    {"ember", "ember-net", "backup", 6, "[fd61:7a36:e:4::53]:53"},
};

// Collects the addresses of the rows, not copies, so index i of the vector is row i of kTable. The
// array never grows or moves, which keeps the pointers valid as long as the array lives.
std::vector<DNSServer*> MakeTable() {
  std::vector<DNSServer*> rows;
  // The loop variable has to be a reference: taking the address of a by-value copy would store a
  // pointer to a local that is gone after the iteration.
  for (DNSServer& row : kTable) rows.push_back(&row);
  return rows;
}

}  // namespace

// The const applies to the vector and its pointers, not to the rows behind them: callers cannot
// add, drop or reorder rows, but they can write a row's fields.
const std::vector<DNSServer*>& dns_servers() {
  // Built once, on the first call; C++ makes this initialisation safe against concurrent first
  // calls. kTable itself is filled during static initialisation, so this function must not be
  // called from the initialiser of a static object in another source file, which may run earlier.
  static const std::vector<DNSServer*> rows = MakeTable();
  return rows;
}

std::string FormatServer(const DNSServer& s) {
  // std::to_string promotes the 8-bit ip to int, so 6 becomes the digit "6" and not the control
  // character with code 6. The first row, before any answer is stored, passes the fields master,
  // aurora-net, a.master.tz61, 6, [fd61:7a36:a::1]:53 and 0.
  return FormatRecord({s.role, s.owner, s.name, std::to_string(s.ip), s.addr, std::to_string(s.soa)});
}

LabelSet ServerLabels(const DNSServer& s) {
  // The serial is left out on purpose of identity: as a label, each new serial would start a new
  // time series. Role, owner and name do not tell rows apart by themselves, since
  // a0.recursive-servers.tz61 appears once for IPv4 and once for IPv6; ip and addr make the
  // difference.
  return LabelSet{
      {"role", s.role}, {"owner", s.owner}, {"name", s.name}, {"ip", std::to_string(s.ip)}, {"addr", s.addr}};
}

}  // namespace tz61::dns

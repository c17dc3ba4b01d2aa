/*
 * Checks the built-in table of DNS servers as data: its size, its make-up, the order of its rows
 * and its agreement with a shared table file. The tests walk dns_servers() and sort its rows into
 * the three service roles and nodes, where a node is a row whose role is some other word. Other
 * code may rely on positions and pairs, so the order is checked as strictly as the contents:
 * masters first, then the anycast pairs, then one block for each operator. ServerLabels and
 * FormatServer are checked on single rows.
 */
#include "dns/servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

// Roles outside these three belong to nodes, whose role field holds a word of their operator
// instead.
bool IsServiceRole(const std::string& role) { return role == "master" || role == "recursive" || role == "delegation"; }

// The address family of a literal "a.b.c.d:53" or "[v6]:53", 0 when it is
// neither or the port is not 53.
int FamilyOf(const std::string& addr) {
  const std::string suffix = ":53";
  // Requires at least one character before the port, which also keeps the subtraction from
  // wrapping on short input.
  if (addr.size() <= suffix.size() || addr.compare(addr.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  std::string host = addr.substr(0, addr.size() - suffix.size());
  // Large enough for both families: 16 bytes for IPv6, 4 for IPv4. Only the success of the
  // conversion matters, the bytes are not used.
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1 ? 6 : 0;
  }
  // A host name gives 0, as inet_pton reads numeric addresses and looks nothing up. So does an
  // IPv6 address without brackets.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ? 4 : 0;
}

TEST(ServerTable, CompositionByKindAndFamily) {
  const auto& table = dns_servers();
  ASSERT_EQ(table.size(), 64u);
  // The zero defaults matter, because the map creates an entry on its first use below.
  struct Count {
    int rows = 0, v4 = 0, v6 = 0;
  };
  std::map<std::string, Count> kinds;
  for (const DNSServer* row : table) {
    // Folds the differing node roles into one kind, so that they can be counted together.
    const std::string kind = IsServiceRole(row->role) ? row->role : "node";
    Count& c = kinds[kind];
    ++c.rows;
    (row->ip == 4 ? c.v4 : c.v6)++;
    EXPECT_EQ(FamilyOf(row->addr), row->ip) << row->addr << ": a literal of its own family with port 53";
    EXPECT_TRUE(row->ip == 4 || row->ip == 6);
    EXPECT_EQ(row->soa, 0u);
  }
  // The four kinds add up to the full table: 2 + 14 + 6 + 42 = 64. Where only one family is
  // checked, the remaining rows are of the other: 14 recursive rows with 7 on IPv4 leave 7 on
  // IPv6.
  EXPECT_EQ(kinds["master"].rows, 2);
  EXPECT_EQ(kinds["master"].v6, 2);
  EXPECT_EQ(kinds["recursive"].rows, 14);
  EXPECT_EQ(kinds["recursive"].v4, 7);
  EXPECT_EQ(kinds["delegation"].rows, 6);
  EXPECT_EQ(kinds["delegation"].v4, 3);
  EXPECT_EQ(kinds["node"].rows, 42);
  EXPECT_EQ(kinds["node"].v6, 42);
}

TEST(ServerTable, RowOrderServicesInPairsAndOperatorsInBlocks) {
  const auto& t = dns_servers();
  EXPECT_EQ(t[0]->role, "master");
  EXPECT_EQ(t[1]->role, "master");

  // The two anycast recursive services: IPv4 then IPv6 each, one owner word
  // of their own that no operator uses.
  const std::string anycast = t[2]->owner;
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(t[i]->role, "recursive");
    EXPECT_EQ(t[i]->owner, anycast);
  }

  // Every service is an IPv4 row followed by an IPv6 row sharing role, owner
  // and name; their label sets differ only in ip and addr.
  for (size_t i = 2; i < t.size(); ++i) {
    if (!IsServiceRole(t[i]->role)) continue;
    ASSERT_EQ(t[i]->ip, 4) << i;
    // Guards the access to the next row, in case a service stands last in the table.
    ASSERT_LT(i + 1, t.size());
    const DNSServer& v6 = *t[i + 1];
    EXPECT_EQ(v6.ip, 6);
    EXPECT_EQ(v6.role, t[i]->role);
    EXPECT_EQ(v6.owner, t[i]->owner);
    EXPECT_EQ(v6.name, t[i]->name);
    LabelSet a = ServerLabels(*t[i]), b = ServerLabels(v6);
    // Taken before the erasures: the full sets must differ, or the two rows of a service could not
    // be told apart by their labels.
    EXPECT_NE(a, b);
    a.erase("ip"), a.erase("addr"), b.erase("ip"), b.erase("addr");
    EXPECT_EQ(a, b);
    // Steps over the IPv6 row just compared, which would otherwise be taken for the start of a
    // pair and fail the check for family 4.
    ++i;
  }

  // Operator blocks: optional delegation service, its recursive service, then
  // its nodes, all under one owner; 5, 14, 6, 13 and 4 nodes in order.
  std::vector<std::string> operators;
  std::vector<int> nodes;
  std::set<std::string> delegating;
  std::string previous_kind;
  // Rows 0 to 5 are the two masters and the two anycast pairs; the operator blocks fill the rest.
  for (size_t i = 6; i < t.size(); ++i) {
    const DNSServer& row = *t[i];
    // A change of owner opens a new block. Since an owner may not already be in the list, the rows
    // of one operator have to be contiguous.
    if (operators.empty() || row.owner != operators.back()) {
      EXPECT_TRUE(row.role == "delegation" || row.role == "recursive") << "block starts with a service: " << i;
      EXPECT_EQ(std::count(operators.begin(), operators.end(), row.owner), 0) << row.owner << " appears twice";
      operators.push_back(row.owner);
      nodes.push_back(0);
      // Forgets the last row of the previous block, which would otherwise count against a
      // delegation row that opens this one.
      previous_kind.clear();
    }
    if (row.role == "delegation") {
      delegating.insert(row.owner);
      // A delegation row may follow another one, because the service takes two rows, IPv4 and
      // IPv6.
      EXPECT_TRUE(previous_kind.empty() || previous_kind == "delegation") << "delegation opens its block: " << i;
    } else if (row.role == "recursive") {
      EXPECT_NE(previous_kind, "node") << "the recursive service comes before the nodes: " << i;
    } else {
      ++nodes.back();
    }
    previous_kind = IsServiceRole(row.role) ? row.role : "node";
    EXPECT_NE(row.owner, anycast);
  }
  // 5 + 14 + 6 + 13 + 4 = 42, the number of node rows in the composition test.
  EXPECT_EQ(nodes, (std::vector<int>{5, 14, 6, 13, 4}));
  // Three operators with two rows each make up the 6 delegation rows.
  EXPECT_EQ(delegating.size(), 3u);
  for (size_t m = 0; m < 2; ++m) {
    // The list holds an owner once at most, so a count of 1 simply means that the master's owner
    // is among the operators.
    EXPECT_EQ(std::count(operators.begin(), operators.end(), t[m]->owner), 1)
        << "each master is run by one of the operators";
  }
}

TEST(ServerTable, NodeRowsCarryTheOperatorsWordAndUniqueLabels) {
  std::map<std::string, std::set<std::string>> names_by_owner;
  std::map<std::string, std::set<std::string>> roles_by_owner;
  for (const DNSServer* row : dns_servers()) {
    if (IsServiceRole(row->role)) continue;
    // insert reports false for a name already present, so a repeated name within one owner fails
    // here. Different owners may use the same name.
    EXPECT_TRUE(names_by_owner[row->owner].insert(row->name).second) << row->owner << " " << row->name;
    roles_by_owner[row->owner].insert(row->role);
  }
  EXPECT_EQ(roles_by_owner.size(), 5u);
  // The nodes of one operator all share a single role word.
  for (const auto& [owner, roles] : roles_by_owner) EXPECT_EQ(roles.size(), 1u) << owner;
}

TEST(ServerTable, LabelsAndRecordForm) {
  // Rows 2 and 3 are the first anycast service, IPv4 and then IPv6.
  const DNSServer& v4 = *dns_servers()[2];
  const DNSServer& v6 = *dns_servers()[3];
  EXPECT_EQ(ServerLabels(v4).at("ip"), "4");
  EXPECT_EQ(ServerLabels(v6).at("ip"), "6");
  EXPECT_EQ(ServerLabels(v6).at("addr"), v6.addr);
  // Five labels against the six values in the record form below: the soa number is not among them.
  EXPECT_EQ(ServerLabels(v6).size(), 5u);
  EXPECT_EQ(v6.addr.front(), '[');

  DNSServer row{"master", "aurora-net", "a.master.tz61", 6, "[fd61:7a36:a::1]:53", 2026122201};
  EXPECT_EQ(FormatServer(row), "&{master aurora-net a.master.tz61 6 [fd61:7a36:a::1]:53 2026122201}");
}

// tests/support/servers.tsv is the table as the lab, the demo, the benchmarks
// and the process tests read it; it must not drift from the program's own.
// Its columns after the first five (the lab's "peer") are not the program's.
TEST(ServerTable, EqualsTheSharedTableFileRowByRow) {
  std::ifstream file(TZ61_SERVER_TABLE);
  ASSERT_TRUE(file) << "cannot read " << TZ61_SERVER_TABLE;
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  const std::vector<std::string_view> header = Split(line, '\t');
  // Makes sure that the five columns exist before the range of five is taken from them.
  ASSERT_GE(header.size(), 5u);
  EXPECT_EQ(std::vector<std::string_view>(header.begin(), header.begin() + 5),
            (std::vector<std::string_view>{"role", "owner", "name", "ip", "addr"}));

  const auto& table = dns_servers();
  size_t at = 0;
  while (std::getline(file, line)) {
    // Blank lines are skipped without advancing the row index, so they cause no shift against the
    // table.
    if (line.empty()) continue;
    SCOPED_TRACE("table row " + std::to_string(at) + ": " + line);
    // Ends the test before the table is read past its end.
    ASSERT_LT(at, table.size()) << "the file has more rows than the program";
    const std::vector<std::string_view> fields = Split(line, '\t');
    ASSERT_GE(fields.size(), 5u);
    const DNSServer& row = *table[at];
    EXPECT_EQ(fields[0], row.role);
    EXPECT_EQ(fields[1], row.owner);
    EXPECT_EQ(fields[2], row.name);
    // The file holds text, so the number is converted for the comparison.
    EXPECT_EQ(fields[3], std::to_string(row.ip));
    EXPECT_EQ(fields[4], row.addr);
    ++at;
  }
  // Catches a file that stops early, which the comparisons in the loop cannot notice.
  EXPECT_EQ(at, table.size()) << "rows in the file";
}

}  // namespace
}  // namespace tz61::dns

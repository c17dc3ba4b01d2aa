/*
 * Checks the DNS wire format in both directions: the bytes BuildQuery writes, and what
 * ParseMessage and the readers on top of it make of given bytes. Input is either written by hand
 * behind a header from WithHeader or encoded by the support code's DnsMessage, so the parser is
 * not tested against BuildQuery alone. A parse fault is returned inside the Message, beside
 * whatever was read before it. Tests therefore look at `error` first and then at the sections.
 */
#include "dns/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dns_responder.hpp"

namespace tz61::dns {
namespace {

using testing::Bytes;
using testing::DnsMessage;

// The name is valid, so the result can be dereferenced unchecked. The id 0x1234 comes back in the
// header checks.
Bytes Query(bool rd = false) { return *BuildQuery(0x1234, rd, "tz61."); }

// Callers pass temporaries, as in Parse(Query(true)), and go on using the Message, so it has to
// hold its own copy of the bytes.
Message Parse(const Bytes& b) { return ParseMessage(std::span<const uint8_t>(b)); }

// A 12-byte header with the given counts, followed by `rest`.
Bytes WithHeader(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Bytes& rest) {
  // The flag bytes 0x84 0x00 set QR and AA. Counts fill the low byte only, so they must stay below
  // 256. The header takes 12 bytes, so `rest` starts at offset 12, which is where the pointer 0xC0
  // 0x0C leads.
  Bytes b = {0x12, 0x34,
             0x84, 0x00,
             0,    static_cast<uint8_t>(qd),
             0,    static_cast<uint8_t>(an),
             0,    static_cast<uint8_t>(ns),
             0,    static_cast<uint8_t>(ar)};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Six octets of name and four of type SOA and class IN. Behind a 12-byte header the next record
// thus starts at offset 22.
const Bytes kQuestion = Cat({testing::EncodeName("tz61."), {0, 6, 0, 1}});

TEST(BuildQuery, WritesTheSoaQueryExactly) {
  // In order: id, flags with RD set, a question count of 1, three zero counts, the name as one
  // label of length 4 with its closing zero, type 6 and class 1.
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x04, 't',  'z',  '6',  '1',  0x00, 0x00, 0x06, 0x00, 0x01};
  EXPECT_EQ(*BuildQuery(0x1234, true, "tz61."), expected);
  Bytes without_rd = expected;
  // RD is the lowest bit of the third byte and the only one set there, so clearing the byte clears
  // just RD.
  without_rd[2] = 0x00;
  EXPECT_EQ(*BuildQuery(0x1234, false, "tz61."), without_rd);
  // A missing final dot names the same zone.
  EXPECT_EQ(*BuildQuery(0x1234, false, "tz61"), without_rd);
  // "a.b." takes 1 + 1 + 1 + 1 octets and a closing zero, 5 in all; type and class add 4.
  EXPECT_EQ(BuildQuery(0xfffe, false, "a.b.")->size(), 12u + 5 + 4);
  // The root name is a lone zero octet, directly after the header. It is valid, while the empty
  // string in the next test is refused.
  EXPECT_EQ((*BuildQuery(0xfffe, false, "."))[12], 0x00);
}

TEST(BuildQuery, RefusesNamesThatCannotBeEncoded) {
  // 63 is the longest label the format allows, since the two top bits of the length octet mark
  // other kinds of entry.
  const std::string label63(63, 'a');
  EXPECT_TRUE(BuildQuery(1, false, label63 + ".tz61."));
  EXPECT_FALSE(BuildQuery(1, false, ""));
  EXPECT_FALSE(BuildQuery(1, false, "a..tz61."));
  EXPECT_FALSE(BuildQuery(1, false, std::string(64, 'a') + ".tz61."));
  // 4 labels of 63 octets: 4 * 64 + 1 = 257 octets on the wire.
  EXPECT_FALSE(BuildQuery(1, false, label63 + "." + label63 + "." + label63 + "." + label63 + "."));
  const Result<Bytes> bad = BuildQuery(1, false, "a..b");
  // The message quotes the name as it was passed in, without the final dot being added.
  EXPECT_EQ(bad.error().message, "dns: bad zone name \"a..b\"");
}

TEST(ParseMessage, ReadsOurOwnQueryBack) {
  const Message m = Parse(Query(true));
  ASSERT_FALSE(m.error) << *m.error;
  EXPECT_EQ(m.header.id, 0x1234);
  EXPECT_TRUE(m.header.rd);
  EXPECT_FALSE(m.header.qr);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(m.question[0].name, "tz61.");
  EXPECT_EQ(m.question[0].type, kTypeSOA);
  EXPECT_EQ(m.question[0].klass, kClassIN);
  EXPECT_TRUE(m.answer.empty() && m.authority.empty() && m.additional.empty());
}

TEST(ParseMessage, ReadsAnAnswerBuiltIndependently) {
  DnsMessage a = DnsMessage::AnswerTo(Query(true));
  a.ra = true;
  a.answer.push_back(testing::SoaRecord("tz61.", 2024050101, 900));
  a.authority.push_back(testing::NsRecord("tz61.", "a.master.tz61."));
  // Option 3 is the NSID, which Nsid returns as hex digits: 0xde 0xad becomes "dead". Option 10
  // stands before it to show that other options are skipped.
  a.additional.push_back(testing::OptRecord({{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {3, {0xde, 0xad}}}));
  const Message m = Parse(a.Encode());
  ASSERT_FALSE(m.error) << *m.error;
  EXPECT_TRUE(m.header.qr && m.header.aa && m.header.rd && m.header.ra);
  EXPECT_FALSE(m.header.tc);
  ASSERT_EQ(m.answer.size(), 1u);
  ASSERT_EQ(m.authority.size(), 1u);
  ASSERT_EQ(m.additional.size(), 1u);
  const Record& soa = m.answer[0];
  EXPECT_EQ(soa.name, "tz61.");
  EXPECT_EQ(soa.type, kTypeSOA);
  EXPECT_EQ(soa.ttl, 900u);
  EXPECT_EQ(SoaSerial(m, soa), 2024050101u);
  EXPECT_EQ(SoaSerial(m, m.authority[0]), std::nullopt);  // not an SOA record
  EXPECT_EQ(Nsid(m), "dead");
  EXPECT_FALSE(EndsInTsig(m));
  // The wire span of a record covers owner to the end of its rdata.
  EXPECT_EQ(soa.wire_offset + soa.wire_length, m.authority[0].wire_offset);
}

TEST(ParseMessage, FollowsCompressionPointers) {
  // Owner and both SOA names point back into the question (offset 12).
  Bytes soa_rdata = {0x01, 'a', 0xC0, 0x0C, 0x0a, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r', 0xC0, 0x0C};
  // The five SOA numbers. The serial is 00 00 01 00, that is 256, and starts at octet 17 of the
  // rdata; a reader that skipped the expanded lengths would miss it.
  const Bytes fixed = {0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  soa_rdata.insert(soa_rdata.end(), fixed.begin(), fixed.end());
  const Bytes record =
      Cat({{0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, static_cast<uint8_t>(soa_rdata.size())}, soa_rdata});
  const Message m = Parse(WithHeader(1, 1, 0, 0, Cat({kQuestion, record})));
  ASSERT_FALSE(m.error) << *m.error;
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].name, "tz61.");
  EXPECT_EQ(SoaSerial(m, m.answer[0]), 256u);
}

TEST(ParseMessage, FollowsTheLongestChainOfPointersItAllows) {
  // The costly answer of the peer's chain flood: eleven owners, each the
  // same 250-octet name of escaped bytes, ten of them 28 hops away from it;
  // a message that parses whole.
  const Message m = Parse(testing::behave::ChainAnswer(Query(), 0x5678));
  ASSERT_FALSE(m.error) << *m.error;
  EXPECT_LE(m.wire.size(), 512u);
  EXPECT_EQ(m.header.id, 0x5678);
  ASSERT_EQ(m.answer.size(), 11u);
  std::string escaped;
  // The name holds 63 + 63 + 63 + 57 = 246 bytes of value 1. Each is written as the four
  // characters \001, so with four dots the text is 988 characters long.
  for (const int length : {63, 63, 63, 57}) {
    for (int i = 0; i < length; ++i) escaped += "\\001";
    escaped += '.';
  }
  for (const Record& r : m.answer) EXPECT_EQ(r.name, escaped);
  ASSERT_EQ(m.additional.size(), 1u);
}

TEST(ParseMessage, AcceptsNamesUpTo255Octets) {
  const std::string l63(63, 'x');
  const std::string name255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y') + ".";  // 3*64 + 62 + 1
  const Message ok = Parse(WithHeader(1, 0, 0, 0, Cat({testing::EncodeName(name255), {0, 6, 0, 1}})));
  EXPECT_FALSE(ok.error) << *ok.error;
  // The check before this does not stop the test, so at() is used: it throws if the parser kept no
  // question.
  EXPECT_EQ(ok.question.at(0).name, name255);

  // One more octet in the last label: 3 * 64 + 63 + 1 = 256, just over the limit.
  const std::string name256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y') + ".";
  const Message bad = Parse(WithHeader(1, 0, 0, 0, Cat({testing::EncodeName(name256), {0, 6, 0, 1}})));
  EXPECT_EQ(bad.error, "dns: name too long");
}

TEST(ParseMessage, EscapesOddLabelBytes) {
  // One label of three bytes. The dot inside it must be escaped, or the text would read as two
  // labels.
  const Bytes name = {3, 'a', '.', 0x07, 0};
  const Message m = Parse(WithHeader(1, 0, 0, 0, Cat({name, {0, 6, 0, 1}})));
  ASSERT_FALSE(m.error);
  EXPECT_EQ(m.question[0].name, "a\\.\\007.");
}

// Malformed inputs: the fault text and what was kept before it.
TEST(ParseMessage, RefusesMalformedInputKeepingWhatCameBefore) {
  const Bytes soa = testing::SoaRecord("tz61.", 7);
  const Bytes name_end = testing::EncodeName("tz61.");
  // The owner name and 5 of the 10 octets that hold type, class, TTL and rdata length.
  Bytes soa_cut_fixed(soa.begin(), soa.begin() + static_cast<std::ptrdiff_t>(name_end.size() + 5));
  // The length field still promises the full rdata, but three octets of it are gone.
  Bytes soa_cut_rdata(soa.begin(), soa.end() - 3);
  // Read as names, these octets give a label of 1, a label of 3 and then a label of 7 with just
  // three octets left.
  Bytes soa_bad_rdata = testing::RawRecord("tz61.", 6, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Two root names and five numbers need 2 + 20 = 22 octets; this has 26, and the surplus is a
  // fault as well.
  Bytes soa_long_rdata = testing::RawRecord("tz61.", 6, 1, 0, Cat({{0, 0}, Bytes(24, 0)}));
  // Option 3 claims 9 octets, but 2 follow.
  Bytes opt_overrun = testing::RawRecord(".", 41, 1232, 0, {0, 3, 0, 9, 1, 2});
  // An option header is code and length, 4 octets; this one ends after 3.
  Bytes opt_half_header = testing::RawRecord(".", 41, 1232, 0, {0, 3, 0});
  const std::string l63(63, 'x');
  const std::string long_name = l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63 + ".";

  // `questions` and `answers` count the entries read whole before the fault. A record that fails
  // is not kept itself.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
    size_t questions, answers;
  };
  // The pointer cases start at offset 12: 0xC0 0x0C leads back to itself, and 0xC0 0x0E leads to
  // offset 14, whose pointer returns to 12. 0xC0 0xFF means offset 255, far past the end of an
  // 18-byte message. In the two OPT cases the fault lies in the additional section, so the answer
  // before it is kept.
  const std::vector<Case> cases = {
      {"seven bytes", {0x12, 0x34, 0x80, 0, 0, 1, 0}, "dns: overflow unpacking header", 0, 0},
      {"question promised, none there", WithHeader(1, 0, 0, 0, {}), "dns: overflow unpacking name", 0, 0},
      {"name cut inside a label", WithHeader(1, 0, 0, 0, {4, 't', 'z'}), "dns: overflow unpacking name", 0, 0},
      {"question without type and class", WithHeader(1, 0, 0, 0, Cat({name_end, {0, 6}})),
       "dns: overflow unpacking question", 0, 0},
      {"record promised, none there", WithHeader(1, 1, 0, 0, kQuestion), "dns: overflow unpacking name", 1, 0},
      {"record cut in its fixed fields", WithHeader(1, 1, 0, 0, Cat({kQuestion, soa_cut_fixed})),
       "dns: overflow unpacking record", 1, 0},
      {"rdata cut", WithHeader(1, 1, 0, 0, Cat({kQuestion, soa_cut_rdata})), "dns: overflow unpacking rdata", 1, 0},
      {"second answer cut", WithHeader(1, 2, 0, 0, Cat({kQuestion, soa, soa_cut_rdata})),
       "dns: overflow unpacking rdata", 1, 1},
      {"pointer to itself", WithHeader(1, 0, 0, 0, {0xC0, 0x0C, 0, 6, 0, 1}), "dns: too many compression pointers", 0,
       0},
      {"two pointers to each other", WithHeader(1, 0, 0, 0, {0xC0, 0x0E, 0xC0, 0x0C}),
       "dns: too many compression pointers", 0, 0},
      {"pointer beyond the message", WithHeader(1, 0, 0, 0, {0xC0, 0xFF, 0, 6, 0, 1}), "dns: bad compression pointer",
       0, 0},
      {"pointer cut after one byte", WithHeader(1, 0, 0, 0, {0xC0}), "dns: overflow unpacking name", 0, 0},
      {"label length 64 (reserved type 01)", WithHeader(1, 0, 0, 0, Cat({{0x40}, Bytes(64, 'a'), {0, 0, 6, 0, 1}})),
       "dns: bad label type", 0, 0},
      {"label type 10", WithHeader(1, 0, 0, 0, {0x80, 0, 0, 6, 0, 1}), "dns: bad label type", 0, 0},
      {"name over 255 octets", WithHeader(1, 0, 0, 0, Cat({testing::EncodeName(long_name), {0, 6, 0, 1}})),
       "dns: name too long", 0, 0},
      {"SOA rdata too short", WithHeader(1, 1, 0, 0, Cat({kQuestion, soa_bad_rdata})), "dns: bad rdata", 1, 0},
      {"SOA rdata too long", WithHeader(1, 1, 0, 0, Cat({kQuestion, soa_long_rdata})), "dns: bad rdata", 1, 0},
      {"OPT option runs past rdata", WithHeader(1, 1, 0, 1, Cat({kQuestion, soa, opt_overrun})), "dns: bad rdata", 1,
       1},
      {"OPT option header cut", WithHeader(1, 1, 0, 1, Cat({kQuestion, soa, opt_half_header})), "dns: bad rdata", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Message m = Parse(c.bytes);
    EXPECT_EQ(m.error, c.error);
    EXPECT_EQ(m.question.size(), c.questions);
    EXPECT_EQ(m.answer.size(), c.answers);
    // The seven-byte input is the one case without a header.
    EXPECT_EQ(m.has_header, c.bytes.size() >= kHeaderSize);
    // The input is kept in full even when parsing stops early.
    EXPECT_EQ(m.wire, c.bytes);
  }
}

TEST(ParseMessage, IgnoresBytesAfterTheLastSection) {
  Bytes b = Query();
  // The header counts say where the message ends, and this byte comes after the last entry they
  // promise.
  b.push_back(0xff);
  EXPECT_FALSE(Parse(b).error);
}

// The choice is made in two steps, first the last OPT record, then the last NSID in it. There is
// no way back to an earlier one: if the last OPT has no NSID, or its last NSID is empty, the
// result is empty.
TEST(Nsid, TakesTheLastNsidOfTheLastOpt) {
  auto with_additional = [](std::vector<Bytes> additional) {
    DnsMessage a = DnsMessage::AnswerTo(Query());
    a.answer.push_back(testing::SoaRecord("tz61.", 1));
    a.additional = std::move(additional);
    return ParseMessage(a.Encode());
  };
  using testing::OptRecord;
  EXPECT_EQ(Nsid(with_additional({})), "");
  EXPECT_EQ(Nsid(with_additional({OptRecord({})})), "");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{10, {1, 2, 3, 4, 5, 6, 7, 8}}})})), "");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {0x0a, 0xff}}})})), "0aff");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {0x0a, 0xff}}, {10, {9}}, {3, {0xAB, 0x01, 0x00}}})})), "ab0100");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {0x0a}}, {3, {}}})})), "");  // an empty last NSID wins too
  // The last OPT record counts, also when other records follow it.
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {1}}}), testing::NsRecord("tz61.", "x.tz61.")})), "01");
  EXPECT_EQ(Nsid(with_additional(
                {testing::NsRecord("tz61.", "x.tz61."), OptRecord({{3, {1}}}), testing::NsRecord("tz61.", "y.tz61.")})),
            "01");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {1}}}), OptRecord({{3, {2}}})})), "02");
  EXPECT_EQ(Nsid(with_additional({OptRecord({{3, {1}}}), OptRecord({})})), "");
}

TEST(EndsInTsig, LooksAtTheLastAdditionalRecordOnly) {
  DnsMessage a = DnsMessage::AnswerTo(Query());
  a.additional = {testing::OptRecord({}), testing::TsigRecord()};
  EXPECT_TRUE(EndsInTsig(ParseMessage(a.Encode())));
  a.additional = {testing::TsigRecord(), testing::OptRecord({})};
  EXPECT_FALSE(EndsInTsig(ParseMessage(a.Encode())));
  a.additional.clear();
  // The same record in the answer section does not count, even with no additional records at all.
  a.answer = {testing::TsigRecord()};
  EXPECT_FALSE(EndsInTsig(ParseMessage(a.Encode())));
}

TEST(Rcode, AddsTheUpperBitsOfTheOpt) {
  DnsMessage a = DnsMessage::AnswerTo(Query());
  a.rcode = 1;
  Bytes opt = testing::OptRecord({});
  // Root owner 1, type 2 and class 2 octets put the TTL at offset 5.
  opt[5] = 0x01;  // extended RCODE byte of the TTL
  a.additional = {opt};
  // The OPT byte supplies the bits above the header's four: 1 * 16 + 1 = 17.
  EXPECT_EQ(Rcode(ParseMessage(a.Encode())), 17u);
  a.additional = {opt, testing::NsRecord("tz61.", "x.tz61.")};  // the OPT record need not stand last
  EXPECT_EQ(Rcode(ParseMessage(a.Encode())), 17u);
  a.additional.clear();
  EXPECT_EQ(Rcode(ParseMessage(a.Encode())), 1u);
}

}  // namespace
}  // namespace tz61::dns

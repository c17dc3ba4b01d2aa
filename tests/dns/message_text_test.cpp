/*
 * Checks the text form of DNS messages. The first tests compare FormatMessage, which writes
 * through ldns, with texts given in full or in part. Later ones take its output as the reference
 * for FormatMessageWithoutLibrary, giving both writers the same parsed Message and asking for
 * equal text. Messages are built with DnsMessage, encoded and parsed again, so the writers see
 * what a reader of real wire data would. The last test checks the fall-back against fixed text
 * instead.
 */
#include "dns/message_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dns/message.hpp"
#include "support/dns_responder.hpp"

namespace tz61::dns {
namespace {

using testing::Bytes;
using testing::DnsMessage;

// An answer to the SOA query with id 0x1234 (4660): QR and AA set, RD as
// asked, the question echoed.
DnsMessage AnswerToQuery(bool rd = false) { return DnsMessage::AnswerTo(*BuildQuery(0x1234, rd, "tz61.")); }

// A parse fault goes unnoticed here, because a partial message gives text too. Tests where that
// matters call ParseMessage themselves and look at `error`.
std::string Text(const Bytes& bytes) { return FormatMessage(ParseMessage(bytes)); }

// The line for testing::SoaRecord("tz61.", 2024050101) with its default TTL. Tabs separate owner,
// TTL, class, type and rdata; within the rdata there are single spaces.
const std::string kSoaLine = "tz61.\t3600\tIN\tSOA\ta.master.tz61. hostmaster.tz61. 2024050101 7200 3600 1209600 300";

TEST(Names, OpcodesAndRcodes) {
  // Codes without a name, here 3, 7 and 15, are written as plain numbers.
  const std::vector<std::pair<unsigned, std::string>> opcodes = {{0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"},
                                                                 {3, "3"},     {4, "NOTIFY"}, {5, "UPDATE"},
                                                                 {6, "DSO"},   {7, "7"},      {15, "15"}};
  for (const auto& [code, name] : opcodes) EXPECT_EQ(OpcodeName(code), name);
  // The numbers run past 15 because an OPT record adds eight bits to the header's four; 4095 is
  // the largest value 12 bits can hold.
  const std::vector<std::pair<unsigned, std::string>> rcodes = {
      {0, "NOERROR"},  {1, "FORMERR"}, {2, "SERVFAIL"},  {3, "NXDOMAIN"},   {4, "NOTIMP"},   {5, "REFUSED"},
      {6, "YXDOMAIN"}, {7, "YXRRSET"}, {8, "NXRRSET"},   {9, "NOTAUTH"},    {10, "NOTZONE"}, {11, "DSOTYPENI"},
      {12, "12"},      {15, "15"},     {16, "BADVERS"},  {17, "BADKEY"},    {18, "BADTIME"}, {19, "BADMODE"},
      {20, "BADNAME"}, {21, "BADALG"}, {22, "BADTRUNC"}, {23, "BADCOOKIE"}, {24, "24"},      {4095, "4095"}};
  for (const auto& [code, name] : rcodes) EXPECT_EQ(RcodeName(code), name);
}

TEST(FormatMessage, WritesATypicalAnswer) {
  // Passing true sets RD in the query, and the answer repeats it, hence "rd" among the expected
  // flags.
  DnsMessage a = AnswerToQuery(true);
  a.answer.push_back(testing::SoaRecord("tz61.", 2024050101));
  EXPECT_EQ(Text(a.Encode()),
            ";; opcode: QUERY, status: NOERROR, id: 4660\n"
            ";; flags: qr aa rd; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n"
            "\n"
            ";; QUESTION SECTION:\n"
            ";tz61.\tIN\tSOA\n"
            "\n"
            ";; ANSWER SECTION:\n" +
                kSoaLine + "\n");
}

TEST(FormatMessage, WritesEverySectionAndFlag) {
  DnsMessage a = AnswerToQuery();
  a.opcode = 4;
  a.rcode = 3;
  // With AA off and the other flags on, the expected line shows both that a cleared flag is left
  // out and in which order the set ones appear.
  a.aa = false;
  a.qr = a.tc = a.rd = a.ra = a.ad = a.cd = true;
  Bytes b = [&] {
    a.authority.push_back(testing::SoaRecord("tz61.", 2024050101));
    a.additional.push_back(testing::OptRecord({{3, {0x0a, 0xff}}}));
    return a.Encode();
  }();
  // Set in the encoded bytes, so it has to come after Encode. 0x40 is the bit between RA and AD,
  // and "z" appears at that place in the text.
  b[3] |= 0x40;  // Z
  const std::string text = Text(b);
  // The text up to the first blank line is the two header lines.
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            ";; opcode: NOTIFY, status: NXDOMAIN, id: 4660\n"
            ";; flags: qr tc rd ra z ad cd; QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 1");
  // A section without records gets no heading, although its count of 0 still appears in the
  // header.
  EXPECT_EQ(text.find(";; ANSWER SECTION:"), std::string::npos);
  // The search text includes the blank lines before both headings, so it also fixes the spacing
  // and the order of the two sections.
  EXPECT_NE(text.find("\n\n;; AUTHORITY SECTION:\n" + kSoaLine + "\n\n;; ADDITIONAL SECTION:\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

// The status comes from the combined code. The header's four bits alone would read NOERROR.
TEST(FormatMessage, NamesTheExtendedCodeOfTheOpt) {
  DnsMessage a = AnswerToQuery();
  a.opcode = 6;
  Bytes opt = testing::OptRecord({});
  opt[5] = 0x01;  // extended RCODE 1 over a header RCODE 0: 16
  a.additional = {opt};
  const std::string text = Text(a.Encode());
  EXPECT_EQ(text.substr(0, text.find('\n')), ";; opcode: DSO, status: BADVERS, id: 4660");
}

TEST(FormatMessage, NoFlagsAndNoSections) {
  // The id is 7, and the flags and counts are zero. With no flag to list, the semicolon follows
  // "flags:" directly.
  const Bytes b = {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Text(b),
            ";; opcode: QUERY, status: NOERROR, id: 7\n"
            ";; flags:; QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n");
}

TEST(FormatMessage, ShowsAPartialMessageAsFarAsRead) {
  // Two answers promised; the second is cut after the first byte of its owner.
  DnsMessage a = AnswerToQuery();
  a.answer.push_back(testing::SoaRecord("tz61.", 2024050101));
  // Overrides the count in the encoded header, which then promises one record more than the
  // message holds.
  a.ancount = 2;
  Bytes b = a.Encode();
  // The first half of a compression pointer, so reading the owner runs out of bytes.
  b.push_back(0xC0);
  const Message m = ParseMessage(b);
  ASSERT_TRUE(m.error);
  // The counts in the text are those of the records read: ANSWER is 1, though the header promised
  // 2.
  EXPECT_EQ(FormatMessage(m),
            ";; opcode: QUERY, status: NOERROR, id: 4660\n"
            ";; flags: qr aa; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n"
            "\n;; QUESTION SECTION:\n;tz61.\tIN\tSOA\n"
            "\n;; ANSWER SECTION:\n" +
                kSoaLine + "\n");
  // Three bytes are too few for a header, so there is nothing to show but this placeholder.
  EXPECT_EQ(Text({1, 2, 3}), "<nil> MsgHdr");
}

TEST(FormatMessage, WritesNamesBehindCompressionPointers) {
  // Owner and both SOA names point back into the question (offset 12).
  Bytes soa_rdata = {0x01, 'a', 0xC0, 0x0C, 0x0a, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r', 0xC0, 0x0C};
  const Bytes fixed = {0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  soa_rdata.insert(soa_rdata.end(), fixed.begin(), fixed.end());
  // Owner pointer, type 6, class 1, TTL 0x0e10 = 3600 and the rdata length, 17 octets of names
  // plus 20 of numbers = 37.
  Bytes record = {0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, static_cast<uint8_t>(soa_rdata.size())};
  record.insert(record.end(), soa_rdata.begin(), soa_rdata.end());
  DnsMessage a = AnswerToQuery();
  // Offset 12 is right because the answer repeats the question directly after the header.
  a.answer.push_back(record);
  const std::string text = Text(a.Encode());
  // Pointers are written out as full names, and the serial octets 00 00 01 00 as 256.
  EXPECT_NE(text.find("tz61.\t3600\tIN\tSOA\ta.tz61. hostmaster.tz61. 256 0 0 0 0"), std::string::npos) << text;
}

TEST(FormatMessage, FallsBackToTheUnknownRecordForm) {
  // An A record with three octets of rdata is not a record ldns will print.
  DnsMessage a;
  a.answer.push_back(testing::RawRecord("x.tz61.", 1, 1, 60, {0x0a, 0x3d, 0x00}));
  const Message m = ParseMessage(a.Encode());
  // The parser accepts the short address, unlike an SOA of the wrong length, so it is left to the
  // writer to deal with it.
  ASSERT_FALSE(m.error);
  const std::string text = FormatMessage(m);
  // The unknown form is \#, the number of octets and the octets in hex. Type and class keep their
  // names.
  EXPECT_NE(text.find("\n;; ANSWER SECTION:\nx.tz61.\t60\tIN\tA\t\\# 3 0a3d00\n"), std::string::npos) << text;
}

// A question alone, of any type and class.
Bytes QuestionOnly(uint16_t type, uint16_t klass) {
  DnsMessage q;
  q.qr = false;
  Bytes entry = testing::EncodeName("tz61.");
  // Type and class go out high byte first, as the wire format demands; the casts keep the low
  // eight bits.
  entry.insert(entry.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                             static_cast<uint8_t>(klass >> 8), static_cast<uint8_t>(klass)});
  q.question.push_back(entry);
  return q.Encode();
}

// The library must be there for the comparisons: it is the reference.
bool LibraryWrites() { return Text(QuestionOnly(6, 1)).find(";tz61.\tIN\tSOA\n") != std::string::npos; }

TEST(FormatMessageWithoutLibrary, NamesEveryTypeAndClassAsTheLibraryDoes) {
  ASSERT_TRUE(LibraryWrites());
  // The counter is wider than the 16-bit code on purpose: a uint16_t would wrap from 0xffff to 0
  // and the loop would not end.
  for (uint32_t code = 0; code <= 0xffff; ++code) {
    const auto c = static_cast<uint16_t>(code);
    // One message varies the type with class IN, the other varies the class with type SOA. That
    // makes 2 * 65536 = 131072 comparisons, not the full product of both.
    for (const Bytes& b : {QuestionOnly(c, 1), QuestionOnly(6, c)}) {
      const Message m = ParseMessage(b);
      // ASSERT stops at the first difference, where EXPECT could report thousands.
      ASSERT_EQ(FormatMessageWithoutLibrary(m), FormatMessage(m)) << code;
    }
  }
}

// One answer of each type the fall-back writes in the standard form: both
// writers give the same text, and it is that form.
TEST(FormatMessageWithoutLibrary, WritesEachTypeItKnowsAsTheLibraryDoes) {
  ASSERT_TRUE(LibraryWrites());
  struct Case {
    const char* type;
    Bytes record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"A", testing::RawRecord("a.tz61.", 1, 1, 3600, {10, 61, 0, 53}), "a.tz61.\t3600\tIN\tA\t10.61.0.53"},
      {"AAAA",
       testing::RawRecord("a.tz61.", 28, 1, 3600, {0xfd, 0x61, 0x7a, 0x36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}),
       "a.tz61.\t3600\tIN\tAAAA\tfd61:7a36::53"},
      {"NS", testing::NsRecord("tz61.", "a.master.tz61."), "tz61.\t3600\tIN\tNS\ta.master.tz61."},
      {"CNAME", testing::CnameRecord("w.tz61.", "tz61."), "w.tz61.\t3600\tIN\tCNAME\ttz61."},
      {"SOA", testing::SoaRecord("tz61.", 2024050101), kSoaLine},
      {"PTR", testing::RawRecord("53.0.61.10.in-addr.arpa.", 12, 1, 3600, testing::EncodeName("a.tz61.")),
       "53.0.61.10.in-addr.arpa.\t3600\tIN\tPTR\ta.tz61."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DnsMessage a = AnswerToQuery();
    a.answer = {c.record};
    const Message m = ParseMessage(a.Encode());
    ASSERT_FALSE(m.error) << *m.error;
    const std::string own = FormatMessageWithoutLibrary(m);
    EXPECT_EQ(own, FormatMessage(m));
    // Agreement alone would not show that the form is right, so the text is also held against a
    // fixed line. For AAAA that line has the run of zero groups shortened to "::".
    EXPECT_TRUE(own.ends_with("\n;; ANSWER SECTION:\n" + c.line + "\n")) << own;
  }
}

// Name bytes of every value, as owners and inside rdata; records of the
// types the fall-back knows, with and without compression pointers: the same
// text from both writers, in the standard form (no unknown-record form).
TEST(FormatMessageWithoutLibrary, WritesTheProbesRecordsAsTheLibraryDoes) {
  ASSERT_TRUE(LibraryWrites());
  // Gives the bytes from `from` up to but not including `to`. A label holds at most 63, hence the
  // steps of 63 below.
  const auto label_of = [](int from, int to) {
    std::string label;
    for (int c = from; c < to; ++c) label += static_cast<char>(c);
    return label;
  };
  // Raw labels: EncodeName would split at the dots among the bytes.
  const auto raw_name = [](const std::vector<std::string>& labels) {
    Bytes out;
    for (const std::string& l : labels) {
      out.push_back(static_cast<uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
  };
  // Takes the owner as wire bytes, so that it can be a raw name or a pointer. Class is IN and TTL
  // 3600.
  const auto record = [](Bytes owner, uint16_t type, const Bytes& rdata) {
    owner.insert(owner.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0e, 0x10,
                               static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())});
    owner.insert(owner.end(), rdata.begin(), rdata.end());
    return owner;
  };
  // The two names together contain the byte values 0 to 255 once each: 63 + 63 + 2 = 128 in
  // either, and 132 octets on the wire with three length octets and the closing zero.
  const Bytes odd_low = raw_name({label_of(0, 63), label_of(63, 126), label_of(126, 128)});
  const Bytes odd_high = raw_name({label_of(128, 191), label_of(191, 254), label_of(254, 256)});
  const Bytes pointer_to_question = {0xC0, 0x0C};

  struct Case {
    const char* what;
    std::vector<Bytes> answer;
    std::vector<Bytes> authority;
    uint8_t rcode = 0;
  };
  // The serial 4294967295 is the largest 32 bits hold, and a signed conversion would show it as
  // negative. The AAAA records cover a run of zeros in the middle, an IPv4-mapped address and an
  // address of zeros alone, which have different short forms. The pointer records refer to the
  // question at offset 12 from the owner and from inside the rdata.
  const std::vector<Case> cases = {
      {"soa", {testing::SoaRecord("tz61.", 2024050101)}, {}},
      {"nodata", {}, {testing::SoaRecord("tz61.", 4294967295u, 0)}},
      {"nxdomain", {}, {testing::SoaRecord("tz61.", 1)}, 3},
      {"ns and cname", {testing::NsRecord("tz61.", "a.master.tz61."), testing::CnameRecord("w.tz61.", "tz61.")}, {}},
      {"a and aaaa",
       {record(testing::EncodeName("a.tz61."), 1, {10, 61, 0, 53}),
        record(testing::EncodeName("a.tz61."), 28, {0xfd, 0x61, 0x7a, 0x36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}),
        record(testing::EncodeName("b.tz61."), 28, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}),
        record(testing::EncodeName("c.tz61."), 28, Bytes(16, 0))},
       {}},
      {"odd bytes",
       {record(odd_low, 2, odd_high), record(odd_high, 5, odd_low), record(odd_low, 12, odd_high),
        record(odd_low, 6,
               [&] {
                 Bytes rdata = odd_high;
                 rdata.insert(rdata.end(), odd_low.begin(), odd_low.end());
                 // Five numbers of 0x7f7f7f7f, or 2139062143. With two names of 132 octets the
                 // rdata is 284 octets long, so this record needs the high byte of the length
                 // field too.
                 rdata.insert(rdata.end(), 20, 0x7f);
                 return rdata;
               }())},
       {}},
      {"pointers",
       {record(pointer_to_question, 6, {0x01, 'a', 0xC0, 0x0C, 0x01, 'h', 0xC0, 0x0C, 0, 0, 0, 1, 0, 0,
                                        0,    2,   0,    0,    0,    3,   0,    0,    0, 4, 0, 0, 0, 5}),
        record(pointer_to_question, 2, {0x02, 'n', 's', 0xC0, 0x0C}),
        record(pointer_to_question, 5, pointer_to_question),
        record(pointer_to_question, 12, {0x03, 'p', 't', 'r', 0xC0, 0x0C})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsMessage a = AnswerToQuery();
    a.rcode = c.rcode;
    a.answer = c.answer;
    a.authority = c.authority;
    const Message m = ParseMessage(a.Encode());
    ASSERT_FALSE(m.error) << *m.error;
    const std::string own = FormatMessageWithoutLibrary(m);
    EXPECT_EQ(own, FormatMessage(m));
    // Both writers could agree by both using the unknown form; this rules that out.
    EXPECT_EQ(own.find("\\#"), std::string::npos) << own;
  }
}

TEST(FormatMessageWithoutLibrary, OtherRecordsInTheUnknownFormWithTheirStandardNames) {
  DnsMessage a = AnswerToQuery();
  // The rdata is the length octet 2 and "hi", so the hex is 02 68 69. The fall-back names the type
  // TXT but does not write its text form.
  a.answer.push_back(testing::RawRecord("x.tz61.", 16, 1, 60, {2, 'h', 'i'}));
  // Class 3 is written CH, and the three octets appear as they are because they make no IPv4
  // address.
  a.answer.push_back(testing::RawRecord("x.tz61.", 1, 3, 60, {10, 61, 0}));  // CH; an A record of three octets
  const std::string text = FormatMessageWithoutLibrary(ParseMessage(a.Encode()));
  EXPECT_NE(text.find("\n;tz61.\tIN\tSOA\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nx.tz61.\t60\tIN\tTXT\t\\# 3 026869\nx.tz61.\t60\tCH\tA\t\\# 3 0a3d00\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tz61::dns

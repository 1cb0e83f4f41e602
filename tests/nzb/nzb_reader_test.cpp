/*
 * Checks how CNzbMedia reads NZB documents written to a temporary folder. A document is opened
 * either through the constructor or through OpenNzbMedia. The constructor always yields an object
 * whose m_valid tells whether reading succeeded. OpenNzbMedia returns false and leaves the slot
 * null unless the document is valid. The tests cover parsed parts, groups and segments, entity and
 * character decoding, refusal of malformed or hostile input without partial results, counts of
 * refused segments and group names, and head passwords, with objects held through RcPtr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nzb/nzb_media.h"
#include "platform/refcounted.h"
#include "support/temp_dir.h"

namespace quivern {
namespace {

// A full document with declaration, doctype, namespace, head metadata and two files. The first
// file lists its segments out of number order and uses entities in its attributes. The second uses
// a numeric character reference, date 0 and segment number 0.
constexpr const char* kTypical = R"NZB(<?xml version="1.0" encoding="iso-8859-1" ?>
<!DOCTYPE nzb PUBLIC "-//newzBin//DTD NZB 1.1//EN" "http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd">
<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">
 <head>
   <meta type="title">Holiday &amp; more</meta>
   <meta type="password">secret</meta>
 </head>
 <file poster="Joe Bloggs &lt;bloggs@nowhere.example&gt;" date="1295000000" subject="Here's your file!  abc-mr2a.r01 (1/2)">
   <groups>
     <group>alt.binaries.newzbin</group>
     <group>alt.binaries.mojo</group>
   </groups>
   <segments>
     <segment bytes="102394" number="2">123456789abcdef@news.newzbin.com</segment>
     <segment bytes="4501" number="1">987654321fedbca@news.newzbin.com</segment>
   </segments>
 </file>
 <file poster="Jane" date="0" subject="caf&#233; second">
   <groups><group>alt.binaries.test</group></groups>
   <segments><segment bytes="7" number="0">x@y</segment></segments>
 </file>
</nzb>
)NZB";

// Writes xml under name in tmp and constructs the media from the path Write returns. Calls with
// the same name overwrite the earlier file, and failure shows only through m_valid.
RcPtr<CNzbMedia> Read(const test::TempDir& tmp, const std::string& xml, const char* name = "t.nzb") {
    return RcPtr<CNzbMedia>(new CNzbMedia(tmp.Write(name, xml)));
}

// Wraps one file element with the given attributes and content in a bare nzb root with no
// declaration or namespace.
std::string OneFile(const std::string& fileAttrs, const std::string& inner) {
    return "<nzb><file " + fileAttrs + ">" + inner + "</file></nzb>";
}

// Minimal attributes that pass the poster, date and subject checks.
constexpr const char* kAttrs = R"(poster="p" date="1" subject="s")";
constexpr const char* kGroups = "<groups><group>a.b.c</group></groups>";

TEST(NzbReader, ReadsATypicalDocumentCompletely) {
    test::TempDir tmp;
    auto doc = Read(tmp, kTypical);
    ASSERT_TRUE(doc->m_valid);
    EXPECT_EQ(doc->m_filePath, tmp.File("t.nzb"));
    ASSERT_EQ(doc->m_parts.size(), 2u);
    const CNzbPart& p = *doc->m_parts[0];
    // Entities in attributes are decoded before storing.
    EXPECT_EQ(p.m_poster, "Joe Bloggs <bloggs@nowhere.example>");
    EXPECT_EQ(p.m_subject, "Here's your file!  abc-mr2a.r01 (1/2)");
    EXPECT_EQ(p.m_date, (SystemTime{2011, 1, 5, 14, 10, 13, 20, 0}));
    ASSERT_NE(p.m_groups, nullptr);
    EXPECT_EQ(p.m_groups->Names(), (std::vector<std::string>{"alt.binaries.newzbin", "alt.binaries.mojo"}));
    ASSERT_EQ(p.m_articles.size(), 2u);  // document order, not number order
    EXPECT_EQ(p.m_articles[0]->m_number, 2);
    EXPECT_EQ(p.m_articles[0]->m_bytes, 102394u);
    // m_messageId is optional, so value_or gives a readable failure instead of dereferencing an
    // empty value.
    EXPECT_EQ(p.m_articles[0]->m_messageId.value_or(""), "123456789abcdef@news.newzbin.com");
    EXPECT_EQ(p.m_articles[1]->m_number, 1);
    const CNzbPart& q = *doc->m_parts[1];
    EXPECT_EQ(q.m_subject, "caf\xC3\xA9 second");  // UTF-8 inside the program
    EXPECT_EQ(q.m_date, (SystemTime{1970, 1, 4, 1, 0, 0, 0, 0}));
    EXPECT_EQ(q.m_articles[0]->m_number, 0);
    // TotalBytes sums the bytes of every segment across parts, here 102394 + 4501 + 7, and
    // ArticleCount counts those segments, 3.
    EXPECT_EQ(doc->TotalBytes(), 102394u + 4501u + 7u);
    EXPECT_EQ(doc->ArticleCount(), 3u);
}

// Every case must read. Element and attribute names match regardless of case, a file may sit
// deeper than directly under nzb, and duplicate numbers are both kept. An empty file element is
// skipped while another file remains; there, substr(5) drops OneFile's leading <nzb> so the text
// keeps one root. Numbers accept leading blanks and a plus sign.
TEST(NzbReader, ValidVariants) {
    struct Case {
        const char* name;
        std::string xml;
        std::size_t parts;
    } cases[] = {
        {"mixed-case names",
         R"(<NZB><File Poster="p" DATE="5" Subject="s"><GROUPS><Group>a.b</Group></GROUPS>)"
         R"(<Segments><SEGMENT Bytes="1" NUMBER="1">id</SEGMENT></Segments></File></NZB>)",
         1},
        {"no groups element",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">id</segment></segments>)"), 1},
        {"file nested deeper inside nzb",
         "<nzb><x><y><file poster='p' date='1' subject='s'><segments><segment bytes='1' "
         "number='1'>i</segment>"
         "</segments></file></y></x></nzb>",
         1},
        {"duplicate numbers kept",
         OneFile(kAttrs, std::string(kGroups) + R"(<segments><segment bytes="1" number="3">a</segment>)"
                                                R"(<segment bytes="1" number="3">b</segment></segments>)"),
         1},
        {"content after the nzb element is ignored",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">id</segment></segments>)") +
             "<!-- tail -->",
         1},
        {"empty file elements are skipped",
         "<nzb><file/>" +
             OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">id</segment></segments>)").substr(5),
         1},
        {"bytes and number with blanks and signs",
         OneFile(kAttrs, R"(<segments><segment bytes=" +12" number="+4">id</segment></segments>)"), 1},
    };
    // One folder serves all cases.
    test::TempDir tmp;
    for (const auto& c : cases) {
        auto doc = Read(tmp, c.xml);
        EXPECT_TRUE(doc->m_valid) << c.name << "\n" << c.xml;
        // The part count is compared only after a successful read, so a failure is reported once.
        if (doc->m_valid) {
            EXPECT_EQ(doc->m_parts.size(), c.parts) << c.name;
        }
    }
}

// A fault in a file's attributes, in its groups or in its only segment makes the whole document
// invalid. The date must be plain digits without blanks or sign and within the reader's upper
// bound, although bytes accepts a leading blank. Groups, when present, must hold a non-empty name.
// Several segment cases fail only because the bad segment is the file's only one; beside a good
// segment, the refused-segment test shows it is dropped instead.
TEST(NzbReader, InvalidDocuments) {
    const std::string seg = R"(<segments><segment bytes="1" number="1">id</segment></segments>)";
    struct Case {
        const char* name;
        std::string xml;
    } cases[] = {
        {"no nzb element", "<file poster='p' date='1' subject='s'>" + seg + "</file>"},
        {"nzb without files", "<nzb><head/></nzb>"},
        {"only an empty file element", "<nzb><file poster='p' date='1' subject='s'/></nzb>"},
        {"poster missing", OneFile(R"(date="1" subject="s")", seg)},
        {"empty subject", OneFile(R"(poster="p" date="1" subject="")", seg)},
        {"date not numeric", OneFile(R"(poster="p" date="x1" subject="s")", seg)},
        {"date with a leading blank", OneFile(R"(poster="p" date=" 1" subject="s")", seg)},
        {"negative date", OneFile(R"(poster="p" date="-1" subject="s")", seg)},
        {"date after 3000", OneFile(R"(poster="p" date="32535216000" subject="s")", seg)},
        {"groups without a group", OneFile(kAttrs, "<groups></groups>" + seg)},
        {"groups with an empty group", OneFile(kAttrs, "<groups><group/></groups>" + seg)},
        {"empty groups element", OneFile(kAttrs, "<groups/>" + seg)},
        {"no segments", OneFile(kAttrs, kGroups)},
        {"empty segments", OneFile(kAttrs, std::string(kGroups) + "<segments></segments>")},
        {"segment as empty element",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1"/></segments>)")},
        {"segment without attributes", OneFile(kAttrs, R"(<segments><segment>id</segment></segments>)")},
        {"bytes zero", OneFile(kAttrs, R"(<segments><segment bytes="0" number="1">id</segment></segments>)")},
        {"bytes missing", OneFile(kAttrs, R"(<segments><segment number="1">id</segment></segments>)")},
        {"negative number",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="-1">id</segment></segments>)")},
        {"segment without text",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1"></segment></segments>)")},
        {"segment with a child element",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">id<b/></segment></segments>)")},
        {"message id in CDATA",
         OneFile(kAttrs, R"(<segments><segment bytes="1" number="1"><![CDATA[id]]></segment></segments>)")},
        {"one bad part spoils the document",
         "<nzb>" + OneFile(kAttrs, seg).substr(5, std::string::npos).replace(0, 0, "") +
             OneFile(R"(poster="p" date="1" subject="")", seg).substr(5)},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        auto doc = Read(tmp, c.xml);
        EXPECT_FALSE(doc->m_valid) << c.name << "\n" << c.xml;
        EXPECT_TRUE(doc->m_parts.empty()) << c.name;  // no partial document is handed out
    }
}

TEST(NzbReader, TextRules) {
    test::TempDir tmp;
    // A comment interrupting the message id leaves only the text after it.
    auto doc = Read(
        tmp,
        OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">abc<!-- c -->def</segment></segments>)"));
    ASSERT_TRUE(doc->m_valid);
    // The comment splits the text, and only the part after it is kept, so abc<!-- c -->def gives
    // def.
    EXPECT_EQ(doc->m_parts[0]->m_articles[0]->m_messageId.value_or(""), "def");
    // Characters outside Windows-1252 become the default character; others their byte.
    doc = Read(tmp,
               OneFile(kAttrs,
                       "<groups><group>alt.caf\xC3\xA9</group></groups>"
                       R"(<segments><segment bytes="1" number="1">&#x4E2D;&#x20AC;@x</segment></segments>)"));
    ASSERT_TRUE(doc->m_valid);
    // Each character reference is stored as one byte: one without a Windows-1252 byte becomes ?,
    // and the other becomes its single byte.
    EXPECT_EQ(doc->m_parts[0]->m_articles[0]->m_messageId.value_or(""), "?\x80@x");
    // Group names follow the same conversion, so the UTF-8 input ends as one byte per character.
    EXPECT_EQ(doc->m_parts[0]->m_groups->Names().at(0), "alt.caf\xE9");
}

TEST(NzbReader, OpenNzbMediaContract) {
    test::TempDir tmp;
    CNzbMedia* media = nullptr;
    EXPECT_FALSE(OpenNzbMedia("", &media));
    EXPECT_FALSE(OpenNzbMedia(tmp.File("missing.nzb"), &media));
    EXPECT_FALSE(OpenNzbMedia(tmp.Write("bad.nzb", "<nzb></nzb>"), &media));
    // None of the failed opens wrote to the slot.
    EXPECT_EQ(media, nullptr);
    const std::string good = tmp.Write("good.nzb", kTypical);
    ASSERT_TRUE(OpenNzbMedia(good, &media));
    ASSERT_NE(media, nullptr);
    CNzbMedia* second = media;
    EXPECT_FALSE(OpenNzbMedia(good, &second));  // the slot must be empty
    // The reference OpenNzbMedia hands out is the only one, so releasing it brings the count to 0.
    EXPECT_EQ(media->Release(), 0);
}

TEST(NzbReader, SharedSamples) {
    struct Case {
        const char* file;
        bool valid;
        std::size_t parts;
        std::size_t articles;
    } cases[] = {
        {"nzb/nzb-rs/big_buck_bunny.nzb", true, 5, 35},
        {"nzb/nzb-rs/big_buck_bunny.nzb.gz", true, 5, 35},  // gzip-compressed documents are read too
        {"nzb/nzb-rs/spec_example.nzb", true, 1, 2},
        {"nzb/usenet-keimpema/sabnzbd-no-namespace.nzb", true, 1, 2},
        // A segment without id is left out; the rest reads.
        {"nzb/nzb-py/valid_nzb_with_one_missing_segment.nzb", true, 5, 34},
        {"nzb/nzb-rs/invalid_bytes.nzb", false, 0, 0},
        {"nzb/nzb-rs/standard_ish_subject_with_no_quotes.nzb", false, 0, 0},  // empty file
        {"nzb/nzb-rs/malformed_files.nzb", false, 0, 0},
        {"nzb/nzb-rs/malformed_segments.nzb", false, 0, 0},
        {"nzb/nzb-rs/malformed_groups.nzb", false, 0, 0},
    };
    for (const auto& c : cases) {
        CNzbMedia* media = nullptr;
        // Sample documents from the test data are read through OpenNzbMedia, and the gzip copy
        // must give the same counts as the plain one.
        const bool ok = OpenNzbMedia(test::TestData(c.file), &media);
        EXPECT_EQ(ok, c.valid) << c.file;
        if (!ok) continue;
        // On success, RcPtr adopts the returned reference so it is released at the end of each
        // pass; a failed open left nothing to release.
        auto doc = RcPtr<CNzbMedia>::Adopt(media);
        if (c.parts != 0) {
            EXPECT_EQ(doc->m_parts.size(), c.parts) << c.file;
            EXPECT_EQ(doc->ArticleCount(), c.articles) << c.file;
        }
    }
}

// Hostile input: each is refused (or read without harm) quickly and with bounded memory.
TEST(NzbReader, HostileInputs) {
    test::TempDir tmp;
    // Truncated in the middle of an element.
    const std::string typical = kTypical;
    // Cutting the typical document in half leaves elements open, and that must fail.
    EXPECT_FALSE(Read(tmp, typical.substr(0, typical.size() / 2))->m_valid);
    // Binary data renamed .nzb.
    std::string binary;
    // 64 KiB of generated bytes that form no document.
    for (int i = 0; i < 65536; ++i)
        binary += static_cast<char>((i * 7919) & 0xFF);
    EXPECT_FALSE(Read(tmp, binary)->m_valid);
    // Invalid UTF-8 in a UTF-8 document.
    EXPECT_FALSE(Read(tmp, OneFile(R"(poster="p)"
                                   "\xC3\x28"
                                   R"(" date="1" subject="s")",
                                   R"(<segments><segment bytes="1" number="1">id</segment></segments>)"))
                     ->m_valid);
    // Exponential entity expansion ("billion laughs").
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [\n<!ENTITY l0 \"lol\">\n";
    // Each of 12 levels references the previous one ten times, so expanding l12 would give 10^12
    // copies of the three-letter text, 3 * 10^12 bytes; the reader must refuse instead.
    for (int i = 1; i <= 12; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">\n";
    }
    bomb += "]>\n" + OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">&l12;</segment></segments>)");
    EXPECT_FALSE(Read(tmp, bomb)->m_valid);
    // An external entity naming a local file: its content never reaches the document.
    const std::string secret = tmp.Write("secret.txt", "TOPSECRET");
    // The external entity names the secret file by absolute path. Reading may fail or succeed, but
    // on success the file's content must not appear in the message id.
    const std::string xxe =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [<!ENTITY x SYSTEM \"file://" + secret + "\">]>\n" +
        OneFile(kAttrs, R"(<segments><segment bytes="1" number="1">id&x;</segment></segments>)");
    auto doc = Read(tmp, xxe);
    if (doc->m_valid) {
        EXPECT_EQ(doc->m_parts[0]->m_articles[0]->m_messageId.value_or("").find("TOPSECRET"),
                  std::string::npos);
    }
    // An external DTD is never fetched (no network), and the document still reads.
    EXPECT_TRUE(Read(tmp, kTypical)->m_valid);
}

// A message-id or group name that is not one argument of a command line would put other
// commands on the wire: such a segment or name is left out and counted, the rest reads. So is a
// segment invalid in itself.
TEST(NzbReader, InvalidSegmentsAndNamesThatWouldSplitACommandAreRefusedAndCounted) {
    test::TempDir tmp;
    struct Case {
        const char* text;  // as written in the XML
        bool refused;
    };
    // Any control character (CR, LF, tab, DEL) or space in the decoded text refuses it, even when
    // the blanks only surround the id as in the last case. Escaped angle brackets and a non-ASCII
    // character are accepted.
    const Case cases[] = {
        {"a1@x", false},         {"&lt;a1@x&gt;", false},
        {"caf&#233;@x", false},  {"a1@x&#13;&#10;POST", true},
        {"a1@x&#10;QUIT", true}, {"a1@x&#13;", true},
        {"a1@x&#9;b", true},     {"a1@x&#127;", true},
        {"a1 @x", true},         {"\n  a1@x\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text goes in the first of two segments, so a refusal leaves one article and b2@x
        // always stays last.
        const std::string segments = std::string("<segments><segment bytes=\"1\" number=\"1\">") + c.text +
                                     "</segment><segment bytes=\"2\" number=\"2\">b2@x</segment></segments>";
        auto doc = Read(tmp, OneFile(kAttrs, kGroups + segments));
        ASSERT_TRUE(doc->m_valid);
        EXPECT_EQ(doc->m_refusedSegments, c.refused ? 1u : 0u);
        ASSERT_EQ(doc->m_parts[0]->m_articles.size(), c.refused ? 1u : 2u);
        EXPECT_EQ(*doc->m_parts[0]->m_articles.back()->m_messageId, "b2@x");
        // The same text as a group name beside a plain one.
        auto groups = Read(
            tmp, OneFile(kAttrs, std::string("<groups><group>") + c.text +
                                     "</group><group>a.b.c</group></groups>" +
                                     R"(<segments><segment bytes="1" number="1">i@x</segment></segments>)"));
        // The file stays valid because the plain group a.b.c remains beside any refused name.
        ASSERT_TRUE(groups->m_valid);
        EXPECT_EQ(groups->m_refusedGroups, c.refused ? 1u : 0u);
        EXPECT_EQ(groups->m_parts[0]->m_groups->Names().size(), c.refused ? 1u : 2u);
    }
    // A segment invalid in itself is left out the same way.
    for (const char* bad :
         {R"(<segment bytes="0" number="1">a@x</segment>)", R"(<segment bytes="1" number="-1">a@x</segment>)",
          R"(<segment bytes="1" number="1"></segment>)", R"(<segment bytes="1" number="1"/>)",
          R"(<segment bytes="1" number="1">a@x<b/></segment>)"}) {
        auto doc =
            Read(tmp, OneFile(kAttrs, std::string(kGroups) + "<segments>" + bad +
                                          R"(<segment bytes="2" number="2">b2@x</segment></segments>)"));
        // The same segment alone made a document invalid in InvalidDocuments. Here the second
        // segment keeps the file valid, and the bad one is dropped and counted.
        ASSERT_TRUE(doc->m_valid) << bad;
        EXPECT_EQ(doc->m_refusedSegments, 1u) << bad;
        EXPECT_EQ(doc->ArticleCount(), 1u) << bad;
    }
    // A file left without segments, or a group list left without names, is invalid as ever.
    EXPECT_FALSE(
        Read(tmp,
             OneFile(kAttrs, std::string(kGroups) +
                                 R"(<segments><segment bytes="1" number="1">a&#10;b</segment></segments>)"))
            ->m_valid);
    // A group list whose only name is refused counts as empty, which makes the document invalid.
    EXPECT_FALSE(Read(tmp, OneFile(kAttrs,
                                   "<groups><group>a&#10;b</group></groups>"
                                   R"(<segments><segment bytes="1" number="1">i@x</segment></segments>)"))
                     ->m_valid);
}

TEST(NzbReader, GigabyteOfNestedElementsIsRefusedEarly) {
    test::TempDir tmp;
    const std::string path = tmp.File("deep.nzb");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string chunk;
    // <a> is repeated past 1 MiB and the string cut to exactly 1 MiB. The 1024 writes then give
    // one GiB of ever deeper unclosed nesting after <nzb>.
    while (chunk.size() < (1u << 20))
        chunk += "<a>";
    chunk.resize(1u << 20);
    std::fputs("<nzb>", f);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
    std::fclose(f);
    CNzbMedia* media = nullptr;
    EXPECT_FALSE(OpenNzbMedia(path, &media));
}

TEST(NzbReader, ArchivePasswordsOfTheHead) {
    test::TempDir tmp;
    const std::string file = std::string("<file ") + kAttrs + ">" + kGroups +
                             "<segments><segment bytes=\"1\" number=\"1\">a@b</segment></segments></file>";
    struct Case {
        const char* head;
        std::vector<std::string> passwords;
    };
    // Passwords come only from meta elements whose type is password in any letter case, with
    // surrounding blanks trimmed and entities decoded. A repeated password is kept once in
    // first-seen order, and an empty one is dropped. A meta whose text is password but whose type
    // is different is ignored, and no head gives an empty list.
    const Case cases[] = {
        {R"(<head><meta type="title">t</meta><meta type="password"> s&amp;cret </meta></head>)", {"s&cret"}},
        {R"(<head><meta type="PASSWORD">one</meta><meta type="password">two</meta><meta type="password">one</meta></head>)",
         {"one", "two"}},
        {R"(<head><meta type="password"></meta><meta type="category">password</meta></head>)", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const auto media = Read(tmp, std::string("<nzb>") + c.head + file + "</nzb>");
        ASSERT_TRUE(media->m_valid) << c.head;
        EXPECT_EQ(media->m_passwords, c.passwords) << c.head;
        // The head never adds or removes parts.
        ASSERT_EQ(media->m_parts.size(), 1u) << c.head;
    }
}

}  // namespace
}  // namespace quivern

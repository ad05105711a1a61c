// Message composition: base64 lines, header lines, the four body layouts (each read back by
// Python's email package), attachments and their failures, content types, the date stamp,
// and the pieces of the wire form (transparency, reply framing, recipients, the Bcc cut).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <winbase.h>
#include <winreg.h>

#include "sample_mails.h"
#include "support.h"
#include "transfer/base64.h"
#include "transfer/content_type.h"
#include "transfer/data_transparency.h"
#include "transfer/mail_date.h"
#include "transfer/message.h"
#include "transfer/mime_boundary.h"
#include "transfer/recipients.h"
#include "transfer/smtp_reply.h"
#include "transfer/smtp_session.h"

using namespace qeltest;

namespace {

// Copies the string's bytes as unsigned input to Base64EncodeLines, which appends to the empty
// string, so the result is the encoding alone.
std::string Encode(const std::string& s) {
  std::string out;
  qel::Base64EncodeLines(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return out;
}

host::Ref<qel::CEmail> NewEmail() { return host::New<qel::CEmail>(); }

// The destructor runs even when an ASSERT leaves the test early, so a clock fixed by
// host::SetClock is reset before the next test runs.
struct ClockGuard {
  ~ClockGuard() { host::ResetClock(); }
};

// Keeps the process's TZ as it was found.
struct TzGuard {
  std::string saved;
  bool had;
  // GetEnvironmentVariableA returns 0 when TZ is unset and the length without the terminator when
  // the value fits, so `had` is true only for a set value that fits the buffer.
  TzGuard() {
    char buf[256] = {};
    const DWORD n = GetEnvironmentVariableA("TZ", buf, sizeof buf);
    had = n > 0 && n < sizeof buf;
    if (had) saved.assign(buf, n);
  }
  // A null value makes SetEnvironmentVariableA delete the variable, so a TZ that was unset at the
  // start is unset again, not left empty.
  ~TzGuard() { SetEnvironmentVariableA("TZ", had ? saved.c_str() : nullptr); }
};

// The part lines of parse_mail.py's report, in order.
std::vector<std::string> PartLines(const std::string& report) {
  std::vector<std::string> parts;
  // rfind with position 0 only looks at the start, so this is a prefix test for "part=".
  for (const std::string& l : Lines(report))
    if (l.rfind("part=", 0) == 0) parts.push_back(l);
  return parts;
}

// The message without its Message-ID line, the one line that is new on every composition
// besides the date; "<no Message-ID>" when the line is not the second one or not well formed.
std::string WithoutMessageId(const std::string& raw) {
  // regex_match must cover the whole line including its CRLF: four dot-separated hex groups, the
  // last exactly 16 digits, then "@" and a host name.
  static const std::regex kLine("^Message-ID: <[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]{16}@[A-Za-z0-9.-]+>\r\n");
  // The Date line comes first, so `second` is where the Message-ID line is expected to begin.
  const std::size_t second = raw.find("\r\n") + 2;
  const std::size_t end = raw.find("\r\n", second);
  if (end == std::string::npos) return "<no Message-ID>";
  // The extracted line keeps its CRLF (end + 2) because the pattern ends in "\r\n".
  const std::string line = raw.substr(second, end + 2 - second);
  if (!std::regex_match(line, kLine)) return "<no Message-ID>";
  // Splices the line out, leaving the text before and after it joined as they were.
  return raw.substr(0, second) + raw.substr(end + 2);
}

// The text after the Date and Message-ID lines, the only lines that change between runs.
std::string WithoutDate(const std::string& raw) {
  // When the Message-ID check fails, the marker text has no CRLF and comes back whole, so
  // comparisons against a full message fail in a readable way.
  const std::string rest = WithoutMessageId(raw);
  const std::size_t eol = rest.find("\r\n");
  return eol == std::string::npos ? rest : rest.substr(eol + 2);
}

// Writes the bytes to dir/name and returns the path in the form EncodeAttachment takes.
std::string AttachmentFile(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string p = dir + "/" + name;
  WriteFile(p, bytes);
  return p;
}

}  // namespace

TEST(Base64, LinesOf72CharactersEndInCrLf) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Man", "TWFu\r\n"},
      {"Ma", "TWE=\r\n"},
      {"M", "TQ==\r\n"},
  };
  // Empty input gives empty output with no CRLF; one or two leftover bytes are padded with "=" to
  // a full four-character group.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;

  // 54 input bytes make exactly 72 characters (54 / 3 × 4), so one full line plus CRLF is 74
  // characters and the CRLF starts at offset 72.
  const std::string full = Encode(PatternBytes(54));
  ASSERT_EQ(full.size(), 74u);
  EXPECT_EQ(full.find("\r\n"), 72u);
  // A 55th byte opens a second line: one byte encodes to two characters plus "==", then CRLF, 6
  // more characters, 80 in all.
  const std::string more = Encode(PatternBytes(55));
  ASSERT_EQ(more.size(), 74u + 6u);
  EXPECT_EQ(more.substr(74, 6).substr(2), "==\r\n");
  // Base64EncodedSize must predict the exact length, CRLFs included, both for whole lines (54,
  // 108) and for partial last lines (1, 53, 55).
  for (std::size_t n : {1u, 53u, 54u, 55u, 108u, 1000u, 4096u})
    EXPECT_EQ(Encode(PatternBytes(n)).size(), qel::Base64EncodedSize(n)) << n;
}

TEST(Composition, TextOnlyMessageIsHeaderThenPlainBody) {
  SampleMail sample;
  sample.fromName = "Ann Sender";
  sample.subject = "Hello";
  sample.text = "Line one\r\nLine two";
  auto m = sample.Compose();
  const std::string raw = m->cRaw;
  // The anchor ties the Date line to the very start of the message, in RFC 5322 form with a
  // four-digit numeric zone.
  EXPECT_TRUE(std::regex_search(raw, std::regex("^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                                "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n")))
      << raw;
  // With Date and Message-ID removed, the rest is compared byte for byte. The text is the whole
  // body here, so it keeps its missing final CRLF.
  EXPECT_EQ(WithoutDate(raw),
            "From: \"Ann Sender\" <ann@example.test>\r\n"
            "To: bob@example.test\r\n"
            "Subject: Hello\r\n"
            "Reply-To: ann@example.test\r\n"
            "Mime-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=iso-8859-1;\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Line one\r\nLine two");
}

TEST(Composition, HeaderLines) {
  // Each case applies a setter to a fresh message, then lists substrings that must and must not
  // appear. Most start with CRLF so they match whole header lines, not text inside a line.
  struct Case {
    const char* what;
    void (*set)(qel::CEmail&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"two To addresses continue on a second line",
       [](qel::CEmail& m) { m.cDestList = "a@x.test;b@x.test"; },
       {"\r\nTo: a@x.test,\r\n          b@x.test\r\n"},
       {}},
      {"empty name keeps the quotes, empty Reply-To keeps its line",
       [](qel::CEmail& m) { m.FromAddress = "f@x.test"; },
       {"\r\nFrom: \"\" <f@x.test>\r\n", "\r\nReply-To: \r\n"},
       {"\r\nTo:", "\r\nCc:", "\r\nBcc:"}},
      {"list form used when the text list is blank",
       [](qel::CEmail& m) {
         // A text list of blanks counts as empty, so the address list built by ListFromText is
         // used instead; its entries come out trimmed and joined by ", " on one line.
         m.cDestList = "  ";
         m.DestList = qel::CEmail::ListFromText(" a@x.test , b@x.test ");
       },
       {"\r\nTo: a@x.test, b@x.test\r\n"},
       {}},
      {"Cc and Bcc in order after Subject, receipt and cargo at the end",
       [](qel::CEmail& m) {
         m.Subject = "S";
         m.cCCList = "c@x.test";
         m.cBCCList = "d@x.test;e@x.test";
         // The blanks around the Reply-To address are trimmed in the header. Cargo is placed
         // verbatim before Mime-Version.
         m.ReplyTo = "  r@x.test  ";
         m.ReturnReceipt = "rr@x.test";
         m.Cargo = "X-Extra: 1";
       },
       {"\r\nSubject: S\r\nCc: c@x.test\r\nBcc: d@x.test,\r\n          e@x.test\r\nReply-To: r@x.test\r\n"
        "Return-Receipt-To: rr@x.test\r\nX-Extra: 1\r\nMime-Version: 1.0\r\n",
        "\r\nMessage-ID: <"},
       {}},
  };
  for (const auto& c : cases) {
    auto m = NewEmail();
    c.set(*m);
    // Header and body are joined so a case may check text across both. Message-ID already appears
    // in the header.
    const std::string h = m->EncodeHeader() + m->EncodeBody();
    for (const auto& p : c.present) EXPECT_NE(h.find(p), std::string::npos) << c.what << "\n" << h;
    for (const auto& a : c.absent) EXPECT_EQ(h.find(a), std::string::npos) << c.what << "\n" << h;
  }
}

TEST(Composition, EveryLayoutParsesWithPythonAndAttachmentsDecodeToTheOriginal) {
  const std::string dir = NewDir("layouts");
  const std::string small = AttachmentFile(dir, "three.bin", "abc");
  // 100000 bytes spans many base64 lines, while the 3-byte file fits in one group.
  const std::string large = AttachmentFile(dir, "report.pdf", PatternBytes(100000));
  struct Case {
    const char* name;
    bool html;
    bool attach;
    std::vector<std::string> expect;
  } cases[] = {
      // The parser hands back line ends as "\n".
      {"text only", false, false, {"type=text/plain", "part=text/plain|-|'Body text\\nsecond'"}},
      {"text and HTML",
       true,
       false,
       {"type=multipart/alternative", "part=text/plain|-|'Body text\\nsecond\\n'",
        "part=text/html|-|'<p>HTML</p>\\n'"}},
      {"attachments",
       false,
       true,
       {"type=multipart/mixed", "part=text/plain|-|", "part=application/octet-stream|three.bin|3 bytes",
        "part=application/pdf|report.pdf|100000 bytes", "attachment:three.bin=match", "attachment:report.pdf=match"}},
      {"attachments and HTML",
       true,
       true,
       {"type=multipart/mixed", "part=text/plain|-|", "part=text/html|-|",
        "part=application/octet-stream|three.bin|3 bytes", "attachment:three.bin=match",
        "attachment:report.pdf=match"}},
  };
  for (const auto& c : cases) {
    SampleMail sample;
    sample.subject = "Layout";
    // One To entry carries a display name. Python's report lists the bare addresses joined by a
    // comma.
    sample.to = "bob@example.test;Carl <carl@example.test>";
    sample.cc = "cc@example.test";
    // The composed message keeps its Bcc line; the Bcc test at the end shows it is cut only from
    // the wire form.
    sample.bcc = "hidden@example.test";
    sample.text = "Body text\r\nsecond";
    if (c.html) sample.html = "<p>HTML</p>";
    // Build adds no attachments here; each one is attached by EncodeAttachment, whose empty result
    // means success, and this must happen before EncodeEmail composes the message.
    auto m = sample.Build();
    if (c.attach) {
      EXPECT_EQ(m->EncodeAttachment(small), "");
      EXPECT_EQ(m->EncodeAttachment(large), "");
    }
    m->EncodeEmail();
    // Subtracting the array start from the element's address gives the case index, so each layout
    // writes its own file.
    const std::string path = dir + "/" + std::to_string(&c - cases) + ".eml";
    WriteFile(path, m->cRaw);
    // The name=path pairs let the parser compare each decoded attachment with its source file and
    // print "=match".
    const std::string report = ParseWithPython(path, {"three.bin=" + small, "report.pdf=" + large});
    EXPECT_NE(report.find("defects=0\n"), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find("header:To=bob@example.test,carl@example.test\n"), std::string::npos) << c.name << report;
    EXPECT_NE(report.find("header:Bcc=hidden@example.test\n"), std::string::npos) << c.name << report;
    EXPECT_NE(report.find("header:Reply-To=ann@example.test\n"), std::string::npos) << c.name << report;
    for (const auto& e : c.expect)
      EXPECT_NE(report.find(e), std::string::npos) << c.name << ": " << e << "\n" << report;
  }
}

TEST(Composition, HtmlWithoutTextGivesAnEmptyPlainAlternativeFirst) {
  auto m = NewEmail();
  // A blank HTML body with no text still selects multipart/alternative, with an empty plain part
  // placed before the HTML part.
  m->cHTML = " ";
  m->EncodeEmail();
  EXPECT_NE(m->cRaw.find("--=Quen_SUB_BOUNDARY=\r\nContent-Type: text/plain; charset=iso-8859-1;\r\n"
                         "Content-Transfer-Encoding: 7bit\r\n\r\n\r\n\r\n--=Quen_SUB_BOUNDARY=\r\n"
                         "Content-Type: text/html"),
            std::string::npos)
      << m->cRaw;
  // The message ends with the closing sub-delimiter and no CRLF; "--=Quen_SUB_BOUNDARY=--" is 23
  // characters.
  EXPECT_EQ(m->cRaw.substr(m->cRaw.size() - 23), "--=Quen_SUB_BOUNDARY=--");
}

TEST(Boundaries, ChosenTextOccursInNoPart) {
  // The base boundary is chosen when it occurs nowhere. Otherwise the choice is base plus "_N",
  // with N the smallest positive number whose suffixed form occurs in no text.
  const std::string b = qel::kBoundary;
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {{"ordinary text", ""}, b},
      {{"--" + b + "--\r\n"}, b + "_1"},
      {{"x", b + "_1", b}, b + "_2"},
      {{b + " " + b + "_1 " + b + "_2 " + b + "_3"}, b + "_4"},
      {{b + "_12"}, b + "_2"},  // "_12" also holds "_1"
      {{b + "_0"}, b + "_1"},   // suffixes have no leading zero
      {{b + "_1", b + "_3", b + "_2x"}, b + "_4"},
      {{b + "_12345678912345"}, b + "_2"},
      {{b.substr(1)}, b},  // part of the text is no collision
  };
  for (const auto& c : cases) {
    qel::BoundaryCollisions collisions(b);
    for (const auto& t : c.texts) collisions.Scan(t);
    const std::string got = collisions.Choice();
    EXPECT_EQ(got, c.want) << c.texts[0];
    // When a suffix was chosen, the result must occur in none of the scanned texts.
    if (got != b) {
      for (const auto& t : c.texts) EXPECT_EQ(t.find(got), std::string::npos) << got << " in " << t;
    }
  }
  // Many taken suffixes cost one scan; the first free one is found.
  std::string many;
  // Lines "_1" to "_5000" take every number up to 5000, so 5001 is the first free one.
  for (int i = 1; i <= 5000; ++i) many += "--" + b + "_" + std::to_string(i) + "\r\n";
  EXPECT_EQ(qel::ChooseBoundary(b, {many}), b + "_5001");
}

// Bodies that hold the delimiter lines themselves: the parts must come out as they went in,
// with nothing lost and no part forged.
TEST(Boundaries, BodiesHoldingBoundaryLinesKeepTheirParts) {
  const std::string dir = NewDir("collide");
  const std::string data = AttachmentFile(dir, "data.bin", PatternBytes(300));
  // The delimiter lines as they appear in a message: "--" followed by the default outer or inner
  // boundary.
  const std::string outer = "--" + std::string(qel::kBoundary);
  const std::string inner = "--" + std::string(qel::kSubBoundary);
  struct Case {
    const char* what;
    std::string text, html;
    bool attach;
    std::vector<std::string> parts;
  } cases[] = {
      {"closing outer delimiter in the text",
       "Before\r\n" + outer + "--\r\nAfter the closing line",
       "",
       true,
       {"part=text/plain|-|'Before\\n" + outer + "--\\nAfter the closing line\\n'",
        "part=application/octet-stream|data.bin|300 bytes"}},
      {"forged part in the text",
       "Hi\r\n" + outer + "\r\nContent-Type: text/html\r\n\r\n<b>forged</b>",
       "",
       true,
       {"part=text/plain|-|'Hi\\n" + outer + "\\nContent-Type: text/html\\n\\n<b>forged</b>\\n'",
        "part=application/octet-stream|data.bin|300 bytes"}},
      {"closing inner delimiter in the HTML",
       "T",
       "<p>a</p>\r\n" + inner + "--\r\n<p>b</p>",
       false,
       {"part=text/plain|-|'T\\n'", "part=text/html|-|'<p>a</p>\\n" + inner + "--\\n<p>b</p>\\n'"}},
      {"both delimiters in both bodies, with an attachment",
       inner + "\r\nContent-Type: text/plain\r\n\r\nforged\r\n" + outer + "--",
       outer + "\r\n" + inner + "--\r\n<i>end</i>",
       true,
       {"part=text/plain|-|'" + inner + "\\nContent-Type: text/plain\\n\\nforged\\n" + outer + "--\\n'",
        "part=text/html|-|'" + outer + "\\n" + inner + "--\\n<i>end</i>\\n'",
        "part=application/octet-stream|data.bin|300 bytes"}},
      {"boundary and its first suffix inside a line",
       "see " + std::string(qel::kBoundary) + " and " + qel::kBoundary + "_1\r\n" + outer + "_2",
       "",
       true,
       {"part=text/plain|-|'see " + std::string(qel::kBoundary) + " and " + qel::kBoundary + "_1\\n" + outer + "_2\\n'",
        "part=application/octet-stream|data.bin|300 bytes"}},
  };
  for (const auto& c : cases) {
    SampleMail sample;
    sample.subject = "Boundaries";
    sample.text = c.text;
    sample.html = c.html;
    auto m = sample.Build();
    if (c.attach) {
      // ASSERT stops the test at once if the attachment fails, because every later check here
      // depends on it.
      ASSERT_EQ(m->EncodeAttachment(data), "");
    }
    m->EncodeEmail();
    // The checks only require that a boundary used in a colliding message has moved off its
    // default; which suffix was chosen is left to the Choice cases.
    if (c.attach) {
      EXPECT_NE(m->Boundary, qel::kBoundary) << c.what;
    }
    if (!c.html.empty()) {
      EXPECT_NE(m->SubBoundary, qel::kSubBoundary) << c.what;
    }
    const std::string path = dir + "/" + std::to_string(&c - cases) + ".eml";
    WriteFile(path, m->cRaw);
    const std::string report = ParseWithPython(path, {"data.bin=" + data});
    EXPECT_NE(report.find("defects=0\n"), std::string::npos) << c.what << "\n" << report;
    // The part list must match exactly and in order, so an extra forged part or a merged part both
    // fail.
    EXPECT_EQ(PartLines(report), c.parts) << c.what << "\n" << report;
    if (c.attach) {
      EXPECT_NE(report.find("attachment:data.bin=match"), std::string::npos) << c.what << report;
    }
  }
}

// Without a collision nothing changes: the message is the one composed before, to the byte.
TEST(Boundaries, OrdinaryMessageKeepsItsExactBytes) {
  // The fixed clock and TZ=UTC make the Date line certain: 2026-12-05 at 32707 seconds of day (9
  // h, 5 min, 7 s) is a Saturday, zone +0000.
  ClockGuard clock;
  TzGuard tzGuard;
  SetEnvironmentVariableA("TZ", "UTC");
  host::SetClock(host::MakeDate(2026, 12, 5), 9 * 3600 + 5 * 60 + 7);
  const std::string dir = NewDir("ordinary");
  SampleMail sample;
  sample.subject = "Figures";
  sample.text = "See the attachment.";
  sample.html = "<p>See the attachment.</p>";
  sample.attachments = {AttachmentFile(dir, "a.bin", "abc")};
  std::vector<std::string> failures;
  // Build records attachment failures in the vector; an empty vector means a.bin was attached.
  auto m = sample.Build(&failures);
  ASSERT_TRUE(failures.empty());
  m->EncodeEmail();
  // The expected bytes keep both default boundaries, since no body contains them. "abc" encodes to
  // "YWJj".
  EXPECT_EQ(WithoutMessageId(m->cRaw),
            "Date: Sat, 05 Dec 2026 09:05:07 +0000\r\n"
            "From: \"Ann\" <ann@example.test>\r\n"
            "To: bob@example.test\r\n"
            "Subject: Figures\r\n"
            "Reply-To: ann@example.test\r\n"
            "Mime-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n"
            "     boundary=\"===Quen_BOUNDARY===\"\r\n"
            "\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "\r\n"
            "--===Quen_BOUNDARY===\r\n"
            "Content-Type: multipart/alternative;\r\n"
            "     boundary=\"=Quen_SUB_BOUNDARY=\"\r\n"
            "\r\n"
            "--=Quen_SUB_BOUNDARY=\r\n"
            "Content-Type: text/plain; charset=iso-8859-1;\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "See the attachment.\r\n"
            "\r\n"
            "--=Quen_SUB_BOUNDARY=\r\n"
            "Content-Type: text/html; charset=iso-8859-1;\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "<p>See the attachment.</p>\r\n"
            "\r\n"
            "--=Quen_SUB_BOUNDARY=--\r\n"
            "--===Quen_BOUNDARY===\r\n"
            "Content-Type: application/octet-stream; \r\n"
            "        name=\"a.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; \r\n"
            "        filename=\"a.bin\"\r\n"
            "\r\n"
            "YWJj\r\n"
            "\r\n"
            "--===Quen_BOUNDARY===--");
}

namespace {

// Lower-case hex, high nibble first, two digits per byte; for example "," gives "2c". The text can
// then go on a command line whatever bytes it holds.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// Text outside ASCII in every place it can be: Python's email package must give back the
// original text of the subject, the display names, both bodies and the attachment's name.
TEST(International, PythonDecodesEveryTextToTheOriginal) {
  const std::string dir = NewDir("intl");
  struct Case {
    // Charset is the property set on the message. pythonCodec tells the parser how to decode the
    // original bytes for comparison. plainEncoding and label are the transfer encoding and charset
    // label the plain part must declare.
    const char* what;
    std::string charset;      // the Charset property
    std::string pythonCodec;  // how the original bytes are to be read
    std::string subject, fromName, toName, text, html, fileName;
    std::string plainEncoding, label;  // what the text part must say
  } cases[] = {
      {"UTF-8, a subject long enough for several encoded words", "utf-8", "utf-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae"
       "\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 und noch viel mehr Text \xe2\x80\xa6 \xc3\xa9\xc3\xa9\xc3\xa9",
       "J\xc3\xb6rg M\xc3\xbcller", "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m", "Z\xc3\xbcrich\r\nzweite Zeile \xc3\xbc",
       "<p>na\xc3\xafve caf\xc3\xa9</p>", "r\xc3\xa9sum\xc3\xa9 \xc3\xb1.txt", "8bit", "utf-8"},
      {"Windows-1252 text under the default charset", "iso-8859-1", "cp1252", "Prix: 5 \x80 \x96 tr\xe8s cher",
       "Andr\xe9",
       "Ren\xe9"
       "e",
       "Gr\xfc\xdf"
       "e \x80 \x85\r\nEnde",
       "<p>\x93quoted\x94</p>", "caf\xe9.txt", "8bit", "windows-1252"},
      {"Latin-1 text keeps its label", "iso-8859-1", "latin-1", "Caf\xe9", "Jos\xe9", "Ana", "Se\xf1or", "<i>\xe0</i>",
       "na\xefve.txt", "8bit", "iso-8859-1"},
      {"quoted-printable with blanks before line ends, \"=\", a lone CR and 8-bit bytes", "iso-8859-1", "latin-1",
       "Mix", "Ann", "Bob", "a = b \r\ntrailing tab\t\r\nlone\rcr " + std::string(1200, 'y') + " \xe9t\xe9  ", "",
       "mix.txt", "quoted-printable", "iso-8859-1"},
      {"a 5,000-octet ASCII line", "iso-8859-1", "latin-1", "Long line", "Ann", "Bob",
       std::string(5000, 'x') + "\r\nshort", "", "long.txt", "quoted-printable", "iso-8859-1"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, since the attachment file names differ per case. The
    // payload is always the same ASCII text.
    const std::string caseDir = NewDir("intl-case");
    const std::string file = caseDir + "/" + c.fileName;
    WriteFile(file, "attachment payload");
    SampleMail sample;
    sample.subject = c.subject;
    sample.fromName = c.fromName;
    sample.to = c.toName + " <bob@example.test>;carl@example.test";
    sample.text = c.text;
    sample.html = c.html;
    sample.attachments = {file};
    auto m = sample.Build();
    // Charset is set after Build and before EncodeEmail, which reads it.
    m->Charset = c.charset;
    // One attachment must have been taken, whatever characters its file name holds.
    ASSERT_EQ(m->aAttachments.size(), 1u) << c.what;
    m->EncodeEmail();
    EXPECT_NE(m->cRaw.find("Content-Type: text/plain; charset=" + c.label +
                           ";\r\nContent-Transfer-Encoding: " + c.plainEncoding + "\r\n"),
              std::string::npos)
        << c.what << "\n"
        << m->cRaw.substr(0, 2000);
    // No line may pass 998 octets, the RFC 5322 line limit, even with the 5000-character text
    // line.
    for (const std::string& line : Lines(m->cRaw)) EXPECT_LE(line.size(), 998u) << c.what;
    const std::string path = dir + "/" + std::to_string(&c - cases) + ".eml";
    WriteFile(path, m->cRaw);
    // Each expectation is a name, then the codec and the hex of the original bytes; the parser
    // decodes that field and compares.
    std::vector<std::string> expects = {
        "Subject=" + c.pythonCodec + ":" + Hex(c.subject), "From=" + c.pythonCodec + ":" + Hex(c.fromName),
        "To=" + c.pythonCodec + ":" + Hex(c.toName) + "2c",  // "," then carl's none
        "text/plain=" + c.pythonCodec + ":" + Hex(c.text), "filename=" + c.pythonCodec + ":" + Hex(c.fileName)};
    if (!c.html.empty()) expects.push_back("text/html=" + c.pythonCodec + ":" + Hex(c.html));
    // The command is built by hand instead of through ParseWithPython so it can pass one
    // --expect-text option per expectation.
    std::string cmd = Python() + " " + Quote(PeerScript("parse_mail.py")) + " " + Quote(path);
    for (const auto& e : expects) cmd += " --expect-text " + Quote(e);
    const std::string report = RunCapture(cmd);
    EXPECT_NE(report.find("defects=0\n"), std::string::npos) << c.what << "\n" << report;
    int matched = 0;
    for (const std::string& l : Lines(report)) {
      if (l.rfind("expect:", 0) != 0) continue;
      ++matched;
      EXPECT_NE(l.find("=match "), std::string::npos) << c.what << ": " << l;
    }
    // Counting the "expect:" lines makes sure no expectation was skipped silently, since each one
    // must report "=match ".
    EXPECT_EQ(matched, static_cast<int>(expects.size())) << c.what << "\n" << report;
  }
}

TEST(Composition, EncodingTwiceDiffersOnlyInTheDateLine) {
  auto m = NewEmail();
  m->cText = "x";
  m->cHTML = "<b>x</b>";
  m->EncodeEmail();
  const std::string first = m->cRaw;
  const std::string firstId = m->MessageId;
  // Setting Boundary by hand between compositions leaves no trace in the second message's bytes;
  // the comparison below shows the boundary is chosen again each time.
  m->Boundary = "changed";
  m->EncodeEmail();
  // WithoutDate also removes Message-ID, so everything else must match exactly.
  EXPECT_EQ(WithoutDate(first), WithoutDate(m->cRaw));
  EXPECT_NE(firstId, m->MessageId);  // every composition is a message of its own
}

TEST(Attachment, FailuresAreReportedInTheirWordsAndLeaveTheMessageUnchanged) {
  const std::string dir = NewDir("failures");
  const std::string empty = AttachmentFile(dir, "empty.txt", "");
  auto m = NewEmail();
  // A missing file, an empty file and a directory each give their own message text, with the path
  // appended.
  EXPECT_EQ(m->EncodeAttachment(dir + "/missing.txt"), "Could not open " + dir + "/missing.txt");
  EXPECT_EQ(m->EncodeAttachment(empty), "Nil length file: " + empty);
  EXPECT_EQ(m->EncodeAttachment(dir), "Could not open " + dir);
  // After the failures, neither the attachment list nor the header list holds a new entry.
  EXPECT_TRUE(m->aAttachments.empty());
  EXPECT_TRUE(m->aAttachHeaders.empty());
}

TEST(Attachment, PartHeaderNamesTheCleanedFileAndItsType) {
  const std::string dir = NewDir("names");
  // The registry wins over the system table; then the system table; then the default.
  HKEY key = nullptr;
  // This writes a Content Type value for ".qelx" under HKEY_CLASSES_ROOT so the registry lookup
  // has something to find; the call needs write access to that hive.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ".qelx", &key), ERROR_SUCCESS);
  const char type[] = "application/x-qel-test";
  // sizeof counts the terminating null, which a REG_SZ value should include.
  ASSERT_EQ(RegSetValueExA(key, "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type),
            ERROR_SUCCESS);
  RegCloseKey(key);
  struct Case {
    std::string file;
    std::string type;
    std::string shownName;
  } cases[] = {
      {"data.qelx", "application/x-qel-test", "data.qelx"},
      {"page.html", "text/html", "page.html"},
      {"picture.PNG", "image/png", "picture.PNG"},
      {"noextension", "application/octet-stream", "noextension"},
      {"odd.unknownext", "application/octet-stream", "odd.unknownext"},
      {"evil\"\r\nBcc: x@y.test.txt", "text/plain", "evilBcc: x@y.test.txt"},
  };
  for (const auto& c : cases) {
    const std::string path = AttachmentFile(dir, c.file, "payload");
    auto m = NewEmail();
    ASSERT_EQ(m->EncodeAttachment(path), "") << c.file;
    ASSERT_EQ(m->aAttachHeaders.size(), 1u);
    EXPECT_EQ(m->aAttachHeaders[0], "Content-Type: " + c.type + "; \r\n        name=\"" + c.shownName +
                                        "\"\r\nContent-Transfer-Encoding: base64\r\n"
                                        "Content-Disposition: attachment; \r\n        filename=\"" +
                                        c.shownName + "\"")
        << c.file;
    // "payload" is seven bytes, so its base64 ends with "==" and a CRLF.
    EXPECT_EQ(m->aAttachments[0], "cGF5bG9hZA==\r\n");
  }
}

TEST(MailDate, ZoneBiasFollowsTheYearlyRulesAndKeepsMinutes) {
  // Rules in Windows' yearly form: month, weekday, occurrence (5 = last), local time.
  auto rule = [](WORD month, WORD weekday, WORD occurrence, WORD hour) {
    SYSTEMTIME r{};
    r.wMonth = month;
    r.wDayOfWeek = weekday;
    r.wDay = occurrence;
    r.wHour = hour;
    return r;
  };
  // wDayOfWeek stays 0 in these times, so the weekday has to come from the date itself.
  auto at = [](int y, int m, int d, int h, int min) {
    SYSTEMTIME t{};
    t.wYear = WORD(y), t.wMonth = WORD(m), t.wDay = WORD(d), t.wHour = WORD(h), t.wMinute = WORD(min);
    return t;
  };
  TIME_ZONE_INFORMATION berlin{};
  // Bias is in minutes with UTC = local + Bias, so -60 is printed as +0100; in daylight time
  // DaylightBias is added, giving -120 or +0200.
  berlin.Bias = -60;
  berlin.DaylightBias = -60;
  berlin.DaylightDate = rule(3, 0, 5, 2);   // last Sunday of March, 02:00
  berlin.StandardDate = rule(10, 0, 5, 3);  // last Sunday of October, 03:00
  TIME_ZONE_INFORMATION adelaide{};
  // -570 plus -60 in summer is -630, printed as +1030. In the southern hemisphere daylight time
  // starts in October and ends in April, so January is summer.
  adelaide.Bias = -570;
  adelaide.DaylightBias = -60;
  adelaide.DaylightDate = rule(10, 0, 1, 2);  // first Sunday of October
  adelaide.StandardDate = rule(4, 0, 1, 3);   // first Sunday of April
  TIME_ZONE_INFORMATION kathmandu{};
  kathmandu.Bias = -345;
  TIME_ZONE_INFORMATION stJohns{};
  // 210 minutes west gives -0330; in summer 210 - 60 = 150 gives -0230, so the minutes must be
  // kept.
  stJohns.Bias = 210;
  stJohns.DaylightBias = -60;
  stJohns.DaylightDate = rule(3, 0, 2, 2);
  stJohns.StandardDate = rule(11, 0, 1, 2);
  struct Case {
    const char* what;
    const TIME_ZONE_INFORMATION* tz;
    // The id is the answer for the real present and may disagree with the season of `local`. For
    // example, Berlin winter is given 2, the daylight id, yet must give +0100, so the bias follows
    // the rules at `local`.
    DWORD id;  // the answer of GetTimeZoneInformation at the real present
    SYSTEMTIME local;
    const char* zone;
  } cases[] = {
      {"Berlin winter", &berlin, 2, at(2026, 1, 15, 12, 0), "+0100"},
      {"Berlin summer", &berlin, 1, at(2026, 7, 15, 12, 0), "+0200"},
      {"Berlin before the spring change", &berlin, 1, at(2026, 3, 29, 1, 59), "+0100"},
      {"Berlin after the spring change", &berlin, 1, at(2026, 3, 29, 3, 0), "+0200"},
      {"Berlin after the autumn change", &berlin, 2, at(2026, 10, 25, 3, 0), "+0100"},
      {"Adelaide summer (January)", &adelaide, 1, at(2026, 1, 15, 12, 0), "+1030"},
      {"Adelaide winter (July)", &adelaide, 2, at(2026, 7, 15, 12, 0), "+0930"},
      {"Kathmandu, no daylight time", &kathmandu, TIME_ZONE_ID_UNKNOWN, at(2026, 7, 15, 12, 0), "+0545"},
      {"St. John's summer", &stJohns, 1, at(2026, 7, 15, 12, 0), "-0230"},
      {"St. John's winter", &stJohns, 1, at(2026, 12, 15, 12, 0), "-0330"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::FormatMailZone(qel::ZoneBiasAt(*c.tz, c.id, c.local)), c.zone) << c.what;

  SYSTEMTIME t{};
  t.wYear = 2005;
  t.wMonth = 12;
  t.wDay = 30;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 7;
  // 2005-12-30 is a Friday and 2026-02-01 a Sunday, though wDayOfWeek was never set.
  EXPECT_EQ(qel::FormatMailDate(t, "+0100"), "Fri, 30 Dec 2005 09:05:07 +0100");
  t.wYear = 2026, t.wMonth = 2, t.wDay = 1, t.wHour = 23;
  EXPECT_EQ(qel::FormatMailDate(t, "-0500"), "Sun, 01 Feb 2026 23:05:07 -0500");
}

// The whole road: TZ names the zone, the runtime's clock the local time, the message its Date
// line; Python's zone database and date parser judge the instant it names.
TEST(MailDate, DateHeaderNamesTheRightInstantInEveryZone) {
  ClockGuard clock;
  TzGuard tzGuard;
  // The zones include whole-hour, half-hour and 45-minute offsets, zones with and without daylight
  // time, and both hemispheres.
  const char* zones[] = {"UTC",
                         "Europe/Berlin",
                         "America/New_York",
                         "Asia/Tokyo",
                         "America/Phoenix",
                         "Africa/Lagos",
                         "Asia/Kolkata",
                         "Australia/Adelaide",
                         "Asia/Kathmandu",
                         "Pacific/Chatham",
                         "America/St_Johns",
                         "Australia/Lord_Howe"};
  struct Moment {
    int month, day, seconds;
  } moments[] = {
      {1, 15, 12 * 3600},
      {7, 15, 12 * 3600},
      {3, 29, 3 * 3600 + 30 * 60},
      {10, 25, 3 * 3600 + 30 * 60},
      {4, 5, 3 * 3600 + 30 * 60},
      {10, 4, 3 * 3600 + 30 * 60},
      {12, 31, 23 * 3600 + 59 * 60 + 59},
  };
  std::string lines;
  int count = 0;
  for (const char* zone : zones) {
    SetEnvironmentVariableA("TZ", zone);
    for (const Moment& m : moments) {
      // MakeDate gives the day and the second argument the seconds since midnight; the runtime
      // reads local time in the zone named by TZ.
      host::SetClock(host::MakeDate(2026, m.month, m.day), m.seconds);
      auto mail = NewEmail();
      mail->cText = "x";
      mail->EncodeEmail();
      const std::string& raw = mail->cRaw;
      ASSERT_EQ(raw.rfind("Date: ", 0), 0u);
      // "2026-MM-DD HH:MM:SS" is 19 characters, so 32 bytes are enough.
      char local[32];
      std::snprintf(local, sizeof local, "2026-%02d-%02d %02d:%02d:%02d", m.month, m.day, m.seconds / 3600,
                    m.seconds / 60 % 60, m.seconds % 60);
      // Each line holds the zone, the local time set and the Date value; offset 6 skips "Date: "
      // and the value ends at the first CRLF.
      lines += std::string(zone) + "|" + local + "|" + raw.substr(6, raw.find("\r\n") - 6) + "\n";
      ++count;
    }
  }
  const std::string file = NewDir("dates") + "/cases";
  WriteFile(file, lines);
  const std::vector<std::string> report =
      Lines(RunCapture(Python() + " " + Quote(PeerScript("check_date.py")) + " " + Quote(file)));
  // The script must answer every case with exactly one line, and each line must begin "ok|".
  ASSERT_EQ(report.size(), std::size_t(count)) << lines;
  for (const std::string& r : report) EXPECT_EQ(r.rfind("ok|", 0), 0u) << r;
}

TEST(WireForm, LineEndsBecomeCrLfAndLeadingDotsAreDoubled) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\r\ntext", "plain\r\ntext"},
      {".starts", "..starts"},
      {"a\r\n.\r\nMAIL FROM:<x>", "a\r\n..\r\nMAIL FROM:<x>"},
      {"bare\nlf", "bare\r\nlf"},
      {"bare\rcr", "bare\r\ncr"},
      {"a\n.b\r.c", "a\r\n..b\r\n..c"},
      {"cr\r\r\nlf", "cr\r\n\r\nlf"},
      {"end\r", "end\r\n"},
      {"mid.dot. x", "mid.dot. x"},
  };
  for (const auto& c : cases) {
    // Cut the text at every place: the state must carry over between pieces.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      qel::DataTransparency w;
      std::string out;
      w.Encode(std::string_view(c.in).substr(0, cut), out);
      w.Encode(std::string_view(c.in).substr(cut), out);
      w.Finish(out);
      EXPECT_EQ(out, c.out) << "cut at " << cut << " of " << c.in;
    }
  }
}

TEST(WireForm, RepliesAreFramedWholeHoweverTheyArrive) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> replies;
  } cases[] = {
      {{"220 ready\r\n"}, {"220 ready\r\n"}},
      {{"25", "0-first\r\n250-sec", "ond\r\n250 last\r\n"}, {"250-first\r\n250-second\r\n250 last\r\n"}},
      {{"220 hi\r\n250 hello\r\n"}, {"220 hi\r\n", "250 hello\r\n"}},
      {{"(EST)\r\n"}, {"(EST)\r\n"}},
      {{"250-a\n250 b\n"}, {"250-a\n250 b\n"}},
  };
  for (const auto& c : cases) {
    qel::ReplyAssembler r;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) {
      r.Feed(p);
      std::string reply;
      while (r.Take(reply) == qel::ReplyAssembler::kComplete) got.push_back(reply);
    }
    EXPECT_EQ(got, c.replies);
  }
  qel::ReplyAssembler r;
  std::string reply;
  r.Feed("250-partial\r\n");
  // Part of a multi-line reply is not complete yet.
  EXPECT_EQ(r.Take(reply), qel::ReplyAssembler::kIncomplete);
  // A line longer than kMaxReplyLineLength with no line end is reported as too long instead of
  // being buffered without limit.
  r.Feed(std::string(qel::kMaxReplyLineLength + 1, 'A'));
  EXPECT_EQ(r.Take(reply), qel::ReplyAssembler::kTooLong);
}

TEST(Envelope, RecipientsTakenFromTheLists) {
  struct Case {
    std::vector<std::string> lists;
    std::vector<std::string> want;
  } cases[] = {
      {{"b@x.test", "Anne <a@x.test>;b@x.test"}, {"b@x.test", "a@x.test"}},
      {{" b@x.test ;c@x.test"}, {" b@x.test ", "c@x.test"}},
      {{"a@x.test;;b@x.test;"}, {"a@x.test", "b@x.test"}},
      {{"a@x.test; "}, {"a@x.test"}},
      {{"Name <  >;c@x.test"}, {"Name <  >", "c@x.test"}},
      {{"a@x.test", "", "   ", "a@x.test"}, {"a@x.test"}},
      {{"A@x.test;a@x.test"}, {"A@x.test", "a@x.test"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : c.lists) qel::CollectRecipients(l, got);
    EXPECT_EQ(got, c.want) << c.lists[0];
  }
}

TEST(Envelope, BccLineIsCutWithItsContinuationsAndNothingElse) {
  auto m = NewEmail();
  m->cDestList = "to@x.test";
  m->cBCCList = "b1@x.test;b2@x.test";
  m->cText = "Bcc: in the body stays";
  m->EncodeEmail();
  std::string_view before, after;
  // `before` and `after` are views into m->cRaw, so they must be taken again after any later
  // EncodeEmail.
  qel::CutBccHeader(m->cRaw, before, after);
  const std::string sent = std::string(before) + std::string(after);
  EXPECT_EQ(sent.find("b1@x.test"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("b2@x.test"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nTo: to@x.test\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nReply-To: \r\n"), std::string::npos);
  // Only the Bcc header line goes; the same text in the body remains.
  EXPECT_NE(sent.find("Bcc: in the body stays"), std::string::npos);
  // The sent text is shorter by exactly the folded Bcc line with its continuation.
  EXPECT_EQ(sent.size(), m->cRaw.size() - std::string("Bcc: b1@x.test,\r\n          b2@x.test\r\n").size());

  m->cBCCList = "";
  m->EncodeEmail();
  qel::CutBccHeader(m->cRaw, before, after);
  // Without a Bcc line the two views together are the whole message.
  EXPECT_EQ(std::string(before) + std::string(after), m->cRaw);
}

TEST(Envelope, MailHostMayNameThePort) {
  struct Case {
    std::string text, host;
    int port;
  } cases[] = {
      {"mail.example.test", "mail.example.test", 25},
      {"mail.example.test:2525", "mail.example.test", 2525},
      {"127.0.0.1:587", "127.0.0.1", 587},
      {"host:", "host:", 25},
      {"host:notaport", "host:notaport", 25},
      {"host:70000", "host:70000", 25},
      {"::1", "::1", 25},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 25;
    qel::SplitHostPort(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

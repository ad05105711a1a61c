// The qelSMTP object and its log: properties with their substitutes and log lines, the
// refusal of line breaks, attachments, the upload directory, the empty message, the day's
// log file, Conv2Array / Conv2Str, LogFile's name rules, and several processes sharing a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <winbase.h>
#include <winreg.h>

#include "component/log_file.h"
#include "component/mail_object.h"
#include "component/working_directory.h"
#include "support.h"

using namespace qeltest;
namespace fs = std::filesystem;

namespace {

// The file name follows host::Today(), so it moves with the test clock that SetClock sets.
std::string TodaysLog() { return ReadFile(qel::DailyLogName(host::Today())); }

// Reaches the native object behind a host value, for fields no property exposes.
qel::qelSMTP& Native(const host::Usual& mail) { return *host::ObjectAs<qel::qelSMTP>(mail); }

// Restores the real clock on scope exit, including when a fatal assertion leaves the test early.
struct ClockGuard {
  ~ClockGuard() { host::ResetClock(); }
};

}  // namespace

// The address properties substitute " " and log "empty string substituted", while the others log
// "Blank substituted". An empty toAddress is accepted, but an empty FromName is refused. The log
// uses its own spelling of each name whatever case was used, and TextBody, Body and HTMLBody all
// log as "Body". Only TextBody accepts line breaks.
TEST(MailObject, RefusedValuesGetTheBlankAndTheirLogLine) {
  struct Case {
    const char* property;
    host::Usual value;
    std::string stored;
    std::string logLine;  // "" when the value is accepted
  } cases[] = {
      {"toAddress", host::Usual(42), " ", "T Error assigning toAddress - empty string substituted"},
      {"toAddress", host::Usual(""), "", ""},
      {"toAddress", host::Usual("a@x.test;b@x.test"), "a@x.test;b@x.test", ""},
      {"ccaddress", host::Usual(), " ", "T Error assigning CCAddress - empty string substituted"},
      {"bccaddress", host::Usual(true), " ", "T Error assigning BCCAddress - empty string substituted"},
      {"FromAddress", host::Usual(" \t"), " ", "T Error assigning FromAddress - Blank substituted"},
      {"FromName", host::Usual(""), " ", "T Error assigning FromName - Blank substituted"},
      {"subject", host::Usual("   "), " ", "T Error assigning subject - Blank substituted"},
      {"subject", host::Usual(3.5), " ", "T Error assigning subject - Blank substituted"},
      {"TextBody", host::Usual("\r\n"), " ", "T Error assigning Body - Blank substituted"},
      {"Body", host::Usual(7), " ", "T Error assigning Body - Blank substituted"},
      {"HTMLBody", host::Usual(""), " ", "T Error assigning Body - Blank substituted"},
      {"mailHost", host::Usual(" "), " ", "T Error assigning MailHost - Blank substituted"},
      {"mailHost", host::Usual("smtp.example.test:2525"), "smtp.example.test:2525", ""},
      // Line breaks would add a header line or an SMTP command: refused like any bad value.
      {"toAddress", host::Usual("a@x.test\r\nRCPT TO:<b@x.test>"), " ",
       "T Error assigning toAddress - empty string substituted"},
      {"bccaddress", host::Usual("a@x.test\n"), " ", "T Error assigning BCCAddress - empty string substituted"},
      {"FromAddress", host::Usual("a@x.test>\r\nRCPT TO:<c@x.test"), " ",
       "T Error assigning FromAddress - Blank substituted"},
      {"FromName", host::Usual("Ann\rBcc: x@y.test"), " ", "T Error assigning FromName - Blank substituted"},
      {"subject", host::Usual("Hi\r\nBcc: x@y.test"), " ", "T Error assigning subject - Blank substituted"},
      {"TextBody", host::Usual("body\r\nwith lines"), "body\r\nwith lines", ""},
  };
  for (const auto& c : cases) {
    // A new object per case, with logging on and prefix "T", so each case's log lines can be told
    // apart.
    host::Usual mail = NewMailObject();
    host::Send(mail, "debugme", "T");
    const std::string before = TodaysLog();
    host::IVarPut(mail, c.property, c.value);
    EXPECT_EQ(std::string(host::IVarGet(mail, c.property).GetString()), c.stored) << c.property;
    // Relies on the day's log only growing: the text past the earlier size is exactly what this
    // assignment wrote.
    const std::string added = TodaysLog().substr(before.size());
    EXPECT_EQ(added, c.logLine.empty() ? "" : c.logLine + "\r\n") << c.property;
  }
}

// The connection and content settings: accepted values, and defaults with a log line for the rest.
TEST(MailObject, ConnectionSettingsTakeTheirValuesOrTheirDefaults) {
  // mailPort accepts only whole numbers in range, so 70000, -1, 2.5 and the text "465" all give 0.
  // Security and Charset are trimmed and lowercased. Password accepts a value yet always reads
  // back "", and its text must never reach the log. VerifyCertificate set to false is accepted and
  // still logged.
  struct Case {
    const char* property;
    host::Usual value;
    host::Usual stored;   // what a read gives afterwards
    std::string logLine;  // "" when the value is accepted
  } cases[] = {
      {"mailPort", host::Usual(587), host::Usual(587), ""},
      {"mailPort", host::Usual(0), host::Usual(0), ""},
      {"mailPort", host::Usual(70000), host::Usual(0), "S Error assigning mailPort - 0 substituted"},
      {"mailPort", host::Usual(-1), host::Usual(0), "S Error assigning mailPort - 0 substituted"},
      {"mailPort", host::Usual(2.5), host::Usual(0), "S Error assigning mailPort - 0 substituted"},
      {"mailPort", host::Usual("465"), host::Usual(0), "S Error assigning mailPort - 0 substituted"},
      {"Security", host::Usual("STARTTLS"), host::Usual("starttls"), ""},
      {"Security", host::Usual(" tls "), host::Usual("tls"), ""},
      {"Security", host::Usual("ssl"), host::Usual("none"), "S Error assigning Security - none substituted"},
      {"Security", host::Usual(1), host::Usual("none"), "S Error assigning Security - none substituted"},
      {"UserName", host::Usual("ann@example.test"), host::Usual("ann@example.test"), ""},
      {"UserName", host::Usual("ann\r\nQUIT"), host::Usual(""),
       "S Error assigning UserName - empty string substituted"},
      {"Password", host::Usual("s3cret"), host::Usual(""), ""},
      {"Password", host::Usual(std::string("a\0b", 3)), host::Usual(""),
       "S Error assigning Password - empty string substituted"},
      {"Charset", host::Usual("UTF-8"), host::Usual("utf-8"), ""},
      {"Charset", host::Usual("koi8-r"), host::Usual("iso-8859-1"),
       "S Error assigning Charset - iso-8859-1 substituted"},
      {"VerifyCertificate", host::Usual(true), host::Usual(true), ""},
      {"VerifyCertificate", host::Usual("no"), host::Usual(true),
       "S Error assigning VerifyCertificate - true substituted"},
      {"VerifyCertificate", host::Usual(false), host::Usual(false), "S Certificate verification switched off"},
  };
  for (const auto& c : cases) {
    host::Usual mail = NewMailObject();
    host::Send(mail, "debugme", "S");
    const std::string before = TodaysLog();
    host::IVarPut(mail, c.property, c.value);
    const host::Usual got = host::IVarGet(mail, c.property);
    EXPECT_EQ(host::AsString(got), host::AsString(c.stored)) << c.property << " " << host::AsString(c.value);
    const std::string added = TodaysLog().substr(before.size());
    EXPECT_EQ(added, c.logLine.empty() ? "" : c.logLine + "\r\n") << c.property << " " << host::AsString(c.value);
    // Checked for every case, so no property ever writes the password's text into the log.
    EXPECT_EQ(added.find("s3cret"), std::string::npos);
  }
  // Switching verification off is on record even with logging off.
  host::Usual quiet = NewMailObject();
  const std::string before = TodaysLog();
  host::IVarPut(quiet, "VerifyCertificate", false);
  // The switch-off line must start right after the first line's CRLF, as the second line added; a
  // log that gained only this line would fail, because the match would be at 0.
  EXPECT_EQ(TodaysLog().substr(before.size()).find(" Certificate verification switched off\r\n"),
            TodaysLog().substr(before.size()).find("\r\n") + 2)
      << TodaysLog().substr(before.size());
}

TEST(MailObject, RefusalsAreNotLoggedWithLoggingOffAndFromAddressIsAlsoReplyTo) {
  host::Usual mail = NewMailObject();
  const std::string before = TodaysLog();
  host::IVarPut(mail, "subject", "   ");
  EXPECT_EQ(TodaysLog(), before);
  // FromAddress also sets the message's ReplyTo, and a refused value leaves the " " substitute in
  // both.
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  EXPECT_EQ(Native(mail).oEmail->ReplyTo, "ann@example.test");
  host::IVarPut(mail, "FromAddress", 5);
  EXPECT_EQ(Native(mail).oEmail->ReplyTo, " ");

  // A non-logical value is refused: the assignment returns false and the read shows logging still
  // off.
  EXPECT_FALSE(host::IVarPut(mail, "logSMTP", "yes").GetLogic());
  EXPECT_FALSE(host::IVarGet(mail, "logSMTP").GetLogic());
  EXPECT_TRUE(host::IVarPut(mail, "logSMTP", true).GetLogic());
  // Logging switched on before any log was opened: the day's log takes the line.
  host::IVarPut(mail, "subject", "");
  EXPECT_NE(TodaysLog().find(" Error assigning subject - Blank substituted\r\n"), std::string::npos);
}

TEST(MailObject, AttachmentsPropertyAndMethods) {
  const std::string dir = NewDir("attach");
  WriteFile(dir + "/a.txt", "aaa");
  WriteFile(dir + "/b.txt", "bbb");
  struct Case {
    host::Usual value;
    std::size_t attached;
  } cases[] = {
      {host::Usual(dir + "/a.txt;" + dir + "/b.txt"), 2},
      {host::Usual(dir + "/a.txt; " + dir + "/b.txt"), 1},  // the blank stays in the name
      {host::Usual(dir + "/a.txt;"), 1},
      {host::Usual(""), 0},
      {host::Usual(12), 0},
      {host::Usual(dir + "/missing.txt"), 0},
  };
  for (const auto& c : cases) {
    host::Usual mail = NewMailObject();
    host::IVarPut(mail, "attachments", c.value);
    EXPECT_EQ(Native(mail).oEmail->aAttachments.size(), c.attached) << host::AsString(c.value);
  }
  host::Usual mail = NewMailObject();
  host::Send(mail, "AddAttachment", dir + "/a.txt");
  // AddWebAttachment adds to the same list as AddAttachment, and a missing file is skipped without
  // an error.
  host::Send(mail, "AddWebAttachment", dir + "/b.txt");
  host::Send(mail, "AddAttachment", dir + "/none.txt");
  EXPECT_EQ(Native(mail).oEmail->aAttachments.size(), 2u);

  // A path that is not text is an error for the caller, and nothing is attached.
  bool raised = false;
  // ProtectErrors runs the first callable and calls the second with the error if one is raised.
  host::ProtectErrors([&] { host::Send(mail, "AddAttachment", 17); }, [&](const host::Usual&) { raised = true; });
  EXPECT_TRUE(raised);
  EXPECT_EQ(Native(mail).oEmail->aAttachments.size(), 2u);
}

TEST(MailObject, HttpUpLoadDirStaysInsideTheWorkingDirectory) {
  ClockGuard guard;
  const std::string work = qel::WorkingDirectory();
  host::Usual mail = NewMailObject();
  // The name is trimmed and a trailing slash added; asking again for an existing directory gives
  // the same answer.
  EXPECT_EQ(std::string(host::Send(mail, "HttpUpLoadDir", "  uploads ").GetString()), work + "uploads/");
  EXPECT_TRUE(fs::is_directory(work + "uploads"));
  EXPECT_EQ(std::string(host::Send(mail, "HttpUpLoadDir", "uploads").GetString()), work + "uploads/");

  // 9·3600 + 5·60 + 7 seconds is 09:05:07, so a call without a name uses "090507".
  host::SetClock(host::MakeDate(2026, 12, 12), 9 * 3600 + 5 * 60 + 7);
  EXPECT_EQ(std::string(host::Send(mail, "HttpUpLoadDir").GetString()), work + "090507/");
  EXPECT_TRUE(fs::is_directory(work + "090507"));

  // "..", any slash or backslash, and any name containing ".." (as "x..y") are refused with "",
  // and nothing is created.
  for (const char* bad : {"..", "../escape", "a/b", "a\\b", "x..y"}) {
    EXPECT_EQ(std::string(host::Send(mail, "HttpUpLoadDir", bad).GetString()), "") << bad;
  }
  // parent_path of the working directory (which ends in '/') is the directory itself, and the
  // second parent_path gives the directory above it, where "../escape" would have landed.
  EXPECT_FALSE(fs::exists(fs::path(work).parent_path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(work + "a"));
}

TEST(MailObject, DebugmeOpensTheDaysLogWithItsDate) {
  ClockGuard guard;
  host::SetClock(host::MakeDate(2005, 12, 30), 12 * 3600);
  host::Usual mail = NewMailObject();
  host::Send(mail, "debugme");
  // Without a prefix argument the prefix is "Unknown".
  EXPECT_EQ(Native(mail).cLogPrefix, "Unknown");
  EXPECT_TRUE(Native(mail).lLog);
  // The file name uses the date as yyyymmdd, the opening line as mm/dd/yyyy.
  EXPECT_EQ(qel::DailyLogName(host::Today()), qel::WorkingDirectory() + "qelSMTP20051230.log");
  EXPECT_EQ(TodaysLog(), "Log File Opened: 12/30/2005\r\n");

  bool raised = false;
  // A non-text prefix raises an error and leaves the earlier prefix in place.
  host::ProtectErrors([&] { host::Send(mail, "debugme", 3); }, [&](const host::Usual&) { raised = true; });
  EXPECT_TRUE(raised);
  EXPECT_EQ(Native(mail).cLogPrefix, "Unknown");
}

TEST(MailObject, EmptyMessageIsNotSentAndAlwaysLogged) {
  ClockGuard guard;
  const std::string dir = NewDir("empty");
  WriteFile(dir + "/a.txt", "aaa");
  // The HTML body and attachment are set but no text body, and sendmail returns -99. The
  // unreachable host is never tried, because no "Message submitted" is logged.
  host::SetClock(host::MakeDate(2026, 1, 2), 8 * 3600);
  struct Case {
    bool logging;
    host::Usual msg;
    std::string line;
  } cases[] = {
      {false, host::Usual(), " Generated an Empty Message: None Passed\r\n"},
      {true, host::Usual("caller.asp"), "E Generated an Empty Message: caller.asp\r\n"},
  };
  for (const auto& c : cases) {
    host::Usual mail = NewMailObject();
    if (c.logging) host::Send(mail, "debugme", "E");
    host::IVarPut(mail, "HTMLBody", "<p>only html</p>");
    host::IVarPut(mail, "attachments", dir + "/a.txt");
    host::IVarPut(mail, "toAddress", "bob@example.test");
    host::IVarPut(mail, "mailHost", "127.0.0.1:1");
    const std::string before = TodaysLog();
    EXPECT_EQ(host::Send(mail, "sendmail", c.msg).GetLong(), -99);
    const std::string added = TodaysLog().substr(before.size());
    EXPECT_NE(added.find(c.line), std::string::npos) << added;
    EXPECT_EQ(added.find("Message submitted"), std::string::npos);
    // A log object is kept only when debugme was called, although the empty-message line is
    // written either way.
    EXPECT_EQ(Native(mail).oLog.get() != nullptr, c.logging);
  }
}

// Caller text with line breaks must not write lines of its own into the day's log.
TEST(MailObject, CallerTextWithLineBreaksStaysOneLogLine) {
  // Each CR or LF becomes one blank, so "\r\n" gives two: a prefix of "\r" becomes " ", then the
  // separating blank, and the message "\r\n\r\n" becomes four blanks.
  struct Case {
    std::string prefix, msg;
    std::vector<std::string> lines;  // what the log gains after debugme's own line
  } cases[] = {
      {"P\r\nFORGED Message submitted", "m", {"P  FORGED Message submitted Generated an Empty Message: m"}},
      {"P", "caller\nFORGED Message submitted", {"P Generated an Empty Message: caller FORGED Message submitted"}},
      {"\r", "\r\n\r\n", {"  Generated an Empty Message:     "}},
      {"A\nB", "x\ry", {"A B Generated an Empty Message: x y"}},
  };
  for (const auto& c : cases) {
    host::Usual mail = NewMailObject();
    const std::size_t before = Lines(TodaysLog()).size();
    host::Send(mail, "debugme", c.prefix);
    EXPECT_EQ(host::Send(mail, "sendmail", c.msg).GetLong(), -99);
    std::vector<std::string> added = Lines(TodaysLog());
    ASSERT_GE(added.size(), before + 1);
    // Lines already in the day's log are dropped, then the opening line debugme wrote, leaving
    // what sendmail added.
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(added.front().rfind("Log File Opened: ", 0), 0u) << added.front();
    added.erase(added.begin());
    EXPECT_EQ(added, c.lines) << c.prefix;
  }
  // The rule is the log's: one DebugMsg, one line; a block keeps one line per entry.
  const std::string dir = NewDir("oneline");
  // Third argument true appends to an existing file; LogFileNames shows that false starts afresh
  // with a backup.
  auto log = host::New<qel::LogFile>(std::optional<std::string>(dir + "/x.log"), false, true);
  EXPECT_TRUE(log->DebugMsg("a\rb\nc\r\nd"));
  EXPECT_TRUE(log->WriteBlock({"e\r\nf", "g"}));
  // "a\rb\nc\r\nd" becomes "a b c  d"; each block entry gets the same replacement and its own
  // line.
  EXPECT_EQ(ReadFile(dir + "/x.log"), "a b c  d\r\ne  f\r\ng\r\n");
}

TEST(MailObject, FailedSubmissionIsLoggedAndTheNextDayGetsItsOwnFile) {
  ClockGuard guard;
  // One minute before midnight, so the next-day step below changes only the date.
  host::SetClock(host::MakeDate(2026, 3, 4), 23 * 3600 + 59 * 60);
  host::Usual mail = NewMailObject();
  host::IVarPut(mail, "toAddress", "bob@example.test");
  host::IVarPut(mail, "FromAddress", "ann@example.test");
  host::IVarPut(mail, "subject", "Nobody listens");
  host::IVarPut(mail, "mailHost", "127.0.0.1:1");
  // With logging off only the day's first line is written.
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  EXPECT_EQ(TodaysLog(), "Log File Opened: 03/04/2026\r\n");

  host::Send(mail, "debugme", "F");
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  // With prefix "F" the recipient, sender and subject come first, each padded to the same width
  // before ':', then the failure line.
  EXPECT_NE(TodaysLog().find("F TO Address   :bob@example.test\r\nF From Address :ann@example.test\r\n"
                             "F Subject      :Nobody listens\r\nF Error submitting Message\r\n"),
            std::string::npos)
      << TodaysLog();

  // Ten seconds into the next day: sendmail must switch to a new file that begins with its own
  // opening line, and record the new date.
  host::SetClock(host::MakeDate(2026, 3, 5), 10);
  EXPECT_EQ(host::Send(mail, "sendmail").GetLong(), 0);
  EXPECT_EQ(TodaysLog().rfind("Log File Opened: 03/05/2026\r\n", 0), 0u) << TodaysLog();
  EXPECT_EQ(Native(mail).dLogDate, host::MakeDate(2026, 3, 5));
}

TEST(Conversions, Conv2ArrayAndConv2Str) {
  struct SplitCase {
    host::Usual text, delimiter;
    std::vector<std::string> pieces;
  } splits[] = {
      {host::Usual("a,b,c"), host::Usual(), {"a", "b", "c"}},
      {host::Usual("x.txt;y.txt;"), host::Usual(";"), {"x.txt", "y.txt", ""}},
      {host::Usual(""), host::Usual(";"), {""}},
      {host::Usual(" a ; b"), host::Usual(";"), {" a ", " b"}},
      {host::Usual("a::b"), host::Usual("::"), {"a", "b"}},
  };
  for (const auto& c : splits) {
    const host::Array a = host::CallFunction("Conv2Array", c.text, c.delimiter).GetArray();
    std::vector<std::string> got;
    for (const host::Usual& u : a) got.emplace_back(u.GetString());
    EXPECT_EQ(got, c.pieces) << host::AsString(c.text);
  }
  // Text passes through unchanged, an array is joined with ',', and an empty array gives "".
  EXPECT_EQ(std::string(host::CallFunction("Conv2Str", "as is").GetString()), "as is");
  EXPECT_EQ(std::string(host::CallFunction("Conv2Str", host::Array::Of({"a", "b"})).GetString()), "a,b");
  EXPECT_EQ(std::string(host::CallFunction("Conv2Str", host::Array::New(0)).GetString()), "");
}

TEST(LogFileNames, DerivedFromTheNameGiven) {
  const std::string work = qel::WorkingDirectory();
  const std::string dir = NewDir("names");
  struct Case {
    std::optional<std::string> name;
    std::string file;
  } cases[] = {
      {std::string("x"), work + "x.log"},
      {std::string("x.txt"), work + "x.log"},
      {dir + "/run.log", dir + "/run.log"},
      {dir + "/plain", dir + "/plain.log"},
      {std::nullopt, qel::ProgramFilePath() + ".log"},
  };
  for (const auto& c : cases) {
    auto log = host::New<qel::LogFile>(c.name, false, true);
    EXPECT_EQ(log->FName, c.file);
    EXPECT_TRUE(log->Log2File);
    EXPECT_EQ(log->ServerPath, work);
  }
  auto log = host::New<qel::LogFile>(std::optional<std::string>(dir + "/run.log"), false, true);
  // The directory is given without a trailing slash.
  EXPECT_EQ(log->LogPath(), dir);
  EXPECT_TRUE(log->DebugMsg("first"));
  EXPECT_TRUE(log->DebugMsg("second line, unchanged \t "));
  // Messages are written as given with CRLF added; trailing blanks and a tab survive.
  EXPECT_EQ(ReadFile(dir + "/run.log"), "first\r\nsecond line, unchanged \t \r\n");

  // Starting afresh keeps the old file as a backup.
  auto fresh = host::New<qel::LogFile>(std::optional<std::string>(dir + "/run.log"), false, false);
  // Third argument false: the old file's content moves to the same name with ".bak", and the log
  // starts empty.
  EXPECT_EQ(fresh->BackupName, dir + "/run.bak");
  EXPECT_EQ(ReadFile(dir + "/run.bak"), "first\r\nsecond line, unchanged \t \r\n");
  EXPECT_EQ(ReadFile(dir + "/run.log"), "");

  // A log whose directory cannot be made goes to the debugger output.
  auto lost = host::New<qel::LogFile>(std::optional<std::string>(dir + "/no/such/dir/x.log"), false, true);
  // The directory is not created; the log reports false for Log2File, yet DebugMsg still succeeds.
  EXPECT_FALSE(lost->Log2File);
  EXPECT_TRUE(lost->DebugMsg("to the diagnostic channel"));
}

TEST(LogFileNames, WebServerLogDirectoryFromTheRegistry) {
  const std::string root = NewDir("sysroot");
  SetEnvironmentVariableA("SystemRoot", root.c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, qel::kWebServerLogKey, &key), ERROR_SUCCESS);
  const char value[] = "%SystemRoot%\\System32\\LogFiles";
  // sizeof includes the terminating zero, which REG_SZ data carries.
  ASSERT_EQ(RegSetValueExA(key, qel::kWebServerLogValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
            ERROR_SUCCESS);
  fs::create_directories(root + "/System32/LogFiles");
  // Second argument true takes the directory from the registry value, with %SystemRoot% expanded
  // from the environment. The file name comes from the stem of the given path ("mail" from
  // "C:\\app\\mail.dll"), with ".log" added.
  auto log = host::New<qel::LogFile>(std::optional<std::string>("C:\\app\\mail.dll"), true, true);
  EXPECT_EQ(log->FName, root + "/System32/LogFiles/mail.log");
  EXPECT_TRUE(log->Log2File);

  const char plain[] = "/srv/weblogs";
  ASSERT_EQ(RegSetValueExA(key, qel::kWebServerLogValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(plain), sizeof plain),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A value without variables is returned as stored.
  EXPECT_EQ(qel::LogFile::WebServerLogDirectory(), "/srv/weblogs");
  // Clears the variable; the registry value stays as set.
  SetEnvironmentVariableA("SystemRoot", nullptr);
}

TEST(LogFileNames, DumpErrorWritesTheErrorsFieldsAsOneBlock) {
  const std::string dir = NewDir("dump");
  auto log = host::New<qel::LogFile>(std::optional<std::string>(dir + "/err.log"), false, true);
  auto err = host::NewError(host::EG_ARG, "Bad argument given");
  err->Arg = "17";
  err->ArgType = static_cast<int32_t>(host::Tag::Long);
  err->ArgTypeReq = static_cast<int32_t>(host::Tag::String);
  // DumpError returns the log object it was sent to.
  const host::Usual result = host::Send(host::Usual(log.get()), "DumpError", host::Usual(err.get()));
  EXPECT_EQ(result.GetObject(), log.get());
  const std::vector<std::string> lines = Lines(ReadFile(dir + "/err.log"));
  // The error is written as a 30-line block: a banner, the version text, a line holding one blank,
  // then one line per field, each padded to the same width before ':', and a closing rule.
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "***********************ERROR********************************");
  EXPECT_EQ(lines[1], std::string(host::VersionText()));
  EXPECT_EQ(lines[3], " ");
  EXPECT_EQ(lines[4], "Error Object created:");
  EXPECT_EQ(lines[6], "SubSystem       :HOST");
  EXPECT_EQ(lines[8], "GenCode         :Argument error");
  EXPECT_EQ(lines[10], "ArgType         :" + std::string(host::TypeName(int32_t(host::Tag::Long))));
  EXPECT_EQ(lines[19], "Description     :Bad argument given");
  EXPECT_EQ(lines[24], "Arg             :17");
  EXPECT_EQ(lines[29], "--------------------");
}

// Four writer processes run in the background on one file, and the subshell waits for all of them.
TEST(SharedLog, FourProcessesWritingAThousandLinesEachNeverInterleave) {
  const std::string file = NewDir("shared") + "/shared.log";
  std::string cmd = "(";
  for (const char* tag : {"A", "B", "C", "D"})
    cmd += std::string(QELSMTP_LOG_WRITER) + " " + Quote(file) + " " + tag + " 1000 & ";
  cmd += "wait)";
  int rc = 0;
  RunCapture(cmd, &rc);
  EXPECT_EQ(rc, 0);
  const std::vector<std::string> lines = Lines(ReadFile(file));
  EXPECT_EQ(lines.size(), 4000u);
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    const std::size_t sp = l.find(' ');
    const std::size_t sp2 = l.find(' ', sp + 1);
    ASSERT_TRUE(sp != std::string::npos && sp2 != std::string::npos) << l;
    const std::string tag = l.substr(0, sp);
    ASSERT_TRUE(tag == "A" || tag == "B" || tag == "C" || tag == "D") << l;
    // The filler is 120 copies of one letter chosen by the tag: 'A' is 65, 65 % 26 is 13, so 'a' +
    // 13 gives 'n'. A full, unbroken filler shows no other write landed inside the line.
    EXPECT_EQ(l.substr(sp2 + 1), std::string(120, static_cast<char>('a' + (tag[0] % 26)))) << l;
    seen.insert(l.substr(0, sp2));
  }
  // The tag plus the field between the two blanks must differ on every line; with 4000 lines in
  // all, no line was lost or written twice.
  EXPECT_EQ(seen.size(), 4000u);
}

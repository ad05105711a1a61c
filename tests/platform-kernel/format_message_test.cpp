// FormatMessageA: the system message table (every code of winerror.h and every Windows Sockets
// error has Windows' text), message sources, inserts and escapes, buffers and failure codes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "windows.h"
#include "winsock.h"

namespace {

// Formats a system-table message into a 1024-byte buffer. Inserts are left as text by default, so
// a message such as "%1 could not be found." comes back verbatim. On failure it returns "<failed
// N>" with the last error, so a mismatch shows the code in the test output.
std::string System(DWORD id, DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS) {
  char buf[1024];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, id, 0, buf, sizeof buf, nullptr);
  return n ? std::string(buf, n) : "<failed " + std::to_string(GetLastError()) + ">";
}

// Every expected text ends with "\r\n": system messages include their closing line break.
TEST(FormatMessage, SystemTextsHaveWindowsWording) {
  struct Case {
    DWORD id;
    const char* text;
  } cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
      {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied.\r\n"},  // via its Win32 code
      {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
      {static_cast<DWORD>(E_OUTOFMEMORY), "Not enough memory resources are available to complete this operation.\r\n"},
      {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), "Member not found.\r\n"},
      {static_cast<DWORD>(DISP_E_TYPEMISMATCH), "Type mismatch.\r\n"},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
      {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called.\r\n"},
      {static_cast<DWORD>(STG_E_FILENOTFOUND), "%1 could not be found.\r\n"},
      {static_cast<DWORD>(WSAETIMEDOUT),
       "A connection attempt failed because the connected party did not properly respond after a period of time, "
       "or established connection failed because connected host has failed to respond.\r\n"},
      {static_cast<DWORD>(WSAECONNREFUSED),
       "No connection could be made because the target machine actively refused it.\r\n"},
      {static_cast<DWORD>(WSAHOST_NOT_FOUND), "No such host is known.\r\n"},
  };
  // The id is printed in hex, which keeps HRESULT values readable in failure messages.
  for (const Case& c : cases) EXPECT_EQ(System(c.id), c.text) << std::hex << c.id;
}

// Every status code the headers define has a text (a code added without one fails here).
TEST(FormatMessage, EveryHeaderCodeHasAText) {
  // Matches a whole line "#define NAME value". The value is decimal or 0x-hex, with an optional
  // trailing L, and may be wrapped as ((HRESULT)value). Lines with any other value form do not
  // match and are skipped.
  std::regex define(R"(^#define\s+([A-Z][A-Z0-9_]*)\s+(?:\(\(HRESULT\))?(0x[0-9A-Fa-f]+|\d+)L?\)?\s*$)");
  int checked = 0;
  // KP_WINERROR_H and KP_WINSOCK_H are header paths supplied by the build. Each file must open.
  for (const char* header : {KP_WINERROR_H, KP_WINSOCK_H}) {
    std::ifstream in(header);
    ASSERT_TRUE(in) << header;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, define)) continue;
      std::string name = m[1];
      // Status codes are picked by name: the prefixes ERROR_, WSA and E_, the infixes _E_ and _S_,
      // and a few listed names.
      bool status = name.rfind("ERROR_", 0) == 0 || name.rfind("WSA", 0) == 0 ||
                    name.find("_E_") != std::string::npos || name.find("_S_") != std::string::npos ||
                    name.rfind("E_", 0) == 0 || name == "WAIT_TIMEOUT" || name == "S_OK" || name == "S_FALSE" ||
                    name == "NO_ERROR";
      // These three names carry the WSA prefix but are not status codes, so they are skipped.
      if (!status || name == "WSABASEERR" || name == "WSADESCRIPTION_LEN" || name == "WSASYS_STATUS_LEN") continue;
      // Base 0 lets stoul read both forms; for example, "0x10" gives 16 and "32" gives 32. The
      // regex group already excludes the trailing L.
      DWORD id = static_cast<DWORD>(std::stoul(m[2], nullptr, 0));
      std::string text = System(id);
      // Only a non-empty text ending in "\r\n" is required. A "<failed N>" result has no such
      // ending and fails.
      EXPECT_TRUE(text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) << name << ": " << text;
      ++checked;
    }
  }
  // Ensures the header scan actually checked codes, so a regex that matched nothing cannot pass.
  EXPECT_GT(checked, 200);
}

TEST(FormatMessage, UnknownCodesFailAsOnWindows) {
  // Each of these codes has no text and must fail with ERROR_MR_MID_NOT_FOUND.
  for (DWORD id : {99999u, 0x8004DEADu, 0x20000001u}) {
    char buf[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, id, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << id;
  }
}

// Formats from a string, taking the inserts from an array of DWORD_PTR values.
// FORMAT_MESSAGE_ARGUMENT_ARRAY has the array passed through the va_list pointer parameter.
std::string FromString(const char* text, std::initializer_list<DWORD_PTR> args, DWORD flags = 0) {
  std::vector<DWORD_PTR> array(args);
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags, text, 0, 0, buf,
                           sizeof buf, reinterpret_cast<va_list*>(array.data()));
  return n ? std::string(buf, n) : "<failed " + std::to_string(GetLastError()) + ">";
}

// Strings travel through the argument array as pointer-sized integers.
DWORD_PTR S(const char* s) { return reinterpret_cast<DWORD_PTR>(s); }

TEST(FormatMessage, InsertsAndEscapes) {
  // A star width or precision uses up array slots. "%1!*.*s!" takes width 4, precision 2 and
  // "Bill", giving "  Bi". The next free slot is therefore %4, "Bob". "%5!*s!" then takes width 6
  // from slot 5 and "Bill" from slot 6, giving "  Bill".
  struct Case {
    const char* text;
    std::initializer_list<DWORD_PTR> args;
    const char* expected;
  } cases[] = {
      {"%1 and %2", {S("a"), S("b")}, "a and b"},
      {"%2 before %1", {S("a"), S("b")}, "b before a"},
      {"%1!d! items, %2!04x!", {42, 255}, "42 items, 00ff"},
      {"%1!d! %2!u!", {static_cast<DWORD_PTR>(-3), 0xFFFFFFFFu}, "-3 4294967295"},
      {"[%1!-5d!]", {7}, "[7    ]"},
      {"%1!*.*s!|%4|%5!*s!", {4, 2, S("Bill"), S("Bob"), 6, S("Bill")}, "  Bi|Bob|  Bill"},
      {"%1!c!%2!X!", {'Z', 0xbeef}, "ZBEEF"},
      {"100%% sure%. %!%b", {}, "100% sure. ! "},
      {"line%nnext", {}, "line\r\nnext"},
      {"stop%0ignored", {}, "stop"},
      {"tab%there", {}, "tab\there"},
      {"%12 of twelve", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, S("last")}, "last of twelve"},
      {"plain text\r\nsecond line\r\n", {}, "plain text\r\nsecond line\r\n"},
      {"Hello %1!", {S("you")}, "Hello you!"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromString(c.text, c.args), c.expected) << c.text;
}

// Passes its own va_list without FORMAT_MESSAGE_ARGUMENT_ARRAY. Insert numbers still pick
// arguments by position, whatever their order in the text, so "%2 %1!d! %3" with 5, "second",
// "third" gives "second 5 third".
std::string WithVaList(const char* text, ...) {
  va_list args;
  va_start(args, text);
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, text, 0, 0, buf, sizeof buf, &args);
  va_end(args);
  return std::string(buf, n);
}

TEST(FormatMessage, InsertsFromAVaList) {
  EXPECT_EQ(WithVaList("%2 %1!d! %3", 5, "second", "third"), "second 5 third");
  EXPECT_EQ(WithVaList("%1 has %2!d! messages", "Inbox", 12), "Inbox has 12 messages");
}

TEST(FormatMessage, IgnoreInsertsAndMissingArguments) {
  // Under IGNORE_INSERTS, "%1" stays literal, but "%n" is still turned into "\r\n".
  EXPECT_EQ(FromString("%1 could not be found.%n", {}, FORMAT_MESSAGE_IGNORE_INSERTS), "%1 could not be found.\r\n");
  EXPECT_EQ(FromString("keep %1!d! as is", {}, FORMAT_MESSAGE_IGNORE_INSERTS), "keep %1!d! as is");
  char buf[64];
  SetLastError(0);
  // A text with an insert but no arguments fails with ERROR_INVALID_PARAMETER. So does a null
  // source string.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "needs %1", 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, nullptr, 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// With ALLOCATE_BUFFER, the buffer argument receives a pointer to a new block, hence the cast of
// &text. The block holds the text plus its NUL, and LocalFree returns null on success.
TEST(FormatMessage, BuffersAllocatedAndTooSmall) {
  LPSTR text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(E_FAIL), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_EQ(n, strlen("Unspecified error\r\n"));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Unspecified error\r\n");
  EXPECT_GE(LocalSize(text), n + 1);
  EXPECT_EQ(LocalFree(text), nullptr);

  // "Unspecified error\r\n" needs 20 bytes with its NUL. An 8-byte buffer makes the call fail with
  // ERROR_INSUFFICIENT_BUFFER instead of truncating.
  char small[8];
  SetLastError(0);
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL), 0, small, sizeof small, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(FormatMessage, LineWidthControl) {
  // FORMAT_MESSAGE_MAX_WIDTH_MASK turns the message's closing line break into a single space.
  EXPECT_EQ(System(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK), "Access is denied. ");
  // A width of 9 wraps at word boundaries. "one two" is 7 characters; adding " three" would exceed
  // 9, so a line break goes in. "three four" is 10 characters, so "four" moves to its own line.
  EXPECT_EQ(FromString("one two three four", {}, 9), "one two\r\nthree\r\nfour");
  // Under MAX_WIDTH_MASK, "%n" still gives a hard line break, while a literal "\r\n" becomes a
  // space.
  EXPECT_EQ(FromString("keep%nhard\r\nsoft", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK), "keep\r\nhard soft");
}

// Language 0 and MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) find the text. Another language id
// fails with ERROR_RESOURCE_LANG_NOT_FOUND.
TEST(FormatMessage, LanguagesOtherThanEnglishAreNotFound) {
  EXPECT_EQ(System(static_cast<DWORD>(E_FAIL)), "Unspecified error\r\n");
  char buf[64];
  EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL),
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr),
            0u);
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL), 0x0407, buf, sizeof buf, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
}

// KERNEL_TEST_MODULE is a module path supplied by the build. Per these expectations, its message
// table has the first two ids and lacks the third.
TEST(FormatMessage, ModuleMessageTables) {
  HMODULE lib = LoadLibraryA(KERNEL_TEST_MODULE);
  ASSERT_NE(lib, nullptr);
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("postmaster")};
  char buf[128];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, lib, 0x20000001u, 0, buf,
                           sizeof buf, reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::string(buf, n), "Mailbox postmaster is full.\r\n");
  n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, lib, 0x20000002u, 0, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "Line one\r\nLine two\r\n");
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, lib, 0x20000003u, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // With the system as a second source, a code the module lacks comes from the system.
  n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, lib, static_cast<DWORD>(E_FAIL), 0, buf,
                     sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "Unspecified error\r\n");
  FreeLibrary(lib);
  // The program has no table of its own.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 1, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

}  // namespace

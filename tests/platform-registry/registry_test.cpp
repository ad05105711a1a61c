// Tests of the registry functions against what Windows documents for them: the size protocol
// of RegQueryValueExA, REG_SZ with its terminator, RegDeleteKeyA refusing keys with sub-keys,
// case-insensitive names, enumeration, handles, and bad input. Every test process works on a
// fresh registry file of its own (see test_main.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_support.h"
#include "windows.h"

namespace {

// Every fixture test works below this key of HKEY_CURRENT_USER. Several checks count what sits
// under it, such as the five sub-keys expected by the enumeration test, so nothing left there by
// an earlier test may survive into the next one.
constexpr const char* kBase = "Software\\KordalRegistryTest";

// Each test gets base_, a handle opened with full access on kBase. The helpers resolve their paths
// relative to that handle.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because the key is usually absent, in which case the call answers
    // ERROR_FILE_NOT_FOUND.
    RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
    // ASSERT stops the test here if the base key cannot be made, so no later step runs on a null
    // base_.
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kBase, &base_), ERROR_SUCCESS);
  }
  // The handle is closed before the tree goes. The tree is then removed so that the next test
  // starts under an empty kBase.
  void TearDown() override {
    RegCloseKey(base_);
    RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
  }
  // Opens the key, or creates it with any missing intermediate keys. EXPECT rather than ASSERT
  // reports the failing path and lets the test go on with a null handle. The caller owns the
  // returned handle and must close it.
  HKEY create(const char* sub) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyA(base_, sub, &k), ERROR_SUCCESS) << sub;
    return k;
  }
  // Returns the status rather than asserting, so that tests can expect failure codes. The default
  // access is KEY_ALL_ACCESS.
  LSTATUS open(const char* sub, HKEY* out, REGSAM sam = KEY_ALL_ACCESS) {
    return RegOpenKeyExA(base_, sub, 0, sam, out);
  }
  // Any failure to open counts as absent, not only ERROR_FILE_NOT_FOUND. A successful open is
  // closed at once.
  bool exists(const char* sub) {
    HKEY k = nullptr;
    if (open(sub, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  HKEY base_ = nullptr;
};

LSTATUS setSz(HKEY k, const char* name, const char* text) {
  // The size is strlen + 1, so the terminator is stored as well: "abc" is stored as 4 bytes. Every
  // expected REG_SZ string in these tests therefore ends in an explicit zero byte.
  return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
}

LSTATUS setDword(HKEY k, const char* name, DWORD v) {
  // Stores the 4 bytes of v in host order. For example, 7 reads back as the bytes 07 00 00 00,
  // which is the layout the enumeration test expects.
  return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Follows the two-call size protocol. The first call passes no buffer and learns the size. The
// second call fills a buffer of that size. The result holds exactly the stored bytes, including
// any terminator. The optional type pointer is passed to both calls.
std::string queryBytes(HKEY k, const char* name, DWORD* type = nullptr) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, name, nullptr, type, nullptr, &size), ERROR_SUCCESS) << name;
  // The filler 0xee makes any byte the call did not write stand out, so a missing terminator
  // cannot hide behind a zero.
  std::string out(size, '\xee');
  EXPECT_EQ(RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(out.data()), &size), ERROR_SUCCESS);
  // Trims the result to the count that the second call reports.
  out.resize(size);
  return out;
}

TEST_F(Registry, CreateReportsDispositionAndMakesIntermediateKeys) {
  HKEY k = nullptr;
  DWORD disp = 0;
  // A single call creates all three levels, so the reported disposition is REG_CREATED_NEW_KEY.
  ASSERT_EQ(RegCreateKeyExA(base_, "A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
  RegCloseKey(k);
  // The same path in other case finds the key made just before, so this call only opens it.
  ASSERT_EQ(RegCreateKeyExA(base_, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  RegCloseKey(k);
  EXPECT_TRUE(exists("A"));
  EXPECT_TRUE(exists("A\\B"));
  EXPECT_TRUE(exists("A\\B\\"));  // one trailing separator is accepted
  // Creating A\B\C made no sibling, so X is not found.
  EXPECT_EQ(open("A\\X", &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesCompareWithoutCaseButKeepTheirCase) {
  HKEY k = create("Mixed\\CaseKey");
  ASSERT_EQ(setSz(k, "Content Type", "text/plain"), ERROR_SUCCESS);
  // Both calls write one slot, because value names compare without case.
  ASSERT_EQ(setSz(k, "CONTENT TYPE", "text/html"), ERROR_SUCCESS);  // the same value
  RegCloseKey(k);

  for (const char* spelling : {"mixed\\casekey", "MIXED\\CASEKEY", "MiXeD\\cAsEkEy"}) {
    HKEY h = nullptr;
    ASSERT_EQ(open(spelling, &h), ERROR_SUCCESS) << spelling;
    // The length 10 is the 9 characters of "text/html" plus the stored zero. The value is asked
    // for under a lower-case name.
    EXPECT_EQ(queryBytes(h, "content type"), std::string("text/html", 10)) << spelling;
    // The start value 99 makes sure a call that fails to write the count cannot pass the check.
    DWORD values = 99;
    EXPECT_EQ(RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // One value shows that the two set calls did not make two entries.
    EXPECT_EQ(values, 1u);
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(RegEnumValueA(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Content Type");  // first spelling wins
    RegCloseKey(h);
  }
  char name[64];
  // Enumeration returns the sub-key under the case it was created with, whatever spelling later
  // calls used.
  ASSERT_EQ(RegEnumKeyA(base_, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Mixed");
  HKEY again = nullptr;
  DWORD disp = 0;
  // An upper-case spelling of an existing key is opened, not duplicated, even with only KEY_READ.
  ASSERT_EQ(RegCreateKeyExA(base_, "MIXED", 0, nullptr, 0, KEY_READ, nullptr, &again, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);
}

TEST_F(Registry, RegSzKeepsItsTerminatingZero) {
  HKEY k = create("Sz");
  ASSERT_EQ(setSz(k, "text", "abc"), ERROR_SUCCESS);
  ASSERT_EQ(setSz(k, "empty", ""), ERROR_SUCCESS);
  DWORD type = 0;
  // "abc" comes back as 4 bytes with its zero, and the type comes back as REG_SZ.
  EXPECT_EQ(queryBytes(k, "text", &type), std::string("abc\0", 4));
  EXPECT_EQ(type, DWORD(REG_SZ));
  // An empty string is stored as one zero byte, not as nothing.
  EXPECT_EQ(queryBytes(k, "empty"), std::string("\0", 1));

  // Stored without a terminator (the caller's choice): the size stays 3, and a buffer with
  // room still reads as a C string.
  ASSERT_EQ(RegSetValueExA(k, "bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("xyz"), 3), ERROR_SUCCESS);
  char buf[8];
  // The buffer is filled with 'q' so that buf[3] is not zero by chance. For STREQ "xyz" to pass,
  // the call must write a zero after the 3 stored bytes while still reporting a size of 3.
  std::memset(buf, 'q', sizeof buf);
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(buf, "xyz");
  RegCloseKey(k);
}

TEST_F(Registry, QueryFollowsTheSizeProtocol) {
  HKEY k = create("Size");
  ASSERT_EQ(setSz(k, "v", "hello"), ERROR_SUCCESS);  // 6 bytes with the terminator
  // passData and passSize choose whether a buffer and a size pointer are passed, or nulls. sizeIn
  // is the size given in. sizeOut is the size expected back. filled tells whether the buffer must
  // hold the value afterwards.
  struct Case {
    const char* what;
    bool passData;
    bool passSize;
    DWORD sizeIn;
    LSTATUS expect;
    DWORD sizeOut;
    bool filled;
  } cases[] = {
      {"no buffer asks for the size", false, true, 0, ERROR_SUCCESS, 6, false},
      {"no buffer, size ignored", false, true, 1000, ERROR_SUCCESS, 6, false},
      {"exact buffer", true, true, 6, ERROR_SUCCESS, 6, true},
      {"large buffer", true, true, 32, ERROR_SUCCESS, 6, true},
      {"one byte short", true, true, 5, ERROR_MORE_DATA, 6, false},
      {"zero-size buffer", true, true, 0, ERROR_MORE_DATA, 6, false},
      {"buffer without size", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
      {"type only", false, false, 0, ERROR_SUCCESS, 0, false},
  };
  // For example, in the "one byte short" case, 5 is less than the 6 bytes stored. The call answers
  // ERROR_MORE_DATA, sets size to 6 and writes nothing into buf.
  for (const Case& c : cases) {
    char buf[32];
    // The '#' fill lets the check below see whether a refused call touched the buffer.
    std::memset(buf, '#', sizeof buf);
    // size is reset from the table for each case, because each call overwrites it.
    DWORD size = c.sizeIn, type = 0;
    LSTATUS st = RegQueryValueExA(k, "v", nullptr, &type, c.passData ? reinterpret_cast<BYTE*>(buf) : nullptr,
                                  c.passSize ? &size : nullptr);
    EXPECT_EQ(st, c.expect) << c.what;
    // The size is checked only when a size pointer was passed. In the "buffer without size" and
    // "type only" cases there is nothing to read back.
    if (c.passSize) {
      EXPECT_EQ(size, c.sizeOut) << c.what;
    }
    // The type is reported on every success, including "type only", where neither a buffer nor a
    // size is passed.
    if (st == ERROR_SUCCESS) {
      EXPECT_EQ(type, DWORD(REG_SZ)) << c.what;
    }
    if (c.filled) {
      EXPECT_EQ(std::string(buf, 6), std::string("hello\0", 6)) << c.what;
    } else if (c.passData) {
      EXPECT_EQ(buf[0], '#') << c.what << ": a short buffer is left alone";
    }
  }
  DWORD size = 0;
  // A missing value is not found even when only its size is asked for.
  EXPECT_EQ(RegQueryValueExA(k, "absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, ValueTypesRoundTripByteForByte) {
  HKEY k = create("Types");
  const DWORD dw = 0x12345678;
  // Both numbers are built from distinct bytes, and the cases copy them straight from memory. The
  // round trip is therefore compared byte for byte on any host order.
  const uint64_t qw = 0x1122334455667788ull;
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dw), 4)},
      {"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qw), 8)},
      {"binary with zeros", REG_BINARY, std::string("\0\1\0\xff\0", 5)},
      {"empty binary", REG_BINARY, std::string()},
      {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"expand", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9)},
      {"odd-sized dword", REG_DWORD, std::string("\1\2", 2)},  // stored as given, as Windows does
      {"", REG_SZ, std::string("default\0", 8)},
  };
  // All values are written before any is read, so a write that overwrote another value in the same
  // key would show up in the reads.
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()), DWORD(c.data.size())),
              ERROR_SUCCESS)
        << c.name;
  for (const Case& c : cases) {
    DWORD type = 0;
    EXPECT_EQ(queryBytes(k, c.name, &type), c.data) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // The default value answers to the null name as well as "".
  EXPECT_EQ(queryBytes(k, nullptr), std::string("default\0", 8));
  RegCloseKey(k);
}

TEST_F(Registry, DeleteKeyRefusesKeysWithSubKeys) {
  HKEY k = create("Parent\\Child");
  ASSERT_EQ(setSz(k, "v", "x"), ERROR_SUCCESS);
  RegCloseKey(k);
  k = create("Parent");
  ASSERT_EQ(setSz(k, "pv", "y"), ERROR_SUCCESS);
  RegCloseKey(k);

  // Parent still holds Child, so the delete is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(RegDeleteKeyA(base_, "Parent"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists("Parent\\Child"));
  HKEY p = nullptr;
  ASSERT_EQ(open("Parent", &p), ERROR_SUCCESS);
  // Parent's own value is still there after the refusal.
  EXPECT_EQ(queryBytes(p, "pv"), std::string("y\0", 2)) << "a refused delete changes nothing";
  RegCloseKey(p);

  // Deleting through a different spelling of the same path works once the key has no sub-keys.
  EXPECT_EQ(RegDeleteKeyA(base_, "PARENT\\child"), ERROR_SUCCESS);
  // The key is already gone, so a second delete finds nothing.
  EXPECT_EQ(RegDeleteKeyA(base_, "Parent\\Child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(base_, "Parent"), ERROR_SUCCESS);
  EXPECT_FALSE(exists("Parent"));
  EXPECT_EQ(RegDeleteKeyA(base_, "Never\\There"), ERROR_FILE_NOT_FOUND);
  // A null sub-key name is refused here. RegDeleteTreeA, by contrast, accepts null and empties the
  // key.
  EXPECT_EQ(RegDeleteKeyA(base_, nullptr), ERROR_INVALID_PARAMETER);
  // A delete with an empty name on a predefined root is refused, and the root stays.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);

  // Re-created, the key starts empty: the values of the deleted key went with it.
  k = create("Parent");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "pv", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, HandleToADeletedKeyAnswersKeyDeleted) {
  HKEY k = create("Doomed");
  ASSERT_EQ(setSz(k, "v", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(base_, "Doomed"), ERROR_SUCCESS);
  // The new key must not pick up the old handle k, nor the value "v" that was stored through it.
  HKEY reborn = create("Doomed");  // a new key under the same name is a different key

  HKEY sub = nullptr;
  char name[16];
  // cch is set once and shared by both enumeration calls. They fail before using it.
  DWORD size = 0, cch = sizeof name;
  // Every operation through a handle to a deleted key answers ERROR_KEY_DELETED, rather than
  // acting on the new key that has the same path.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(setSz(k, "v", "y"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueA(k, "v"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyA(k, "Sub", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExA(k, "Sub", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_KEY_DELETED);
  // A handle to a deleted key can still be closed, which releases it.
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

  // The write of "y" through k went nowhere: the new key has no value "v".
  EXPECT_EQ(RegQueryValueExA(reborn, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(reborn);
}

TEST_F(Registry, BadHandlesAreRefusedEverywhere) {
  HKEY closed = create("Closed");
  // The closed handle is kept so that each call below sees a handle value that was once valid.
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  struct Case {
    const char* what;
    HKEY h;
  } cases[] = {
      {"null", nullptr},
      {"made up", reinterpret_cast<HKEY>(uintptr_t(0x1234))},
      {"closed", closed},
      {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {"unknown predefined", reinterpret_cast<HKEY>(uintptr_t(0x80000010))},
      {"unknown predefined, sign-extended", reinterpret_cast<HKEY>(uintptr_t(int64_t(int32_t(0x80000007))))},
  };
  for (const Case& c : cases) {
    // The start value 0x5a5a lets the check below prove that none of the four open and create
    // calls wrote a result.
    HKEY out = reinterpret_cast<HKEY>(uintptr_t(0x5a5a));
    char buf[16];
    // cch and size are shared by several calls. lsize is the LONG that RegQueryValueA takes.
    DWORD cch = sizeof buf, size = sizeof buf;
    LONG lsize = sizeof buf;
    // The literal "x" is 2 bytes with its terminator, matching the size passed to RegSetValueExA.
    const BYTE data[] = "x";
    EXPECT_EQ(RegOpenKeyExA(c.h, "X", 0, KEY_READ, &out), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegOpenKeyA(c.h, "", &out), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegCreateKeyA(c.h, "X", &out), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegCreateKeyExA(c.h, "X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr), ERROR_INVALID_HANDLE)
        << c.what;
    EXPECT_EQ(out, reinterpret_cast<HKEY>(uintptr_t(0x5a5a))) << c.what << ": result untouched";
    EXPECT_EQ(RegSetValueExA(c.h, "v", 0, REG_SZ, data, 2), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegQueryValueExA(c.h, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegSetValueA(c.h, "", REG_SZ, "x", 1), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegQueryValueA(c.h, "", buf, &lsize), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegDeleteValueA(c.h, "v"), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegDeleteKeyA(c.h, "X"), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegEnumKeyExA(c.h, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegEnumKeyA(c.h, 0, buf, sizeof buf), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegEnumValueA(c.h, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(RegQueryInfoKeyA(c.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_INVALID_HANDLE)
        << c.what;
    EXPECT_EQ(RegFlushKey(c.h), ERROR_INVALID_HANDLE) << c.what;
    // RegCloseKey refuses these handles too. For the closed case this means a second close is
    // reported and not ignored.
    EXPECT_EQ(RegCloseKey(c.h), ERROR_INVALID_HANDLE) << c.what;
  }
}

TEST_F(Registry, PredefinedKeysInBothSpellings) {
  HKEY k = nullptr;
  // This key lives outside kBase, so TearDown does not remove it. The test deletes it itself at
  // the end.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ".kordaltest", &k), ERROR_SUCCESS);
  ASSERT_EQ(setSz(k, "Content Type", "text/x-kordal"), ERROR_SUCCESS);
  RegCloseKey(k);
  // The value 0x80000000 is widened with zeros rather than with its sign. Opening through it finds
  // the key made through HKEY_CLASSES_ROOT, so both widths name the same root.
  HKEY zeroExtended = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
  ASSERT_EQ(RegOpenKeyExA(zeroExtended, ".KORDALTEST", 0, KEY_READ, &k), ERROR_SUCCESS);
  // The length 14 is the 13 characters of "text/x-kordal" plus the zero.
  EXPECT_EQ(queryBytes(k, "Content Type"), std::string("text/x-kordal\0", 14));
  RegCloseKey(k);
  // Roots are separate trees.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ".kordaltest", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

  // No sub-key on a predefined key hands back the same handle; closing a root does nothing.
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    HKEY same = nullptr;
    // A null sub-key on a root returns the root handle itself, not a new handle.
    EXPECT_EQ(RegOpenKeyExA(root, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, root);
    EXPECT_EQ(RegOpenKeyA(root, "", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, root);
    // Closing a root succeeds and leaves it usable: HKEY_CLASSES_ROOT is used again after this
    // loop.
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".kordaltest"), ERROR_SUCCESS);
}

TEST_F(Registry, NameLengthLimits) {
  // A key-name component may have at most 255 characters. Three such components with two
  // separators, 767 characters in all, are accepted. A 256-character component is refused.
  const std::string n255(255, 'k'), n256(256, 'k');
  struct Case {
    std::string path;
    LSTATUS expect;
  } cases[] = {
      {n255, ERROR_SUCCESS},
      {n255 + "\\" + n255 + "\\" + n255, ERROR_SUCCESS},
      {n256, ERROR_INVALID_PARAMETER},
      {"Fresh\\" + n256, ERROR_INVALID_PARAMETER},
      {"Fresh\\" + n256 + "\\x", ERROR_INVALID_PARAMETER},
      {"\\Leading", ERROR_BAD_PATHNAME},
      {"Empty\\\\Component", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    HKEY k = nullptr;
    // Create and open are expected to give the same code. For the accepted paths, create has just
    // made the key, so the open finds it. For the refused paths, the parameter check answers
    // before any look-up.
    EXPECT_EQ(RegCreateKeyExA(base_, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), c.expect)
        << c.path.size();
    // A refused create may leave k null, so only a real handle is closed.
    if (k) RegCloseKey(k);
    EXPECT_EQ(open(c.path.c_str(), &k), c.expect) << c.path.size();
    if (c.expect == ERROR_SUCCESS) RegCloseKey(k);
  }
  // Fresh is checked because the long component after it was refused before anything was made.
  EXPECT_FALSE(exists("Fresh")) << "a refused path creates nothing";
  EXPECT_FALSE(exists("Empty"));

  HKEY k = create("Values");
  // Value names may have up to 16383 characters. One more is refused.
  const std::string v16383(16383, 'v'), v16384(16384, 'v');
  EXPECT_EQ(setSz(k, v16383.c_str(), "ok"), ERROR_SUCCESS);
  EXPECT_EQ(setSz(k, v16384.c_str(), "no"), ERROR_INVALID_PARAMETER);
  DWORD maxName = 0;
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The longest value name is reported in characters, without the terminator.
  EXPECT_EQ(maxName, 16383u);
  RegCloseKey(k);
}

TEST_F(Registry, EnumerationIsOrderedAndHonoursBufferSizes) {
  for (const char* name : {"beta", "Alpha", "gamma_long_name", "_under"}) RegCloseKey(create(name));
  // Ordered by upper-cased name: "ALPHA" < "BETA" < "GAMMA_LONG_NAME" < "_UNDER".
  std::vector<std::string> seen;
  char buf[64];
  // Enumeration goes by index until ERROR_NO_MORE_ITEMS. Any other failure stops the test.
  for (DWORD i = 0;; ++i) {
    // cch is reset on every pass, because each call replaces it with the length of the name.
    DWORD cch = sizeof buf;
    FILETIME ft{};
    LSTATUS st = RegEnumKeyExA(base_, i, buf, &cch, nullptr, nullptr, nullptr, &ft);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    // On success cch holds the name's length without the terminator.
    EXPECT_EQ(cch, std::strlen(buf));
    // Only the high word is checked for being non-zero, to show that the last write time was
    // filled in.
    EXPECT_NE(ft.dwHighDateTime, 0u) << "last write time is set";
    seen.push_back(buf);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "beta", "gamma_long_name", "_under"}));

  DWORD cch = 15;  // "gamma_long_name" is 15 characters: no room for the terminator
  // With room for exactly 15 characters, the terminator does not fit.
  EXPECT_EQ(RegEnumKeyExA(base_, 2, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 16;
  // One more byte is enough. The length reported back excludes the zero.
  EXPECT_EQ(RegEnumKeyExA(base_, 2, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 15u);
  // "Alpha" needs 6 bytes: 5 is refused and 6 succeeds.
  EXPECT_EQ(RegEnumKeyA(base_, 0, buf, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyA(base_, 0, buf, 6), ERROR_SUCCESS);
  // Index 4 is one past the four keys made above, since Vals does not exist yet.
  EXPECT_EQ(RegEnumKeyA(base_, 4, buf, sizeof buf), ERROR_NO_MORE_ITEMS);
  // A null name buffer is refused even though a size is given.
  EXPECT_EQ(RegEnumKeyExA(base_, 0, nullptr, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);

  HKEY k = create("Vals");
  // The stored order differs from the expected order below. Enumeration sorts the empty default
  // name first, then "B" before "COUNT".
  ASSERT_EQ(setSz(k, "", "dflt"), ERROR_SUCCESS);
  ASSERT_EQ(setDword(k, "Count", 7), ERROR_SUCCESS);
  ASSERT_EQ(setSz(k, "b", "longer text"), ERROR_SUCCESS);
  struct Expect {
    const char* name;
    DWORD type;
    std::string data;
  } expected[] = {{"", REG_SZ, std::string("dflt\0", 5)},
                  {"b", REG_SZ, std::string("longer text\0", 12)},
                  {"Count", REG_DWORD, std::string("\7\0\0\0", 4)}};
  for (DWORD i = 0; i < 3; ++i) {
    char name[16], data[32];
    // All three sizes are reset on every pass, because each call overwrites them.
    DWORD nameLen = sizeof name, type = 0, size = sizeof data;
    ASSERT_EQ(RegEnumValueA(k, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, expected[i].name);
    // The returned name length excludes the terminator. For the default value it is 0.
    EXPECT_EQ(nameLen, std::strlen(expected[i].name));
    EXPECT_EQ(type, expected[i].type);
    EXPECT_EQ(std::string(data, size), expected[i].data);
  }
  char name[16], data[4];
  DWORD nameLen = sizeof name, size = sizeof data;
  // The 4-byte buffer is too small for the 12 bytes of "longer text". The call answers
  // ERROR_MORE_DATA and reports the size it needs.
  EXPECT_EQ(RegEnumValueA(k, 1, name, &nameLen, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  // A name buffer of 1 has no room for "Count", so ERROR_MORE_DATA comes back even though no data
  // is asked for.
  nameLen = 1;
  size = 0;
  EXPECT_EQ(RegEnumValueA(k, 2, name, &nameLen, nullptr, nullptr, nullptr, &size), ERROR_MORE_DATA);
  nameLen = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 3, name, &nameLen, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // subKeys starts at 9 and cls at 5, so a call that skipped writing either one would fail the
  // checks.
  DWORD subKeys = 9, maxSub = 0, values = 0, maxName = 0, maxData = 0, cls = 5;
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, &cls, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 3u);
  // The value is 5, the length of "Count", the longest value name.
  EXPECT_EQ(maxName, 5u);
  // The value is 12, the size of "longer text" with its zero, the largest data.
  EXPECT_EQ(maxData, 12u);
  EXPECT_EQ(cls, 0u);
  EXPECT_EQ(RegQueryInfoKeyA(base_, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The five sub-keys are the four enumerated above plus Vals.
  EXPECT_EQ(subKeys, 5u);
  // The value is 15, the length of "gamma_long_name".
  EXPECT_EQ(maxSub, 15u);
  RegCloseKey(k);
}

TEST_F(Registry, AccessRightsOfTheHandleAreEnforced) {
  HKEY k = create("Rights");
  ASSERT_EQ(setSz(k, "v", "x"), ERROR_SUCCESS);
  RegCloseKey(k);
  HKEY r = nullptr, w = nullptr;
  ASSERT_EQ(open("Rights", &r, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(open("Rights", &w, KEY_WRITE), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(r, "v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(setSz(r, "v", "changed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(r, "v"), ERROR_ACCESS_DENIED);
  // A write-only handle cannot even ask for a value's size.
  EXPECT_EQ(RegQueryValueExA(w, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(setSz(w, "v", "changed"), ERROR_SUCCESS);
  // The read handle sees what the write handle stored, so values are not held per handle.
  EXPECT_EQ(queryBytes(r, "v"), std::string("changed\0", 8));
  RegCloseKey(r);
  RegCloseKey(w);
}

TEST_F(Registry, OlderDefaultValueCalls) {
  // The length given is 0, yet the whole string is stored: the read-back below expects 7 bytes.
  // The call also creates both keys of the path.
  ASSERT_EQ(RegSetValueA(base_, "Old\\Style", REG_SZ, "legacy", 0), ERROR_SUCCESS);  // creates the key
  char buf[32];
  LONG size = sizeof buf;
  ASSERT_EQ(RegQueryValueA(base_, "old\\style", buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "legacy");
  // The size includes the terminator.
  EXPECT_EQ(size, 7);
  size = 3;
  // A buffer of 3 is refused, and size is set to the 7 that are needed.
  EXPECT_EQ(RegQueryValueA(base_, "Old\\Style", buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 7);
  // With no buffer, the call reports only the size.
  EXPECT_EQ(RegQueryValueA(base_, "Old\\Style", nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7);
  // The same value seen through the newer call.
  HKEY k = nullptr;
  ASSERT_EQ(open("Old\\Style", &k), ERROR_SUCCESS);
  EXPECT_EQ(queryBytes(k, ""), std::string("legacy\0", 7));
  // A key without a default value reads as "".
  size = sizeof buf;
  // Old was created only as an intermediate key and has no default value. It reads as an empty
  // string of size 1.
  ASSERT_EQ(RegQueryValueA(base_, "Old", buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(size, 1);
  EXPECT_EQ(RegQueryValueA(base_, "Missing", buf, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(setDword(k, nullptr, 5), ERROR_SUCCESS);
  size = sizeof buf;
  // Once the default value is a DWORD, the string-only older call refuses it with
  // ERROR_INVALID_DATA.
  EXPECT_EQ(RegQueryValueA(k, nullptr, buf, &size), ERROR_INVALID_DATA);
  // The older setter accepts only REG_SZ.
  EXPECT_EQ(RegSetValueA(base_, "Old", REG_DWORD, "x", 1), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
}

TEST_F(Registry, NullPointersAreRefusedAndChangeNothing) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(base_, "X", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyA(base_, "X", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyA(base_, "X", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExA(base_, "X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  // A null sub-key is refused by create, unlike open, which accepts null on a root.
  EXPECT_EQ(RegCreateKeyExA(base_, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(exists("X"));
  // Null data with a non-zero size is refused with ERROR_NOACCESS, and nothing is stored, as the
  // next query shows.
  EXPECT_EQ(RegSetValueExA(base_, "v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(base_, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Null data with a size of 0 is accepted and stores an empty value.
  EXPECT_EQ(RegSetValueExA(base_, "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(base_, "empty", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(RegDeleteValueA(base_, "empty"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(base_, "empty"), ERROR_FILE_NOT_FOUND);
  // Null text is refused before the key is made, so X still does not exist.
  EXPECT_EQ(RegSetValueA(base_, "X", REG_SZ, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(exists("X"));
}

TEST_F(Registry, DeleteTreeRemovesEverythingBelow) {
  for (const char* p : {"Tree\\a\\b\\c", "Tree\\a\\d", "Tree\\e"}) {
    HKEY k = create(p);
    // The status is not checked. These values only give the tree something to delete.
    setSz(k, "v", p);
    RegCloseKey(k);
  }
  HKEY tree = create("Tree");
  ASSERT_EQ(setSz(tree, "top", "kept"), ERROR_SUCCESS);
  // Deleting "a" removes a\b\c and a\d with it, and leaves its sibling e in place.
  ASSERT_EQ(RegDeleteTreeA(tree, "a"), ERROR_SUCCESS);
  EXPECT_FALSE(exists("Tree\\a"));
  EXPECT_TRUE(exists("Tree\\e"));
  ASSERT_EQ(RegDeleteTreeA(tree, nullptr), ERROR_SUCCESS);  // empties the key, keeps it
  EXPECT_FALSE(exists("Tree\\e"));
  DWORD size = 0;
  // Emptying the key also removes its own values.
  EXPECT_EQ(RegQueryValueExA(tree, "top", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(exists("Tree"));
  EXPECT_EQ(RegDeleteTreeA(base_, "Tree"), ERROR_SUCCESS);
  // The tree handle is still open but now points at a deleted key.
  EXPECT_EQ(RegQueryValueExA(tree, "top", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The tree is gone, so deleting it again finds nothing.
  EXPECT_EQ(RegDeleteTreeA(base_, "Tree"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(tree);
}

TEST_F(Registry, HandlesWorkAcrossThreads) {
  // Each thread has its own database connection; a handle opened on one works on another,
  // and what one thread commits the next one reads.
  HKEY k = create("Threads");
  // The writer is joined before the reader starts, so the read is ordered after the commit.
  std::thread writer([&] { EXPECT_EQ(setDword(k, "n", 42), ERROR_SUCCESS); });
  writer.join();
  std::string seen;
  std::thread reader([&] { seen = queryBytes(k, "n"); });
  reader.join();
  // The bytes are 42 as a little-endian DWORD.
  EXPECT_EQ(seen, std::string("\x2a\0\0\0", 4));
  ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, PathsRememberedByOneThreadFollowChangesMadeByAnother) {
  // This thread looks the path up (and remembers it); another thread, with its own
  // connection, replaces the key; the next look-up here must find the new key.
  HKEY k = create("Swap\\Leaf");
  ASSERT_EQ(setSz(k, "gen", "first"), ERROR_SUCCESS);
  RegCloseKey(k);
  // The open and close here make this thread look the path up before the other thread changes it.
  ASSERT_EQ(open("Swap\\Leaf", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // k is captured by reference. The failed open inside the thread is reassigned before the next
  // use here.
  std::thread other([&] {
    EXPECT_EQ(RegDeleteKeyA(base_, "Swap\\Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(base_, "Swap"), ERROR_SUCCESS);
    EXPECT_EQ(open("Swap\\Leaf", &k), ERROR_FILE_NOT_FOUND);
    HKEY fresh = create("Swap\\Leaf");
    EXPECT_EQ(setSz(fresh, "gen", "second"), ERROR_SUCCESS);
    RegCloseKey(fresh);
  });
  other.join();
  // A different spelling is used, so the look-up goes through case-insensitive names to the
  // re-created key.
  ASSERT_EQ(open("SWAP\\leaf", &k), ERROR_SUCCESS);
  EXPECT_EQ(queryBytes(k, "gen"), std::string("second\0", 7));
  RegCloseKey(k);
  ASSERT_EQ(RegDeleteTreeA(base_, "Swap"), ERROR_SUCCESS);
  EXPECT_EQ(open("Swap\\Leaf", &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ForkedChildOpensItsOwnConnection) {
  HKEY k = create("Forked");
  ASSERT_EQ(setSz(k, "from", "parent"), ERROR_SUCCESS);  // this thread's connection is open now
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child uses the handle inherited from the parent. It writes and reads back, and the result
  // must match.
  if (pid == 0) {
    bool ok = setSz(k, "from", "child") == ERROR_SUCCESS && queryBytes(k, "from") == std::string("child\0", 6);
    // _exit ends the child without returning into the test runner, so the child does not go on to
    // run the remaining tests. HasFailure also catches EXPECT failures raised inside queryBytes in
    // the child.
    _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must have exited normally with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent reads the child's write, since both work on the same registry file.
  EXPECT_EQ(queryBytes(k, "from"), std::string("child\0", 6));
  // The parent can still write after the child has exited.
  EXPECT_EQ(setSz(k, "from", "parent again"), ERROR_SUCCESS);
  RegCloseKey(k);
}

// This is a plain test, with no fixture and no base key. Each probe runs as a child process on a
// registry file chosen here.
TEST(RegistryFile, UnreadableFileGivesAnErrorCodeNotACrash) {
  namespace fs = std::filesystem;
  fs::path dir = kordal_test::freshTempDir("kordal-reg-bad");
  fs::path bad = dir / "garbage.db";
  {
    // 8192 bytes of 'J' give a file that exists but is not a database the registry can read.
    std::string junk(8192, 'J');
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  // runSelf points KORDAL_REGISTRY at the junk file and passes the expected code ERROR_BADDB. An
  // exit code of 0 is the pass.
  EXPECT_EQ(kordal_test::runSelf("--registry-probe " + std::to_string(ERROR_BADDB), bad.string()), 0);
  // A file that cannot be created (its directory is a regular file).
  EXPECT_EQ(kordal_test::runSelf("--registry-probe " + std::to_string(ERROR_CANTOPEN), (bad / "sub/r.db").string()), 0);
  // A missing directory is created.
  fs::path nested = dir / "made" / "on" / "demand" / "registry.db";
  // Here the probe expects code 0 on a path whose parent directories do not exist yet.
  EXPECT_EQ(kordal_test::runSelf("--registry-probe 0", nested.string()), 0);
  // The registry file itself was created along the path.
  EXPECT_TRUE(fs::exists(nested));
  // The temporary directory and everything the probes made in it are removed.
  fs::remove_all(dir);
}

}  // namespace

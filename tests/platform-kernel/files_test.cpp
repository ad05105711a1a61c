// Files: dispositions, access rights, file pointer, append, copy, folders, attributes, and share
// modes between handles of one process and between two processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "windows.h"

namespace {

// Fixture that gives each test its own fresh directory under /tmp and removes it afterwards. Every
// helper resolves names inside that directory, so no test sees another test's files.
class Files : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place with a unique suffix, so the template must be a writable
  // array. If it fails, the ASSERT ends SetUp and dir_ stays empty.
  void SetUp() override {
    char tmpl[] = "/tmp/kernel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removal goes through the shell, so the whole tree is deleted, including folders the tests
    // made. A non-zero exit status fails the test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Joins with a forward slash. Tests that check backslash handling build their paths from dir_ by
  // hand instead.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // CREATE_ALWAYS makes or truncates the file. The handle is closed before returning, so Write
  // leaves no share mode behind for the test's own opens.
  void Write(const std::string& name, const std::string& content) {
    HANDLE h = CreateFileA(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr));
    CloseHandle(h);
  }
  // Opens with read and write sharing, so it still works beside handles a test holds open, as long
  // as they share read. At most 4096 bytes are read. An unopenable file yields the marker "<cannot
  // open>" instead of failing, so a content expectation reports a missing file as a mismatch.
  std::string Read(const std::string& name) {
    HANDLE h = CreateFileA(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
    std::string out(4096, '\0');
    DWORD n = 0;
    ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    CloseHandle(h);
    // Trims the buffer to the bytes actually read. If ReadFile fails, n stays 0 and the result is
    // empty.
    out.resize(n);
    return out;
  }
  std::string dir_;
};

// Table-driven test. Each case works on its own file name, so a file one case creates or keeps is
// never seen by the next.
TEST_F(Files, DispositionsFollowTheDocumentation) {
  // exists_before seeds the file with "old" before the call. A null content_after means the file
  // must not exist afterwards.
  struct Case {
    const char* what;
    bool exists_before;
    DWORD access, disposition;
    bool opens;
    DWORD last_error;
    const char* content_after;
  } cases[] = {
      {"CREATE_NEW on a new file", false, GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"CREATE_NEW on an existing file", true, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {"CREATE_ALWAYS on an existing file", true, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"CREATE_ALWAYS on a new file", false, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"OPEN_EXISTING on a missing file", false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"OPEN_EXISTING on an existing file", true, GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {"OPEN_ALWAYS on an existing file", true, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS,
       "old"},
      {"OPEN_ALWAYS on a new file", false, GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"TRUNCATE_EXISTING", true, GENERIC_WRITE, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {"TRUNCATE_EXISTING on a missing file", false, GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND,
       nullptr},
      {"TRUNCATE_EXISTING without write access", true, GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER,
       "old"},
      {"unknown disposition", true, GENERIC_READ, 9, false, ERROR_INVALID_PARAMETER, "old"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The i-th case uses "f<i>"; for example, the case at index 2 uses f2.
    std::string name = "f" + std::to_string(i++);
    if (c.exists_before) Write(name, "old");
    // A sentinel that no case expects. The ERROR_SUCCESS cases thus require CreateFileA to clear
    // the last error itself, and the ALREADY_EXISTS cases require that code to be set even though
    // the open succeeded.
    SetLastError(0xDEAD);
    HANDLE h = CreateFileA(Path(name).c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.what;
    EXPECT_EQ(GetLastError(), c.last_error) << c.what;
    // The handle shares nothing, so it must be closed before Read opens the file again.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // For example, CREATE_NEW on an existing file fails and leaves "old", while TRUNCATE_EXISTING
    // opens the file and leaves it empty.
    if (c.content_after) {
      EXPECT_EQ(Read(name), c.content_after) << c.what;
    } else {
      // A failed open must not have created the file, so the attribute query has to report
      // INVALID_FILE_ATTRIBUTES.
      EXPECT_EQ(GetFileAttributesA(Path(name).c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
    }
  }
}

TEST_F(Files, PathErrorsAndBackslashes) {
  SetLastError(0);
  // The missing folders lie in the parent path, which gives ERROR_PATH_NOT_FOUND rather than
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileA(Path("no/such/dir/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Opening the fixture directory itself as a file is refused with access denied.
  EXPECT_EQ(CreateFileA(dir_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The folder and the file are named with backslash separators, but the file is checked below
  // through a forward-slash path, so both spellings must reach the same entry.
  ASSERT_TRUE(CreateDirectoryA((dir_ + "\\sub").c_str(), nullptr));
  std::string windows_path = dir_ + "\\sub\\file.txt";
  HANDLE h = CreateFileA(windows_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A freshly created regular file reports exactly FILE_ATTRIBUTE_ARCHIVE.
  EXPECT_EQ(GetFileAttributesA(Path("sub/file.txt").c_str()), FILE_ATTRIBUTE_ARCHIVE);
}

// One handle opened for both reading and writing, so reads and writes move a single shared file
// pointer.
TEST_F(Files, ReadWriteAndFilePointer) {
  HANDLE h = CreateFileA(Path("rw").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  // The pointer is placed after "hello ". The read then returns only the remaining 5 bytes,
  // "world", although the buffer holds 32.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);
  // FILE_END with -5 on an 11-byte file gives 6. The next move, -1 from the current position,
  // gives 5.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 5u);
  // Moving 5 - 10 = -5 would land before the start, so the call returns INVALID_SET_FILE_POINTER
  // and sets ERROR_NEGATIVE_SEEK.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);  // unchanged by the failed move
  // high receives the upper 32 bits of the new position, which are zero for an 11-byte file.
  LONG high = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 11u);
  EXPECT_EQ(high, 0);
  // Writing at position 11 extends the file to 12 bytes.
  ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(Read("rw"), "hello world!");
}

// The access mask a handle was opened with decides what that handle may do, whatever else the file
// would allow.
TEST_F(Files, AccessRightsAreEnforced) {
  Write("ro", "data");
  HANDLE r = CreateFileA(Path("ro").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(r);
  HANDLE w = CreateFileA(Path("ro").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  char c;
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(w);
  // The handle value is reused after CloseHandle. It must be recognised as stale and rejected with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));  // closed handle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Neither refused call changed the content.
  EXPECT_EQ(Read("ro"), "data");
}

// The log-file pattern: open-always, move to the end, write a line; and an append-only handle
// whose writes land at the end wherever its pointer is.
TEST_F(Files, AppendingAtTheEnd) {
  // Each pass reopens the file: the first creates it and the second opens the existing file.
  for (const char* line : {"one\r\n", "two\r\n"}) {
    HANDLE h = CreateFileA(Path("log").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Without this seek, the second pass would start at offset 0 and overwrite "one\r\n".
    SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, line, 5, &n, nullptr));
    CloseHandle(h);
  }
  // Only FILE_APPEND_DATA is requested, without GENERIC_WRITE, and writes through this handle are
  // still accepted.
  HANDLE a = CreateFileA(Path("log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // The pointer is moved to the start, yet the 7-byte write still lands after the existing 10
  // bytes.
  SetFilePointer(a, 0, nullptr, FILE_BEGIN);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(a, "three\r\n", 7, &n, nullptr));
  CloseHandle(a);
  EXPECT_EQ(Read("log"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(Files, CopyDeleteFoldersAndAttributes) {
  Write("src", "content");
  // TRUE means the copy fails if the destination exists; dst does not exist yet.
  EXPECT_TRUE(CopyFileA(Path("src").c_str(), Path("dst").c_str(), TRUE));
  EXPECT_EQ(Read("dst"), "content");
  Write("src", "newer");
  // dst now exists, so the copy is refused with ERROR_FILE_EXISTS and dst keeps "content".
  EXPECT_FALSE(CopyFileA(Path("src").c_str(), Path("dst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read("dst"), "content");
  // With FALSE, the existing dst is overwritten by the newer source.
  EXPECT_TRUE(CopyFileA(Path("src").c_str(), Path("dst").c_str(), FALSE));
  EXPECT_EQ(Read("dst"), "newer");
  EXPECT_FALSE(CopyFileA(Path("missing").c_str(), Path("dst2").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(CreateDirectoryA(Path("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(Path("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The intermediate folder x is missing. CreateDirectoryA makes no parent folders, so the call
  // fails with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(CreateDirectoryA(Path("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Exact equality: a folder reports FILE_ATTRIBUTE_DIRECTORY and no other bit.
  EXPECT_EQ(GetFileAttributesA(Path("d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(Path("nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(DeleteFileA(Path("dst").c_str()));
  // The name was already removed by the previous call.
  EXPECT_FALSE(DeleteFileA(Path("dst").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // DeleteFileA refuses to remove a folder, failing with access denied.
  EXPECT_FALSE(DeleteFileA(Path("d").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Windows' share-mode rules: a second open fails when the first handle's share mode does not
// allow the second's access, or when the second's share mode does not allow the first's access.
struct ShareCase {
  const char* what;
  // The first handle is opened with these values and stays open while the second open is tried.
  DWORD first_access, first_share;
  DWORD second_access, second_share;
  // The expected outcome of the second open while the first handle is still held.
  bool conflict;
};

// Worked examples of the rule. In row two, the first handle shares only read, so the second open's
// GENERIC_WRITE is refused. In row four, the first handle shares read and write, and the second
// open's share of read covers the first's read access, so it opens. In the attribute-only row,
// access 0 on the first handle means no conflict arises even with share 0.
const ShareCase kShareCases[] = {
    {"readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
    {"writer while first denies write", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"reader while first denies all", GENERIC_WRITE, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"writer that denies write to a reader", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
     FILE_SHARE_READ, false},
    {"second denies read the first has", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
     FILE_SHARE_WRITE, true},
    {"two writers sharing everything", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
     GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"exclusive opener, then reader", GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, true},
    {"append-only writer denies write", FILE_APPEND_DATA, FILE_SHARE_READ, GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"attribute-only handle takes no part", 0, 0, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, false},
    {"log writers, exclusive", GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
};

// Both opens happen in one process, so share modes are enforced between two handles of the same
// process.
TEST_F(Files, ShareModesBetweenHandlesOfOneProcess) {
  // The file is created once for all rows. Write's own handle is already closed and plays no part.
  Write("shared", "x");
  for (const ShareCase& c : kShareCases) {
    HANDLE first =
        CreateFileA(Path("shared").c_str(), c.first_access, c.first_share, nullptr, OPEN_EXISTING, 0, nullptr);
    // ASSERT ends the whole loop, because without the first handle the row tests nothing.
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
    // Cleared so that a conflict must set ERROR_SHARING_VIOLATION itself.
    SetLastError(0);
    HANDLE second =
        CreateFileA(Path("shared").c_str(), c.second_access, c.second_share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.conflict) << c.what;
    if (c.conflict) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.what;
    }
    // The second handle is closed first, then the first, so both are gone before the reopen.
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
    // Closing the first handle lifts its share mode.
    second = CreateFileA(Path("shared").c_str(), c.second_access, c.second_share, nullptr, OPEN_EXISTING, 0, nullptr);
    // With no handle left open, the same second open must succeed for every row, showing that no
    // share state outlives its handles.
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.what;
    CloseHandle(second);
  }
}

// A child process holds the first handle; this process makes the second open.
TEST_F(Files, ShareModesBetweenProcesses) {
  Write("shared", "x");
  for (const ShareCase& c : kShareCases) {
    // Two pipes per row. ready carries the child's open result to this process, and release keeps
    // the child alive until the second open has been tried.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // The child uses only CreateFileA and raw pipe I/O, then ends with _exit, so it skips the exit
    // handlers and the test framework copied from the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each side closes the pipe ends it does not use. Only then does the child's read on release
      // see end of file when this process closes release[1].
      close(ready[0]);
      close(release[1]);
      HANDLE h = CreateFileA(Path("shared").c_str(), c.first_access, c.first_share, nullptr, OPEN_EXISTING, 0, nullptr);
      // The child reports the open's result as 'y' or 'n' instead of asserting, since a test
      // failure in the child would not reach the parent's results.
      char ok = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
      // Exit codes 2 and 3 mark pipe failures in the child. The parent's check for exit status 0
      // catches them.
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char wait;
      // Blocks until this process writes to release or closes it. End of file returns 0, which
      // also counts as release.
      if (read(release[0], &wait, 1) < 0) _exit(3);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    // Blocking here ensures the second open always happens while the child holds its handle.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y') << c.what;
    SetLastError(0);
    HANDLE second =
        CreateFileA(Path("shared").c_str(), c.second_access, c.second_share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.conflict) << c.what;
    if (c.conflict) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.what;
    }
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    // The child never calls CloseHandle. Its share mode must therefore be dropped by process exit
    // alone.
    close(release[1]);  // the child ends, and its handle with it
    int status = 0;
    // Waiting for the child before the reopen makes sure its handle is gone.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    // Closes the last pipe descriptor of this row, so none of the descriptors opened for the ten
    // rows are left open.
    close(ready[0]);
    second = CreateFileA(Path("shared").c_str(), c.second_access, c.second_share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.what;
    CloseHandle(second);
  }
}

// Deleting a file that is open needs FILE_SHARE_DELETE in the open handle's share mode.
TEST_F(Files, DeletingAnOpenFileNeedsShareDelete) {
  Write("victim", "x");
  HANDLE h = CreateFileA(Path("victim").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The handle shares read and write but not delete, so the delete is refused with a sharing
  // violation.
  EXPECT_FALSE(DeleteFileA(Path("victim").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  h = CreateFileA(Path("victim").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  // With FILE_SHARE_DELETE in the share mode, the delete succeeds while the handle is still open.
  EXPECT_TRUE(DeleteFileA(Path("victim").c_str()));
  CloseHandle(h);
  // Checked only after closing the handle, so this does not show whether the name goes at
  // DeleteFileA or at CloseHandle.
  EXPECT_EQ(GetFileAttributesA(Path("victim").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Copying onto a file another handle holds without sharing write is refused, and leaves it intact.
TEST_F(Files, CopyRespectsShareModes) {
  Write("a", "new");
  Write("b", "old");
  // h shares only read, so the copy cannot open b for writing.
  HANDLE h = CreateFileA(Path("b").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(CopyFileA(Path("a").c_str(), Path("b").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  // Checked after h is closed: the refused copy wrote nothing to b.
  EXPECT_EQ(Read("b"), "old");
}

}  // namespace

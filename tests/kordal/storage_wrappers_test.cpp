// The storage wrappers through the host: memory compound files made, turned into an image and
// opened again (and read by python3-olefile), `IsILockBytesString`, the IStream and IStorage
// members with their out-values on success and failure, enumerators and their clones, IPersist,
// the served side of IParseDisplayName, the format identifier classes and the interface table
// entries made at start-up.
#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <host/builder.h>

#include "kordal/com_objects.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "storage_test_support.h"

namespace {

using namespace storage_test;

// Calls a host function by name and returns its result read as an HRESULT. Each variable in refs
// goes first, as a by-reference argument so that the function can store its out-values back into
// it. The plain values follow, which is why the image for OpenStructuredStorageOnMemory comes
// after its three out-variables.
HRESULT Call(const char* function, std::initializer_list<host::Usual*> refs, std::vector<host::Usual> values = {}) {
  std::vector<host::Usual> args;
  for (host::Usual* r : refs) args.push_back(host::Usual::Ref(*r));
  for (host::Usual& v : values) args.push_back(v);
  return host::CallFunction(host::Sym(function), host::Args(args.data(), args.size())).GetLong();
}

// A memory storage made by the host function, with its three values.
struct HostMemoryStorage {
  // The three out-variables are filled through references. hr keeps the function's own code so
  // that a test can assert it before using them.
  HostMemoryStorage() { hr = Call("CreateStructuredStorageOnMemory", {&memory, &lockBytes, &storage}); }
  HRESULT hr;
  host::Usual memory, lockBytes, storage;
};

// Creates a stream named name in storage, writes content to it and checks that the reported count
// equals content.size(). The stream is returned positioned after the written bytes. Failures are
// only EXPECTs, so a test goes on even when a step failed.
host::Usual NewStream(const host::Usual& storage, const char* name, std::string_view content) {
  host::Usual stream;
  EXPECT_EQ(
      S_OK,
      host::Send(storage, "CreateStream", name, kordal::kStorageCreateMode, 0, 0, host::Usual::Ref(stream)).GetLong());
  host::Usual written;
  EXPECT_EQ(S_OK, host::Send(stream, "Write", host::Usual(content), static_cast<int32_t>(content.size()),
                             host::Usual::Ref(written))
                      .GetLong());
  EXPECT_TRUE(SameValue(host::Usual(static_cast<int32_t>(content.size())), written));
  return stream;
}

// "<not opened>" stands for an element that could not be opened, and tests compare against it to
// show that an element is gone. The read count is 100000, so longer contents would come back cut
// to that length.
std::string ReadAll(const host::Usual& storage, const char* name) {
  host::Usual stream;
  if (host::Send(storage, "OpenStream", name, host::Usual(), kordal::kStorageOpenMode, 0, host::Usual::Ref(stream))
          .GetLong() != S_OK)
    return "<not opened>";
  host::Usual text, read;
  host::Send(stream, "Read", host::Usual::Ref(text), 100000, host::Usual::Ref(read));
  return std::string(text.GetString());
}

// Gives a path in the temporary directory for one test file. The destructor removes that file
// whether or not anything was written to it.
class TempFile {
 public:
  TempFile() {
    // The process id together with the atomic counter gives every instance its own name, both
    // within one process and across test processes running side by side.
    path_ = (std::filesystem::temp_directory_path() /
             ("kordal-storage-w-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                .string();
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  void Write(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string path_;
  // Being inline static, the one shared counter needs no separate definition outside the class.
  static inline std::atomic<int> counter_{0};
};

TEST(StorageWrappers, AMemoryStorageBecomesAnImageThatOpensWithTheSameStreams) {
  HostMemoryStorage m;
  ASSERT_EQ(S_OK, m.hr);
  EXPECT_TRUE(m.memory.Is(host::Tag::Ptr));
  EXPECT_EQ(host::Sym("ILockBytes"), host::ClassName(m.lockBytes));
  EXPECT_EQ(host::Sym("IStorage"), host::ClassName(m.storage));
  const std::string big(5000, 'b');  // beyond the mini stream
  NewStream(m.storage, "small", "hello");
  NewStream(m.storage, "big", big);
  host::Usual sub;
  ASSERT_EQ(
      S_OK,
      host::Send(m.storage, "CreateStorage", "sub", kordal::kStorageCreateMode, 0, 0, host::Usual::Ref(sub)).GetLong());
  NewStream(sub, "inner", std::string_view("a\0b", 3));
  // Drops the host value holding the sub-storage before the root is committed and its image taken.
  sub = host::Usual();
  EXPECT_EQ(S_OK, host::Send(m.storage, "Commit", host::Usual()).GetLong());

  host::Usual image;
  // Takes the lock bytes and the root storage and gives the whole compound file as a host string.
  // That string is then fed to IsILockBytesString, to the reopening and to olefile.
  ASSERT_EQ(S_OK, kordal::TakeStorageImage(m.lockBytes, m.storage, &image));
  ASSERT_TRUE(image.IsString());
  host::Usual imageArg = image;
  // host::Args takes a pointer to its argument value, so the image is passed through a local copy.
  EXPECT_EQ(S_OK, host::CallFunction(host::Sym("IsILockBytesString"), host::Args(&imageArg, 1)).GetLong());

  HostMemoryStorage unused;  // a second storage in the same process does not disturb the first's image
  host::Usual memory, lockBytes, storage;
  // Reopens from the image: the three references come first and the image last, in the order Call
  // builds its arguments.
  ASSERT_EQ(S_OK, Call("OpenStructuredStorageOnMemory", {&memory, &lockBytes, &storage}, {image}));
  EXPECT_EQ("hello", ReadAll(storage, "small"));
  EXPECT_EQ(big, ReadAll(storage, "big"));
  host::Usual opened;
  // The arguments follow IStorage::OpenStorage: the name, a nil priority storage, the mode, a nil
  // exclude list, reserved 0, and the out-reference.
  ASSERT_EQ(S_OK, host::Send(storage, "OpenStorage", "sub", host::Usual(), kordal::kStorageOpenMode, host::Usual(), 0,
                             host::Usual::Ref(opened))
                      .GetLong());
  EXPECT_EQ(std::string("a\0b", 3), ReadAll(opened, "inner"));
  opened = host::Usual();

  // olefile sees the same tree.
  TempFile file;
  file.Write(std::string(image.GetString()));
  // The script is passed to python -c inside double quotes and uses only single quotes, so the
  // shell quoting holds. It prints the sorted tree of streams and storages. It then prints the
  // small stream's bytes, the big stream's length and the inner stream with its zero byte.
  const std::string script =
      "import olefile,sys\n"
      "o=olefile.OleFileIO(sys.argv[1])\n"
      "print(sorted('/'.join(e) for e in o.listdir(streams=True,storages=True)))\n"
      "print(o.openstream('small').read(), len(o.openstream('big').read()), o.openstream('sub/inner').read())\n";
  std::string output;
  // KORDAL_TEST_PYTHON is the macro naming the interpreter. 2>&1 folds any Python error text into
  // output, so a failure shows up in the comparison below.
  EXPECT_EQ(0,
            RunCapturing(std::string(KORDAL_TEST_PYTHON) + " -c \"" + script + "\" " + file.path() + " 2>&1", &output));
  // Python shows the inner stream's zero byte as \x00, and that backslash is escaped once more
  // here for C++.
  EXPECT_EQ("['big', 'small', 'sub', 'sub/inner']\nb'hello' 5000 b'a\\x00b'\n", output);

  host::Usual again;
  // An image of the reopened storage equals the first image byte for byte, so a round trip through
  // an image changes nothing.
  EXPECT_EQ(S_OK, kordal::TakeStorageImage(lockBytes, storage, &again));
  EXPECT_EQ(image.GetString(), again.GetString());
  host::Usual rest;
  kordal::TakeStorageImage(unused.lockBytes, unused.storage, &rest);
}

TEST(StorageWrappers, IsILockBytesStringTellsCompoundFilesFromOtherValues) {
  kordal::MemoryStorage m;
  ASSERT_EQ(S_OK, kordal::CreateStorageOnMemory(&m));
  std::string image;
  ASSERT_EQ(S_OK, kordal::TakeStorageImage(&m, &image));
  // Values that are not strings give E_INVALIDARG. Strings that are no compound file give S_FALSE,
  // the empty string included, and a real image gives S_OK. The wrong-byte case keeps everything
  // but index 7, the last byte of the eight-byte signature at the start, so that case differs from
  // a valid image in that one byte only.
  const struct {
    const char* what;
    host::Usual value;
    HRESULT hr;
  } cases[] = {
      {"a number", 42, E_INVALIDARG},
      {"nil", host::Usual(), E_INVALIDARG},
      {"an array", Arr({"x"}), E_INVALIDARG},
      {"text", "this is not a compound file", S_FALSE},
      {"the empty string", "", S_FALSE},
      {"an image whose signature ends in the wrong byte", host::Usual(image.substr(0, 7) + "\xE0" + image.substr(8)),
       S_FALSE},
      {"an image", host::Usual(image), S_OK},
      {"an image passed by reference", host::Usual(image), S_OK},
  };
  for (const auto& k : cases) {
    host::Usual v = k.value;
    // A case whose description contains "reference" is passed as a reference to a local. This
    // shows the function reads through by-reference arguments. The choice rests on that word, so
    // rewording the description changes what the case tests.
    host::Usual arg = std::string_view(k.what).find("reference") != std::string_view::npos ? host::Usual::Ref(v) : v;
    EXPECT_EQ(k.hr, host::CallFunction(host::Sym("IsILockBytesString"), host::Args(&arg, 1)).GetLong()) << k.what;
  }
}

TEST(StorageWrappers, OpeningAnImageThatIsNoCompoundFileLeavesEveryVariableEmpty) {
  // Each variable starts non-empty so the test can see all three overwritten on failure. memory
  // ends as a null pointer value and the other two as nil.
  host::Usual memory = 1, lockBytes = 2, storage = 3;
  const HRESULT hr = Call("OpenStructuredStorageOnMemory", {&memory, &lockBytes, &storage}, {host::Usual("garbage")});
  EXPECT_TRUE(FAILED(hr));
  EXPECT_TRUE(memory.Is(host::Tag::Ptr) && memory.GetPtr() == nullptr);
  EXPECT_TRUE(lockBytes.IsNil());
  EXPECT_TRUE(storage.IsNil());
}

TEST(StorageWrappers, StreamReadWriteSeekAcrossTheStackBufferSize) {
  HostMemoryStorage m;
  std::string data;
  // The byte at offset i is i*7 cut to a char, a pattern that repeats only every 256 bytes, so a
  // read from the wrong place shows up in the substring comparison.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  host::Usual stream = NewStream(m.storage, "s", data);
  const struct {
    int32_t position;
    int32_t count;
    int32_t expected;
  } reads[] = {{0, 256, 256}, {0, 257, 257}, {10, 1, 1}, {900, 256, 100}, {700, 300, 300}, {1000, 5, 0}, {0, 0, 0}};
  for (const auto& r : reads) {
    host::Usual position;
    // Asserted, so that a failed seek stops the loop before the read results are checked against a
    // wrong position.
    ASSERT_EQ(S_OK, host::Send(stream, "Seek", r.position, STREAM_SEEK_SET, host::Usual::Ref(position)).GetLong());
    host::Usual text, read;
    EXPECT_EQ(S_OK, host::Send(stream, "Read", host::Usual::Ref(text), r.count, host::Usual::Ref(read)).GetLong());
    EXPECT_TRUE(SameValue(host::Usual(r.expected), read)) << r.position << "+" << r.count;
    EXPECT_EQ(data.substr(static_cast<size_t>(r.position), static_cast<size_t>(r.expected)), text.GetString())
        << r.position << "+" << r.count;
  }
  // Seek without arguments reports where the stream is and does not move it.
  host::Usual position;
  host::Send(stream, "Seek", 300, STREAM_SEEK_SET, host::Usual::Ref(position));
  host::Usual here;
  EXPECT_EQ(S_OK, host::Send(stream, "Seek", host::Usual(), host::Usual(), host::Usual::Ref(here)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(300), here));
  host::Usual back;
  // Moving back 10 from position 300 gives 290.
  EXPECT_EQ(S_OK, host::Send(stream, "Seek", -10, STREAM_SEEK_CUR, host::Usual::Ref(back)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(290), back));
  host::Usual failed;
  // Seeking before the start fails, and the position variable then holds -1 instead of a stale
  // value.
  EXPECT_TRUE(FAILED(host::Send(stream, "Seek", -1, STREAM_SEEK_SET, host::Usual::Ref(failed)).GetLong()));
  EXPECT_TRUE(SameValue(host::Usual(-1), failed));

  // A count beyond the text writes the text only.
  host::Usual written;
  // Moves to the end, offset 1000, so the write appends and the stream grows to 1003 bytes.
  host::Send(stream, "Seek", 0, STREAM_SEEK_END, host::Usual::Ref(position));
  EXPECT_EQ(S_OK, host::Send(stream, "Write", "xyz", 400, host::Usual::Ref(written)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(3), written));
  STATSTG st{};
  // Stat_ fills a caller-owned STATSTG through a raw pointer. With STATFLAG_NONAME no name is
  // allocated, so there is nothing to free afterwards.
  EXPECT_EQ(S_OK, host::Send(stream, "Stat_", host::Usual::Ptr(&st), STATFLAG_NONAME).GetLong());
  EXPECT_EQ(1003u, st.cbSize.QuadPart);
  // Cuts the stream from 1003 bytes down to 10.
  EXPECT_EQ(S_OK, host::Send(stream, "SetSize", 10).GetLong());
  EXPECT_EQ(S_OK, host::Send(stream, "Stat_", host::Usual::Ptr(&st), STATFLAG_NONAME).GetLong());
  EXPECT_EQ(10u, st.cbSize.QuadPart);

  host::Usual clone;
  // Clone gives a raw pointer value rather than an interface object, so the test releases that
  // pointer itself.
  EXPECT_EQ(S_OK, host::Send(stream, "Clone", host::Usual::Ref(clone)).GetLong());
  ASSERT_TRUE(clone.Is(host::Tag::Ptr));
  if (clone.GetPtr() != nullptr) static_cast<IStream*>(clone.GetPtr())->Release();
}

// An IStream whose every call fails, to see the out-values of failures.
class FailingStream : public IStream {
 public:
  // Refuses every interface and clears the out-pointer, so the wrapper cannot reach any other
  // interface through it.
  HRESULT QueryInterface(const IID&, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The reference count is only counted: the object lives on the stack and Release never deletes
  // it.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Fills the buffer with 'q' and reports the full count as read, yet returns a failure. The
  // wrapper has to rely on the code and ignore the bytes and the count.
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    lastBuffer = buffer;
    std::memset(buffer, 'q', count);
    *read = count;  // claims to have read, yet fails
    return STG_E_READFAULT;
  }
  // Reports 5 bytes written while failing. The test expects the wrapper to store a null pointer
  // value instead of that 5.
  HRESULT Write(const void*, ULONG, ULONG* written) override {
    *written = 5;
    return STG_E_MEDIUMFULL;
  }
  // Stores 12 as the new position while failing. The wrapper is expected to give -1 instead.
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* now) override {
    if (now != nullptr) now->QuadPart = 12;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_MEDIUMFULL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return STG_E_MEDIUMFULL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream** out) override {
    *out = reinterpret_cast<IStream*>(this);  // a failure that leaves a pointer behind
    return E_OUTOFMEMORY;
  }
  // Starts at 1, the reference the test itself holds. Each test checks that the count is back at 1
  // when it ends.
  int refs = 1;
  void* lastBuffer = nullptr;
};

TEST(StorageWrappers, FailedStreamCallsLeaveTheOutValuesTheTablesGive) {
  FailingStream raw;
  // This extra reference is the one handed to WrapInterface. HostRelease gives it back, so refs
  // returns to 1.
  raw.AddRef();
  host::Usual stream = kordal::WrapInterface("IStream", &raw);
  ASSERT_FALSE(stream.IsNil());
  host::Usual text = "old", read = 9;
  EXPECT_EQ(STG_E_READFAULT, host::Send(stream, "Read", host::Usual::Ref(text), 300, host::Usual::Ref(read)).GetLong());
  // After the failed read the text is empty and the count 0, despite the 300 'q' bytes the stream
  // claimed.
  EXPECT_TRUE(SameValue(host::Usual(""), text));
  EXPECT_TRUE(SameValue(host::Usual(0), read));
  host::Usual written = 9;
  EXPECT_EQ(STG_E_MEDIUMFULL, host::Send(stream, "Write", "abc", 3, host::Usual::Ref(written)).GetLong());
  // A failed Write leaves a null pointer value, not the stream's count of 5.
  EXPECT_TRUE(written.Is(host::Tag::Ptr) && written.GetPtr() == nullptr);
  host::Usual position = 9;
  EXPECT_EQ(STG_E_INVALIDFUNCTION, host::Send(stream, "Seek", 1, 0, host::Usual::Ref(position)).GetLong());
  // A failed Seek leaves -1, not the 12 the stream wrote.
  EXPECT_TRUE(SameValue(host::Usual(-1), position));
  EXPECT_EQ(STG_E_MEDIUMFULL, host::Send(stream, "Commit").GetLong());
  host::Usual clone = 9;
  EXPECT_EQ(E_OUTOFMEMORY, host::Send(stream, "Clone", host::Usual::Ref(clone)).GetLong());
  // A failed Clone leaves a null pointer value, even though the stream left its own pointer
  // behind.
  EXPECT_TRUE(clone.Is(host::Tag::Ptr) && clone.GetPtr() == nullptr);
  // Releases the wrapped pointer now instead of at collection. refs back at 1 shows the wrapper
  // kept no extra reference of its own.
  host::ObjectAs<kordal::IUnknown_>(stream)->HostRelease();
  EXPECT_EQ(1, raw.refs);
}

TEST(StorageWrappers, StorageMembersAnswerTheStoragesCodesAndLeaveNilOnFailure) {
  HostMemoryStorage m;
  NewStream(m.storage, "present", "x");
  // Each call must return the storage's own failure code and turn the out-variable, which starts
  // as "untouched", into nil.
  const struct {
    const char* what;
    std::function<HRESULT(host::Usual*)> call;
    HRESULT hr;
  } failing[] = {
      {"OpenStream of a missing element",
       [&](host::Usual* v) {
         return host::Send(m.storage, "OpenStream", "missing", host::Usual(), kordal::kStorageOpenMode, 0,
                           host::Usual::Ref(*v))
             .GetLong();
       },
       STG_E_FILENOTFOUND},
      {"OpenStorage of a missing element",
       [&](host::Usual* v) {
         return host::Send(m.storage, "OpenStorage", "missing", host::Usual(), kordal::kStorageOpenMode, host::Usual(),
                           0, host::Usual::Ref(*v))
             .GetLong();
       },
       STG_E_FILENOTFOUND},
      {"CreateStream over an element without STGM_CREATE",
       [&](host::Usual* v) {
         // kStorageOpenMode used as the create mode carries no STGM_CREATE, so creating over the
         // existing "present" stream is refused.
         return host::Send(m.storage, "CreateStream", "present", kordal::kStorageOpenMode, 0, 0, host::Usual::Ref(*v))
             .GetLong();
       },
       STG_E_FILEALREADYEXISTS},
  };
  for (const auto& k : failing) {
    host::Usual v = "untouched";
    EXPECT_EQ(k.hr, k.call(&v)) << k.what;
    EXPECT_TRUE(v.IsNil()) << k.what;
  }
  EXPECT_EQ(S_OK, host::Send(m.storage, "RenameElement", "present", "renamed").GetLong());
  EXPECT_EQ("x", ReadAll(m.storage, "renamed"));
  // After the rename the old name no longer exists, so destroying it fails with
  // STG_E_FILENOTFOUND.
  EXPECT_EQ(STG_E_FILENOTFOUND, host::Send(m.storage, "DestroyElement", "present").GetLong());
  EXPECT_EQ(S_OK, host::Send(m.storage, "DestroyElement", "renamed").GetLong());
  EXPECT_EQ("<not opened>", ReadAll(m.storage, "renamed"));
  host::Usual image;
  kordal::TakeStorageImage(m.lockBytes, m.storage, &image);
}

TEST(StorageWrappers, ElementsAreCopiedMovedAndStampedBetweenStorages) {
  HostMemoryStorage from;
  HostMemoryStorage to;
  NewStream(from.storage, "kept", "k");
  NewStream(from.storage, "moved", "m");
  NewStream(from.storage, "copied", "c");
  // Storage arguments may be interface objects or raw pointers.
  EXPECT_EQ(S_OK, host::Send(from.storage, "MoveElementTo", "moved", to.storage, "arrived", STGMOVE_MOVE).GetLong());
  // Raw() gives the IStorage pointer behind the wrapper. It is passed as a plain pointer value to
  // show that MoveElementTo takes either form.
  void* raw = host::ObjectAs<kordal::StorageWrapper>(to.storage)->Raw();
  EXPECT_EQ(S_OK,
            host::Send(from.storage, "MoveElementTo", "copied", host::Usual::Ptr(raw), "copy", STGMOVE_COPY).GetLong());
  EXPECT_EQ("<not opened>", ReadAll(from.storage, "moved"));
  EXPECT_EQ("c", ReadAll(from.storage, "copied"));
  EXPECT_EQ("m", ReadAll(to.storage, "arrived"));
  EXPECT_EQ("c", ReadAll(to.storage, "copy"));

  HostMemoryStorage whole;
  // 0 and the two nils exclude nothing, so every element left in from is copied to whole. Those
  // are "kept" and "copied", since "moved" has already gone.
  EXPECT_EQ(S_OK, host::Send(from.storage, "CopyTo", 0, host::Usual(), host::Usual(), whole.storage).GetLong());
  EXPECT_EQ("k", ReadAll(whole.storage, "kept"));
  EXPECT_EQ("c", ReadAll(whole.storage, "copied"));

  host::Usual sub;
  ASSERT_EQ(S_OK,
            host::Send(from.storage, "CreateStorage", "dir", kordal::kStorageCreateMode, 0, 0, host::Usual::Ref(sub))
                .GetLong());
  sub = host::Usual();
  // A fixed modification time, compared field by field after enumeration. The creation and access
  // times are passed as nil.
  FILETIME modified{0x11223344, 0x01D00000};
  EXPECT_EQ(S_OK, host::Send(from.storage, "SetElementTimes", "dir", host::Usual(), host::Usual(),
                             host::Usual::Ptr(&modified))
                      .GetLong());
  host::Usual e;
  ASSERT_EQ(S_OK, host::Send(from.storage, "EnumElements", 0, host::Usual(), 0, host::Usual::Ref(e)).GetLong());
  STATSTG st{};
  host::Usual fetched;
  bool seen = false;
  // Next_ fills st through a raw pointer and allocates pwcsName, which is freed after each
  // element. The loop ends on the first result other than S_OK.
  while (host::Send(e, "Next_", 1, host::Usual::Ptr(&st), host::Usual::Ref(fetched)).GetLong() == S_OK) {
    if (std::u16string(st.pwcsName) == u"dir") {
      seen = true;
      EXPECT_EQ(modified.dwLowDateTime, st.mtime.dwLowDateTime);
      EXPECT_EQ(modified.dwHighDateTime, st.mtime.dwHighDateTime);
    }
    CoTaskMemFree(st.pwcsName);
  }
  EXPECT_TRUE(seen);
  e = host::Usual();

  // The lock bytes report the size of the file the image step copies.
  STATSTG lb{};
  EXPECT_EQ(S_OK, host::Send(from.lockBytes, "Stat_", host::Usual::Ptr(&lb), STATFLAG_NONAME).GetLong());
  host::Usual image;
  EXPECT_EQ(S_OK, kordal::TakeStorageImage(from.lockBytes, from.storage, &image));
  // The image string has exactly the size the lock bytes report.
  EXPECT_EQ(lb.cbSize.QuadPart, image.GetString().size());
  // Images of the other two storages are taken as well, each overwriting image, and are not
  // checked.
  for (HostMemoryStorage* m : {&to, &whole}) kordal::TakeStorageImage(m->lockBytes, m->storage, &image);
}

TEST(StorageWrappers, EnumeratorsWalkAndCloneIntoTheirOwnClass) {
  HostMemoryStorage m;
  NewStream(m.storage, "one", "1");
  NewStream(m.storage, "two", "2");
  host::Usual e;
  ASSERT_EQ(S_OK, host::Send(m.storage, "EnumElements", 0, host::Usual(), 0, host::Usual::Ref(e)).GetLong());
  EXPECT_EQ(host::Sym("IEnumSTATSTG"), host::ClassName(e));
  STATSTG st[3]{};
  host::Usual fetched;
  // Asking for 3 of the 2 elements gives S_FALSE with fetched 2, so only the two filled names are
  // freed.
  EXPECT_EQ(S_FALSE, host::Send(e, "Next_", 3, host::Usual::Ptr(st), host::Usual::Ref(fetched)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(2), fetched));
  for (int i = 0; i < 2; ++i) CoTaskMemFree(st[i].pwcsName);
  EXPECT_EQ(S_OK, host::Send(e, "Reset").GetLong());
  // After Reset and Skip 1 the position is the second element, and the clone starts there. Its
  // first Next_ gets one element, and the next gives S_FALSE with 0.
  EXPECT_EQ(S_OK, host::Send(e, "Skip", 1).GetLong());
  host::Usual clone;
  EXPECT_EQ(S_OK, host::Send(e, "Clone", host::Usual::Ref(clone)).GetLong());
  EXPECT_EQ(host::Sym("IEnumSTATSTG"), host::ClassName(clone));
  STATSTG one{};
  EXPECT_EQ(S_OK, host::Send(clone, "Next_", 1, host::Usual::Ptr(&one), host::Usual::Ref(fetched)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(1), fetched));
  CoTaskMemFree(one.pwcsName);
  EXPECT_EQ(S_FALSE, host::Send(clone, "Next_", 1, host::Usual::Ptr(&one), host::Usual::Ref(fetched)).GetLong());
  EXPECT_TRUE(SameValue(host::Usual(0), fetched));
  clone = host::Usual();
  e = host::Usual();
  host::Usual image;
  kordal::TakeStorageImage(m.lockBytes, m.storage, &image);
}

// An object that is IPersist and IPersistFile at once, through a hand-built table.
struct PersistFileObject {
  // Must stay the first member, because a COM object's first word is its method table. The table's
  // functions receive the object's address as p.
  const void* table;
  int refs = 1;
  HRESULT answer = S_OK;
  std::u16string savedName;
  // -1 is neither TRUE nor FALSE, so a value other than -1 shows that Save was reached.
  BOOL remembered = -1;
};
HRESULT PfQuery(void*, const IID*, void** ppv) {
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG PfAddRef(void* p) { return ++static_cast<PersistFileObject*>(p)->refs; }
ULONG PfRelease(void* p) { return --static_cast<PersistFileObject*>(p)->refs; }
// Stores the id even when answer is a failure. The test expects the wrapper to give nil in that
// case.
HRESULT PfGetClassID(void* p, CLSID* id) {
  auto* o = static_cast<PersistFileObject*>(p);
  *id = kordal::kFmtidZebProperties;
  return o->answer;
}
// Fills the two slots between GetClassID and Save, which these tests never reach.
HRESULT PfNotCalled(void*) { return E_UNEXPECTED; }
HRESULT PfSave(void* p, const OLECHAR* name, BOOL remember) {
  auto* o = static_cast<PersistFileObject*>(p);
  o->savedName = name;
  o->remembered = remember;
  return o->answer;
}
// Follows the IPersistFile layout: the three IUnknown slots, GetClassID, IsDirty, Load, then Save.
// The table ends at Save.
const void* const kPersistFileTable[] = {
    reinterpret_cast<const void*>(&PfQuery),     reinterpret_cast<const void*>(&PfAddRef),
    reinterpret_cast<const void*>(&PfRelease),   reinterpret_cast<const void*>(&PfGetClassID),
    reinterpret_cast<const void*>(&PfNotCalled), reinterpret_cast<const void*>(&PfNotCalled),
    reinterpret_cast<const void*>(&PfSave)};

TEST(StorageWrappers, PersistFileSavesByNameAndGetClassIdGivesAClsid) {
  const struct {
    HRESULT answer;
    bool remember;
  } cases[] = {{S_OK, true}, {S_OK, false}, {STG_E_ACCESSDENIED, true}};
  for (const auto& k : cases) {
    PersistFileObject o{kPersistFileTable};
    o.answer = k.answer;
    // 2 counts the object's own reference plus the one handed to the wrapper. After the wrapper is
    // collected the count must be 1.
    o.refs = 2;
    host::Usual w = kordal::WrapInterface("IPersistFile", &o);
    ASSERT_FALSE(w.IsNil());
    // The host string's byte "\xE9" must arrive in the wide name as the UTF-16 unit 0x00E9.
    EXPECT_EQ(k.answer, host::Send(w, "Save", "d:\\f\xE9.txt", k.remember).GetLong());
    EXPECT_EQ(u"d:\\f\u00e9.txt", o.savedName);
    EXPECT_EQ(k.remember ? TRUE : FALSE, o.remembered);
    host::Usual id = "untouched";
    EXPECT_EQ(k.answer, host::Send(w, "GetClassID", host::Usual::Ref(id)).GetLong());
    if (SUCCEEDED(k.answer)) {
      EXPECT_EQ(host::Sym("CLSID"), host::ClassName(id));
      // GuidOf gives the GUID held inside the CLSID object, or null when it has none.
      const GUID* g = kordal::GuidOf(id);
      ASSERT_NE(nullptr, g);
      EXPECT_TRUE(IsEqualGUID(kordal::kFmtidZebProperties, *g));
    } else {
      EXPECT_TRUE(id.IsNil());
    }
    w = host::Usual();
    // Runs the host collector so that the dropped wrapper releases its reference before the count
    // is checked.
    host::CollectForced();
    EXPECT_EQ(1, o.refs) << "the wrapper gives back its reference";
  }
}

// ---- IParseDisplayName, served ----------------------------------------------------------------

void UnknownAddRef(void* p) { (*static_cast<const kordal::IUnknownMethods* const*>(p))->AddRef(p); }

// Keeps every argument of each ParseDisplayName call, so the test can check exactly what the
// served side passed on.
class DisplayNameParser : public host::Object {
 public:
  std::vector<host::Usual> seen;
};

// The static local runs the lambda once per process, so the class is declared only once however
// many tests call this.
void DeclareParser() {
  static const bool declared = [] {
    host::ClassDef<DisplayNameParser>("TestDisplayNameParser")
        .Method("ParseDisplayName", [](DisplayNameParser& self, host::Args a) -> host::Usual {
          for (size_t i = 0; i < a.size(); ++i) self.seen.push_back(a.data()[i]);
          // Argument 1 is the name as a raw UTF-16 pointer, and arguments 2 and 3 are the
          // references for eaten and the moniker. "raise" raises MK_E_SYNTAX before setting them.
          // A leading '!' sets both and then returns MK_E_NOOBJECT.
          const auto* name = static_cast<const char16_t*>(a.At(1).GetPtr());
          if (name != nullptr && std::u16string(name) == u"raise") {
            return host::Raise(host::Usual(static_cast<int32_t>(MK_E_SYNTAX)));
          }
          a.Set(2, host::Usual::DWord(7));
          a.Set(3, host::Usual::Ptr(reinterpret_cast<void*>(0x1234)));
          return host::Usual(static_cast<int32_t>(name != nullptr && *name == u'!' ? MK_E_NOOBJECT : S_OK));
        });
    return true;
  }();
  (void)declared;
}

TEST(StorageWrappers, ParseDisplayNameServedToComReachesTheAssociatesHostMethod) {
  DeclareParser();
  host::Usual parser = host::CreateInstance("TestDisplayNameParser");
  // The two nils and the parser as associate give a served COM pointer, and calls through it reach
  // the parser's host method.
  host::Usual served = host::CreateInstance("IParseDisplayName", host::Usual(), host::Usual(), parser);
  auto* object = host::ObjectAs<kordal::AbstractCOMInterface>(served);
  ASSERT_NE(nullptr, object);
  // InterfacePtr is that served pointer; its first word is the IParseDisplayName method table used
  // below.
  void* p = object->InterfacePtr();
  ASSERT_NE(nullptr, p);
  const auto* table = *static_cast<const kordal::IParseDisplayNameMethods* const*>(p);
  const struct {
    std::u16string name;
    HRESULT hr;
    ULONG eaten;
    void* moniker;
  } cases[] = {
      {u"file:x", S_OK, 7, reinterpret_cast<void*>(0x1234)},
      {u"!nothing", MK_E_NOOBJECT, 7, reinterpret_cast<void*>(0x1234)},  // stored on failure too
      {u"raise", MK_E_SYNTAX, 0, nullptr},
  };
  for (const auto& k : cases) {
    // Start values that the method would have to overwrite. For "raise" they are not checked,
    // since the method raises before setting them.
    ULONG eaten = 99;
    IMoniker* moniker = reinterpret_cast<IMoniker*>(0x99);
    auto* bindContext = reinterpret_cast<IBindCtx*>(0x5678);
    EXPECT_EQ(k.hr, table->ParseDisplayName(p, bindContext, const_cast<LPOLESTR>(k.name.c_str()), &eaten, &moniker));
    if (k.hr != MK_E_SYNTAX) {
      EXPECT_EQ(k.eaten, eaten);
      EXPECT_EQ(k.moniker, moniker);
    }
    auto& seen = host::ObjectAs<DisplayNameParser>(parser)->seen;
    // The four arguments are the bind context, the name, and the two references.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(reinterpret_cast<void*>(0x5678), seen[0].GetPtr()) << "the bind context unchanged";
    EXPECT_EQ(static_cast<const void*>(k.name.c_str()), seen[1].GetPtr()) << "the name pointer unchanged";
    EXPECT_TRUE(seen[2].IsByRef());
    EXPECT_TRUE(seen[3].IsByRef());
    seen.clear();
  }
  // The client-side wrapper over the served pointer comes back to the same host method.
  UnknownAddRef(p);
  host::Usual client = kordal::WrapInterface("IParseDisplayName", p);
  ASSERT_FALSE(client.IsNil());
  for (const char* name : {"file:y", "!z"}) {
    host::Usual eaten = "untouched", moniker = "untouched";
    const HRESULT hr = host::Send(client, "ParseDisplayName", host::Usual::Ptr(reinterpret_cast<void*>(0x42)), name,
                                  host::Usual::Ref(eaten), host::Usual::Ref(moniker))
                           .GetLong();
    EXPECT_EQ(name[0] == '!' ? MK_E_NOOBJECT : S_OK, hr) << name;
    EXPECT_TRUE(SameValue(host::Usual(7), eaten)) << name;
    EXPECT_TRUE(moniker.Is(host::Tag::Ptr) && moniker.GetPtr() == reinterpret_cast<void*>(0x1234)) << name;
    host::ObjectAs<DisplayNameParser>(parser)->seen.clear();
  }
  client = host::Usual();
  host::CollectForced();
  // A null pointer is refused without a call.
  ULONG eaten = 0;
  IMoniker* moniker = nullptr;
  // A null object pointer gives E_POINTER, and the parser records nothing.
  EXPECT_EQ(E_POINTER, table->ParseDisplayName(nullptr, nullptr, const_cast<LPOLESTR>(u"x"), &eaten, &moniker));
  object->CleanUp1();
}

// ---- constants and start-up ------------------------------------------------------------------

TEST(StorageWrappers, FormatIdentifierClassesHoldTheirValues) {
  // Each FMTID class instance holds its identifier as GUIDString, in the braced text form.
  const struct {
    const char* cls;
    const char* text;
  } cases[] = {
      {"FMTID_SummaryInformation", "{F29F85E0-4FF9-1068-AB91-08002B27B3D9}"},
      {"FMTID_DocumentSummaryInformation", "{D5CDD502-2E9C-101B-9397-08002B2CF9AE}"},
      {"FMTID_UserDefinedProperties", "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}"},
      {"FMTID_ZEBProperties", "{54003239-F6D9-11D0-8F3B-0080C83BB3E9}"},
  };
  for (const auto& k : cases) {
    host::Usual g = host::CreateInstance(k.cls);
    EXPECT_TRUE(host::IsInstanceOf(g, host::Sym("FMTID"))) << k.cls;
    EXPECT_EQ(k.text, host::AsString(host::IVarGet(g, "GUIDString"))) << k.cls;
  }
}

TEST(StorageWrappers, TheStorageInterfacesAreInTheInterfaceTableAfterStartUp) {
  const char* names[] = {"IStorage",     "IStream",        "IEnumStatPropSetStg", "IEnumStatPropStg",
                         "IEnumSTATSTG", "ILockBytes",     "IPropertyStorage",    "IPropertySetStorage",
                         "IPersist",     "IPersistStream", "IPersistFile",        "IMoniker",
                         "IBindCtx"};
  for (const char* n : names) {
    EXPECT_TRUE(kordal::KordalIsInterfaceRegistered(host::Sym(n))) << n;
    EXPECT_TRUE(host::IsClass(host::Sym(n))) << n;
  }
  // Registering again finds them there and raises nothing.
  HandlerRecorder handler;
  // Registers a second time with the recorder installed. The empty recorder shows that nothing
  // went to the error handler.
  host::CallFunction(host::Sym("RegisterDocFileInterfaces"), host::Args());
  EXPECT_TRUE(handler.raised.empty());
}

TEST(StorageWrappers, AWrapperThatCannotBeMadeGivesTheReferenceBack) {
  FailingStream raw;
  raw.AddRef();
  HandlerRecorder handler;
  // An unknown class gives nil, and the reference passed in is still given back, leaving refs at
  // 1.
  EXPECT_TRUE(kordal::WrapInterface("NoSuchInterfaceClass", &raw).IsNil());
  EXPECT_EQ(1, raw.refs);
  // A null pointer gives nil as well.
  EXPECT_TRUE(kordal::WrapInterface("IStream", nullptr).IsNil());
}

}  // namespace

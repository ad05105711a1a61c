// "qelSMTP.server" registration and its entry points, from outside the library: it is loaded
// by file as COM loads it, DllRegisterServer and DllUnregisterServer are called directly (the
// registry file is this test's own), and `kordal regsvr` is run for the cases that need a copy
// of the library elsewhere (a path longer than 255 characters, no type library beside it) or a
// registry that cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <objbase.h>
#include <windows.h>

namespace {

// Text form of the class ID, used in registry key names and compared with registry values;
// kClsidGuid is the binary form passed to DllGetClassObject and to the type library lookup.
constexpr const char* kClsid = "{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}";
constexpr GUID kClsidGuid = {0x5AC4F5FF, 0xFA59, 0x4658, {0xB5, 0xF9, 0x5F, 0xB1, 0x41, 0x14, 0x6F, 0xA0}};
const std::string kClsidKey = std::string("CLSID\\") + kClsid;

using EntryFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// Handle and exported entry points of the library as loaded by file; any member stays null when
// the library failed to load or lacks that export, which SetUp turns into a failed assertion.
struct Library {
  HMODULE module = nullptr;
  EntryFn registerServer = nullptr, unregisterServer = nullptr, canUnloadNow = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  // Points at an exported variable rather than a function, so tests can set the code that
  // registration turns into the ThreadingModel value.
  DWORD* threadingModel = nullptr;
};

// Loads the library once per process through a function-local static initialised by the lambda.
// The module is never freed, so the class object and any state it keeps carry over from one test
// to the next.
const Library& Server() {
  static Library lib = [] {
    Library l;
    l.module = LoadLibraryA(QELSMTP_LIBRARY);
    // On failure the remaining pointers are left null and no lookup is attempted on a null module.
    if (l.module == nullptr) return l;
    l.registerServer = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllRegisterServer"));
    l.unregisterServer = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllUnregisterServer"));
    l.canUnloadNow = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllCanUnloadNow"));
    l.getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(l.module, "DllGetClassObject"));
    // GetProcAddress also resolves exported data, giving the variable's address.
    l.threadingModel = reinterpret_cast<DWORD*>(GetProcAddress(l.module, "gdwThreadingModel"));
    return l;
  }();
  return lib;
}

// A value under HKEY_CLASSES_ROOT; "<no key>" or "<no value>" when absent.
std::string Read(const std::string& key, const char* name = nullptr) {
  HKEY h = nullptr;
  // A key that cannot be opened for querying counts as absent.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return "<no key>";
  char buffer[8192] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte always ends the string.
  // A value too long for the buffer makes the query fail and reads as "<no value>". A null name
  // reads the key's default value.
  DWORD size = sizeof buffer - 1, type = 0;
  const LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  return st == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
}

// Each key that registration must create, mapped to the default value it must hold; an empty
// string marks a key whose default value exists but is empty, which Read tells apart from "<no
// value>".
std::map<std::string, std::string> Entries(const std::string& modulePath) {
  const std::string cat = kClsidKey + "\\Implemented Categories\\{40FC6ED5-2438-11CF-A3DB-080036F12502}";
  return {
      {"qelSMTP.server.2", "KordalqelSMTP"},
      {"qelSMTP.server.2\\CLSID", kClsid},
      {"qelSMTP.server", "KordalqelSMTP"},
      {"qelSMTP.server\\CLSID", kClsid},
      {"qelSMTP.server\\CurVer", "qelSMTP.server.2"},
      {kClsidKey, "KordalqelSMTP"},
      {kClsidKey + "\\InprocServer32", modulePath},
      {kClsidKey + "\\ProgID", "qelSMTP.server.2"},
      {kClsidKey + "\\Programmable", ""},
      {kClsidKey + "\\Implemented Categories", ""},
      {cat, ""},
      {kClsidKey + "\\VersionIndependentProgID", "qelSMTP.server"},
  };
}

// Resolved, absolute path of the library, which is what InprocServer32 is expected to hold;
// canonical throws if the file does not exist.
std::string ModulePath() { return std::filesystem::canonical(QELSMTP_LIBRARY).string(); }
// The type library's registration leaf for version 1.0, locale 0, win32, whose default value is
// the .tlb path.
std::string TypeLibKey() { return "TypeLib\\{DF7D984E-5657-4467-BDB4-0175BDB6BDBA}\\1.0\\0\\win32"; }

// Runs a command line; its exit status, with its standard output and error in *output.
int RunCommand(const std::string& command, std::string* output) {
  // The shell redirects both streams into one file named by process ID, which is read back whole
  // and then removed.
  const std::string file = std::filesystem::temp_directory_path() / ("qelsmtp-run-" + std::to_string(::getpid()));
  const int status = std::system((command + " >" + file + " 2>&1").c_str());
  std::ifstream in(file);
  output->assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(file);
  // std::system returns a wait status; a command ended by a signal rather than an exit gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServerRegistration : public ::testing::Test {
 protected:
  // Every test starts from the same state: library loaded, threading code 2, and nothing
  // registered.
  void SetUp() override {
    ASSERT_NE(Server().module, nullptr) << QELSMTP_LIBRARY;
    ASSERT_NE(Server().registerServer, nullptr);
    ASSERT_NE(Server().threadingModel, nullptr);
    *Server().threadingModel = 2;
    // Unregistering first clears entries a previous test left;
    // UnregisterTwiceSucceedsAndRemovesEverything shows this succeeds even when nothing is
    // registered.
    ASSERT_EQ(Server().unregisterServer(), S_OK);
  }
  // Restored because ThreadingModelValueFollowsTheExportedCode leaves the last code it tried (7)
  // in place.
  void TearDown() override { *Server().threadingModel = 2; }
};

TEST_F(ServerRegistration, RegisterWritesEveryEntryAndTheTypeLibraryTwiceAlike) {
  // The second round registers over existing keys and must give exactly the same values.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Server().registerServer(), S_OK);
    for (const auto& [key, value] : Entries(ModulePath())) EXPECT_EQ(Read(key), value) << key;
    EXPECT_EQ(Read(kClsidKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    // The type library is expected beside the library with the last three characters replaced:
    // ".../libqelsmtp.so" loses "so" and the final dot to ".../libqelsmtp", which becomes
    // ".../libqelsmtp.tlb".
    const std::string tlb = ModulePath().substr(0, ModulePath().size() - 3) + ".tlb";
    EXPECT_EQ(Read(TypeLibKey()), tlb);
    EXPECT_EQ(Read("Interface\\{69188993-4DBB-4D67-1D04-113E1D061D0A}"), "DIqelSMTPActiveXServerDLL");
  }
}

TEST_F(ServerRegistration, UnregisterTwiceSucceedsAndRemovesEverything) {
  ASSERT_EQ(Server().registerServer(), S_OK);
  EXPECT_EQ(Server().unregisterServer(), S_OK);
  // A second unregister, with nothing left to remove, must still report S_OK.
  EXPECT_EQ(Server().unregisterServer(), S_OK);
  for (const auto& [key, value] : Entries(ModulePath())) EXPECT_EQ(Read(key), "<no key>") << key;
  // The type library's whole GUID key must go, not just the win32 leaf that registration wrote.
  EXPECT_EQ(Read("TypeLib\\{DF7D984E-5657-4467-BDB4-0175BDB6BDBA}"), "<no key>");
}

TEST_F(ServerRegistration, ThreadingModelValueFollowsTheExportedCode) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {{0, ""}, {1, ""}, {2, "Apartment"}, {3, "Neutral"}, {7, "Neutral"}};
  for (const auto& c : cases) {
    *Server().threadingModel = c.code;
    // Registration is repeated without unregistering, so each round must overwrite the previous
    // round's value.
    ASSERT_EQ(Server().registerServer(), S_OK);
    EXPECT_EQ(Read(kClsidKey + "\\InprocServer32", "ThreadingModel"), c.text) << c.code;
  }
}

TEST_F(ServerRegistration, EntryPointsAnswerUnknownClassesAndNeverUnload) {
  EXPECT_EQ(Server().canUnloadNow(), S_FALSE);
  const GUID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A non-null preset shows that a refused request clears the out pointer.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Server().getClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Server().getClassObject(kClsidGuid, IID_IClassFactory, nullptr), E_POINTER);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(Server().getClassObject(kClsidGuid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IDispatch* mail = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&mail)), S_OK);
  // Mixed case: name lookup must ignore case.
  OLECHAR name[] = u"sEnDmAiL";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(mail->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  OLECHAR bad[] = u"NoSuchMember";
  names[0] = bad;
  EXPECT_EQ(mail->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // A count of zero shows the test's reference was the only one on the new object.
  EXPECT_EQ(mail->Release(), 0u);
  EXPECT_EQ(factory->Release(), 1u);  // the class object stays for the library's life
  CoUninitialize();
}

// A client that binds through the type library calls members by the DISPIDs it gives: every
// member it describes must have the DISPID the object itself answers for that name.
TEST_F(ServerRegistration, TypeLibraryDispidsAreTheObjectsOwn) {
  ASSERT_EQ(Server().registerServer(), S_OK);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // Same .tlb path derivation as in the registration test.
  const std::string tlb = ModulePath().substr(0, ModulePath().size() - 3) + ".tlb";
  // Widens byte by byte, which is correct only for a path made of ASCII characters.
  const std::u16string widePath(tlb.begin(), tlb.end());
  ITypeLib* library = nullptr;
  // REGKIND_NONE loads the file without writing registry entries of its own.
  ASSERT_EQ(LoadTypeLibEx(widePath.c_str(), REGKIND_NONE, &library), S_OK) << tlb;
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kClsidGuid, &coclass), S_OK);
  HREFTYPE reference = 0;
  // Implemented type 0 is the coclass's first listed interface, the dispinterface whose members
  // are checked.
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &reference), S_OK);
  ITypeInfo* dispinterface = nullptr;
  ASSERT_EQ(coclass->GetRefTypeInfo(reference, &dispinterface), S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(Server().getClassObject(kClsidGuid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IDispatch* mail = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&mail)), S_OK);

  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(dispinterface->GetTypeAttr(&attributes), S_OK);
  ASSERT_GT(attributes->cFuncs, 10u);  // the mail object's properties and methods
  bool sawSendmail = false;
  for (UINT i = 0; i < attributes->cFuncs; ++i) {
    FUNCDESC* function = nullptr;
    ASSERT_EQ(dispinterface->GetFuncDesc(i, &function), S_OK);
    BSTR name = nullptr;
    // The member's name is taken from the type library by its memid, then looked up on the live
    // object.
    ASSERT_EQ(dispinterface->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr), S_OK);
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(mail->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    const std::string text(name, name + SysStringLen(name));
    EXPECT_EQ(id, function->memid) << text;
    // The type library spells the name in capitals; the flag is set only if SENDMAIL is described
    // as a method, not a property.
    if (text == "SENDMAIL") sawSendmail = (function->invkind & INVOKE_FUNC) != 0;
    SysFreeString(name);
    dispinterface->ReleaseFuncDesc(function);
  }
  EXPECT_TRUE(sawSendmail);
  dispinterface->ReleaseTypeAttr(attributes);
  mail->Release();
  factory->Release();
  dispinterface->Release();
  coclass->Release();
  library->Release();
  CoUninitialize();
}

// Activation keeps what it read from the registry; a change made by another process must be
// seen by the next activation in this one.
TEST_F(ServerRegistration, ActivationSeesRegistrationChangesMadeByAnotherProcess) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ASSERT_EQ(Server().registerServer(), S_OK);
  // Resolves the ProgID and creates the object through COM's own lookup, returning the first
  // failure; the object, if any, is released at once.
  const auto activate = [] {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"qelSMTP.server", &clsid);
    if (FAILED(hr)) return hr;
    IDispatch* d = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    if (d != nullptr) d->Release();
    return hr;
  };
  EXPECT_EQ(activate(), S_OK);
  // The second activation may be served from what the first one read.
  EXPECT_EQ(activate(), S_OK);
  std::string out;
  // The tool runs as a separate process, so this unregistration is a change this process did not
  // make.
  ASSERT_EQ(RunCommand(KORDAL_TOOL " regsvr /u '" + ModulePath() + "'", &out), 0) << out;
  // After the other process removed the entries, activation must fail rather than use what it read
  // earlier.
  EXPECT_TRUE(FAILED(activate()));
  ASSERT_EQ(RunCommand(KORDAL_TOOL " regsvr '" + ModulePath() + "'", &out), 0) << out;
  EXPECT_EQ(activate(), S_OK);
  CoUninitialize();
}

TEST(ServerRegistrationElsewhere, LongPathWithoutTypeLibraryRegistersTheWholePath) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qelsmtp-long-" + std::to_string(::getpid()));
  // Six 60-character segments add 366 characters (with their separators) to the temporary
  // directory, so the copy's path exceeds 255 characters whatever the temporary directory is.
  for (int i = 0; i < 6; ++i) dir /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "libqelsmtp.so";
  // The libraries it needs go with it (they are found beside it, as in an installation): the
  // versioned files and their links, as they lie.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QELSMTP_LIBRARY).parent_path())) {
    const std::string name = entry.path().filename().string();
    // Only shared objects and versioned names are copied, so no .tlb reaches the copy.
    // copy_symlinks reproduces links as links instead of copying their targets.
    if (name.ends_with(".so") || name.find(".so.") != std::string::npos)
      std::filesystem::copy(entry.path(), dir / entry.path().filename(), std::filesystem::copy_options::copy_symlinks);
  }
  const std::string registry = (dir / "registry.db").string();
  ASSERT_GT(copy.string().size(), 255u);
  std::string out;
  // KORDAL_REGISTRY points the tool at a registry file inside the temporary tree, so the registry
  // the other tests use is not touched.
  const std::string env = "KORDAL_REGISTRY='" + registry + "' ";
  EXPECT_EQ(RunCommand(env + KORDAL_TOOL " regsvr '" + copy.string() + "'", &out), 0) << out;
  EXPECT_EQ(RunCommand(env + KORDAL_TOOL " reg query 'HKCR\\" + kClsidKey + "\\InprocServer32'", &out), 0) << out;
  // The whole path must appear in the query output, so it was not cut at 255 characters.
  EXPECT_NE(out.find(copy.string()), std::string::npos) << out;
  // No type library beside the copy: none is registered (the key may not exist at all).
  RunCommand(env + KORDAL_TOOL " reg query 'HKCR\\TypeLib' /s", &out);
  EXPECT_EQ(out.find("DF7D984E"), std::string::npos) << out;
  // Removes the top directory, taking the copied libraries and the registry file with it.
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("qelsmtp-long-" + std::to_string(::getpid())));
}

TEST(ServerRegistrationElsewhere, RegistryThatCannotBeWrittenFailsRegistrationWithTheMessage) {
  std::string out;
  // No directory can be created under /proc, so the registry file cannot be written.
  const int status =
      RunCommand("KORDAL_REGISTRY=/proc/no-such-dir/registry.db " KORDAL_TOOL " regsvr '" + ModulePath() + "'", &out);
  EXPECT_NE(status, 0) << out;
  // The failure must be reported with this message text in the tool's output, not only through the
  // exit status.
  EXPECT_NE(out.find("ActiveX Server Registration Error Encountered"), std::string::npos) << out;
}

}  // namespace

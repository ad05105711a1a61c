// libkordal.so as the in-process server of "Kordal.PropertyCollection", from outside: the library
// is loaded by file as COM loads it, its entry points are found by name on its own handle, and
// DllRegisterServer / DllUnregisterServer write into this test's registry file. libqelsmtp.so,
// which links libkordal.so and exports the same names, is loaded into the same process: each
// library must register its own class with its own threading model. `kordal regsvr` runs the
// cases that need a registry that cannot be written.
#include <gtest/gtest.h>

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

// The registry's text form of the component's class identifier. kClsidGuid below holds the same
// value as a GUID, so Entries, Read and the class-object calls stay in agreement only while both
// are changed together.
constexpr const char* kClsid = "{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}";
constexpr GUID kClsidGuid = {0x0A59E48F, 0x3244, 0x4211, {0x97, 0xD8, 0x55, 0xA0, 0xCD, 0xBB, 0x4F, 0xE4}};
const std::string kClsidKey = std::string("CLSID\\") + kClsid;
// The mail library's class key. It is read only to check that registering one library leaves the
// other's InprocServer32 default and ThreadingModel as that library wrote them. mailClsid further
// down is its GUID form.
constexpr const char* kMailClsidKey = "CLSID\\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}";

using EntryFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// Handles looked up on one loaded library. A member stays null when the library or that export is
// missing, which is why SetUp and the mail test assert on them before calling through.
struct Library {
  HMODULE module = nullptr;
  EntryFn registerServer = nullptr, unregisterServer = nullptr, canUnloadNow = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  // Points at the library's exported variable itself. Writing through it changes the threading
  // model that the next DllRegisterServer of that same library writes.
  DWORD* threadingModel = nullptr;
};

// Looking up each export on the library's own handle keeps two libraries that export the same
// names apart. A failed load returns early with every pointer null.
Library Load(const char* path) {
  Library l;
  l.module = LoadLibraryA(path);
  if (l.module == nullptr) return l;
  l.registerServer = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllRegisterServer"));
  l.unregisterServer = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllUnregisterServer"));
  l.canUnloadNow = reinterpret_cast<EntryFn>(GetProcAddress(l.module, "DllCanUnloadNow"));
  l.getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(l.module, "DllGetClassObject"));
  l.threadingModel = reinterpret_cast<DWORD*>(GetProcAddress(l.module, "gdwThreadingModel"));
  return l;
}

// The function-local static loads each library once, on first use, and it is never freed here.
// Values written through threadingModel therefore carry over from one test to the next.
const Library& Kordal() {
  static const Library lib = Load(KORDAL_LIBRARY);
  return lib;
}
const Library& Mail() {
  static const Library lib = Load(QELSMTP_LIBRARY);
  return lib;
}

// A value under HKEY_CLASSES_ROOT; "<no key>" or "<no value>" when absent.
std::string Read(const std::string& key, const char* name = nullptr) {
  HKEY h = nullptr;
  // A missing key and a missing value give different markers, so a test can tell an unregistered
  // class from a key that lacks that value.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return "<no key>";
  // The buffer starts zeroed and size keeps one byte spare, so the result always ends in a NUL. A
  // value written as empty reads as "", not as "<no value>".
  char buffer[8192] = {};
  DWORD size = sizeof buffer - 1, type = 0;
  // A null name reads the key's default value.
  const LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  return st == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
}

// std::filesystem::canonical throws when the path does not exist. The InprocServer32 expectation
// is the absolute, link-resolved path of the library.
std::string Canonical(const char* path) { return std::filesystem::canonical(path).string(); }

// Gives each key a registration writes together with the default value expected under it; "" means
// the value is present but empty. After unregistering, every one of these keys must be gone.
std::map<std::string, std::string> Entries() {
  const std::string cat = kClsidKey + "\\Implemented Categories\\{40FC6ED5-2438-11CF-A3DB-080036F12502}";
  return {
      {"Kordal.PropertyCollection.1", "Kordal+ PropertyCollection"},
      {"Kordal.PropertyCollection.1\\CLSID", kClsid},
      {"Kordal.PropertyCollection", "Kordal+ PropertyCollection"},
      {"Kordal.PropertyCollection\\CLSID", kClsid},
      {"Kordal.PropertyCollection\\CurVer", "Kordal.PropertyCollection.1"},
      {kClsidKey, "Kordal+ PropertyCollection"},
      {kClsidKey + "\\InprocServer32", Canonical(KORDAL_LIBRARY)},
      {kClsidKey + "\\ProgID", "Kordal.PropertyCollection.1"},
      {kClsidKey + "\\Programmable", ""},
      {kClsidKey + "\\Implemented Categories", ""},
      {cat, ""},
      {kClsidKey + "\\VersionIndependentProgID", "Kordal.PropertyCollection"},
  };
}

// Runs the command through the shell with stdout and stderr sent to a file named after this
// process id, then reads the file back and deletes it. Returns the exit code, or -1 when the
// command did not exit normally.
int RunCommand(const std::string& command, std::string* output) {
  const std::string file =
      std::filesystem::temp_directory_path() / ("kordal-property-run-" + std::to_string(::getpid()));
  const int status = std::system((command + " >" + file + " 2>&1").c_str());
  std::ifstream in(file);
  output->assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PropertyServer : public ::testing::Test {
 protected:
  // Unregistering first gives each test the same empty start, whatever an earlier test or run left
  // in the registry file.
  void SetUp() override {
    ASSERT_NE(Kordal().module, nullptr) << KORDAL_LIBRARY;
    ASSERT_NE(Kordal().registerServer, nullptr);
    ASSERT_NE(Kordal().unregisterServer, nullptr);
    ASSERT_NE(Kordal().threadingModel, nullptr);
    ASSERT_EQ(Kordal().unregisterServer(), S_OK);
  }
};

// The two register rounds check that registering over an existing registration leaves the same
// entries. The two unregister rounds check that removing entries already gone still answers S_OK.
TEST_F(PropertyServer, RegisterWritesEveryEntryTwiceAlikeAndUnregisterRemovesThem) {
  EXPECT_EQ(*Kordal().threadingModel, 3u) << "set when the library is loaded";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Kordal().registerServer(), S_OK);
    for (const auto& [key, value] : Entries()) EXPECT_EQ(Read(key), value) << key;
    EXPECT_EQ(Read(kClsidKey + "\\InprocServer32", "ThreadingModel"), "Neutral");
    EXPECT_EQ(Read(kClsidKey + "\\TypeLib"), "<no key>") << "the component has no type library";
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Kordal().unregisterServer(), S_OK);
    for (const auto& [key, value] : Entries()) EXPECT_EQ(Read(key), "<no key>") << key;
  }
}

TEST_F(PropertyServer, EntryPointsAnswerUnknownClassesAndNeverUnload) {
  EXPECT_EQ(Kordal().canUnloadNow(), S_FALSE);
  const GUID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Kordal().getClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // A null output pointer is refused with E_POINTER.
  EXPECT_EQ(Kordal().getClassObject(kClsidGuid, IID_IClassFactory, nullptr), E_POINTER);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(Kordal().getClassObject(kClsidGuid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IDispatch* pc = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&pc)), S_OK);
  // Zero after a single release shows CreateInstance handed back exactly one reference.
  EXPECT_EQ(pc->Release(), 0u);
  EXPECT_EQ(factory->Release(), 1u);  // the class object stays for the library's life
  CoUninitialize();
}

// Both servers in one process: the names they both export are found on each one's own handle,
// and each library's registration reads its own threading model.
TEST_F(PropertyServer, EachServerInOneProcessRegistersItsOwnClass) {
  ASSERT_NE(Mail().module, nullptr) << QELSMTP_LIBRARY;
  ASSERT_NE(Mail().registerServer, nullptr);
  ASSERT_NE(Mail().threadingModel, nullptr);
  // Different addresses show that each name was resolved in its own library rather than to the
  // first loaded definition.
  EXPECT_NE(Mail().registerServer, Kordal().registerServer);
  EXPECT_NE(Mail().getClassObject, Kordal().getClassObject);
  EXPECT_NE(Mail().threadingModel, Kordal().threadingModel);
  EXPECT_EQ(*Kordal().threadingModel, 3u);
  EXPECT_EQ(*Mail().threadingModel, 2u);

  struct Case {
    DWORD mail, kordal;
    const char *mailText, *kordalText;
  } const cases[] = {
      {2, 3, "Apartment", "Neutral"},
      {0, 3, "", "Neutral"},
      {2, 1, "Apartment", ""},
  };
  // Each case sets both variables and then registers both libraries. A library that read the
  // other's variable, or wrote over the other's class key, would show as a mismatch. Per the
  // table, 3 gives "Neutral", 2 gives "Apartment", and 0 and 1 give an empty value.
  for (const Case& c : cases) {
    *Mail().threadingModel = c.mail;
    *Kordal().threadingModel = c.kordal;
    ASSERT_EQ(Kordal().registerServer(), S_OK);
    ASSERT_EQ(Mail().registerServer(), S_OK);
    EXPECT_EQ(Read(kClsidKey + "\\InprocServer32", "ThreadingModel"), c.kordalText) << c.mail << "/" << c.kordal;
    EXPECT_EQ(Read(std::string(kMailClsidKey) + "\\InprocServer32", "ThreadingModel"), c.mailText)
        << c.mail << "/" << c.kordal;
    EXPECT_EQ(Read(kClsidKey + "\\InprocServer32"), Canonical(KORDAL_LIBRARY));
    EXPECT_EQ(Read(std::string(kMailClsidKey) + "\\InprocServer32"), Canonical(QELSMTP_LIBRARY));
  }
  *Mail().threadingModel = 2;
  *Kordal().threadingModel = 3;
  // Only the mail class is removed here; the kordal entries go at the SetUp of any later
  // PropertyServer test.
  EXPECT_EQ(Mail().unregisterServer(), S_OK);

  // Each class object is its own library's.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const GUID mailClsid = {0x5AC4F5FF, 0xFA59, 0x4658, {0xB5, 0xF9, 0x5F, 0xB1, 0x41, 0x14, 0x6F, 0xA0}};
  void* out = reinterpret_cast<void*>(0x1);
  // Each DllGetClassObject answers only its own class. It also clears the out pointer when it
  // refuses, which the 0x1 sentinel exposes.
  EXPECT_EQ(Kordal().getClassObject(mailClsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Mail().getClassObject(kClsidGuid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  CoUninitialize();
}

TEST(PropertyServerElsewhere, RegistryThatCannotBeWrittenReportsTheClassError) {
  std::string out;
  // The library path is made canonical and single-quoted for the shell, so the tool loads the same
  // file the other tests register. The registry path lies under /proc in a directory that does not
  // exist.
  const int status = RunCommand(
      "KORDAL_REGISTRY=/proc/no-such-dir/registry.db " KORDAL_TOOL " regsvr '" + Canonical(KORDAL_LIBRARY) + "'", &out);
  EXPECT_EQ(status, 5) << out;  // the entry point failed
  EXPECT_NE(out.find("ActiveX Server Registration Error Encountered"), std::string::npos) << out;
  EXPECT_NE(out.find("0x80040201"), std::string::npos) << "SELFREG_E_CLASS: " << out;
}

}  // namespace

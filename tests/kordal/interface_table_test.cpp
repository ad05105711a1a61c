// The interface table (registration, the underscore rule, look-ups by identifier, text and
// symbol), run-time dispinterfaces, the registry helpers on a real registry file, and the
// path splitter.
#include <cstdlib>
#include <string>

#include <winreg.h>

#include "kordal/ids/dos_path.h"
#include "kordal/ids/registry_helpers.h"
#include "object_model_fixture.h"

namespace {

using host::Usual;

// SetUp leaves the interface table with no entries; TearDown re-enters the standard interfaces so
// later tests find them registered.
class InterfaceTable : public ::testing::Test {
 protected:
  void SetUp() override { kordal::ResetInterfaceSymbols(); }
  void TearDown() override { objtest::EnterStandardInterfaces(); }
};

TEST_F(InterfaceTable, RegistrationAndTheUnderscoreRule) {
  // Registration takes the plain name but records the underscored one: a second try answers
  // CO_E_OBJISREG, only IUnknown_ reports registered, and the identifier maps back to IUnknown_.
  EXPECT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("IUnknown")), S_OK);
  EXPECT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("IUnknown")), CO_E_OBJISREG);
  EXPECT_FALSE(kordal::KordalIsInterfaceRegistered(host::Sym("IUnknown")));
  EXPECT_TRUE(kordal::KordalIsInterfaceRegistered(host::Sym("IUnknown_")));
  EXPECT_EQ(kordal::KordalInterfaceOfGUID("{00000000-0000-0000-C000-000000000046}"), host::Sym("IUnknown_"));
  // An unknown name and the null symbol both answer CLASS_E_CLASSNOTAVAILABLE and add nothing, so
  // one entry remains.
  EXPECT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("INoSuchInterface")), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(kordal::KordalRegisterCOMInterface(host::Symbol()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(kordal::InterfaceTableSnapshot().Len(), 1u);
  // The host-callable form answers the same HRESULT as a long and adds the second entry.
  EXPECT_EQ(host::CallFunction("KordalRegisterCOMInterface", host::Sym("IDispatch")).GetLong(), S_OK);
  EXPECT_EQ(kordal::InterfaceTableSnapshot().Len(), 2u);
}

TEST_F(InterfaceTable, LookUpsByIdentifierTextAndSymbol) {
  ASSERT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("IDispatch")), S_OK);
  const std::string lower = "{00020400-0000-0000-c000-000000000046}";
  // KordalSymbolOfIID accepts an IID object or text, lower case included.
  EXPECT_EQ(kordal::KordalSymbolOfIID(host::CreateInstance("IIDIDispatch")), host::Sym("IDispatch_"));
  EXPECT_EQ(kordal::KordalSymbolOfIID(Usual(lower)), host::Sym("IDispatch_"));
  // KordalInterfaceOfGUID finds nothing for lower-case text, though upper-case text matches.
  EXPECT_TRUE(kordal::KordalInterfaceOfGUID(lower).IsNull());
  EXPECT_EQ(kordal::InterfaceSymbolOfGuid(IID_IDispatch), host::Sym("IDispatch_"));
  // IUnknown answers null because only IDispatch was registered in this test.
  EXPECT_TRUE(kordal::InterfaceSymbolOfGuid(IID_IUnknown).IsNull());
  // An unregistered symbol gives an all-zero NULLGUID.
  Usual none = kordal::KordalIIDOfInterfaceSymbol(host::Sym("IStorage"));
  EXPECT_EQ(host::ClassName(none), host::Sym("NULLGUID"));
  EXPECT_EQ(host::IVarGet(none, "GUIDString").GetString(), "{00000000-0000-0000-0000-000000000000}");
  // A registered symbol answers an instance of its own IID class.
  EXPECT_EQ(host::ClassName(kordal::KordalIIDOfInterfaceSymbol(host::Sym("IDispatch_"))), host::Sym("IIDIDispatch"));
  // Malformed text raises the library error and answers the null symbol.
  Usual caught;
  host::Symbol s = host::Sym("X");
  // ProtectErrors runs the first lambda and hands any raised error to the second; caught being an
  // object shows the malformed text raised.
  host::ProtectErrors([&] { s = kordal::KordalSymbolOfIID(Usual("{not a guid}")); },
                      [&](const Usual& e) { caught = e; });
  EXPECT_TRUE(caught.IsObject());
}

TEST_F(InterfaceTable, TwoSymbolsWithOneIdentifierAnswerTheFirst) {
  // The static flag makes repeated runs in one process declare IIDIMyDispatch once; the interface
  // table is still reset by SetUp each time.
  static bool declared = false;
  if (!declared) {
    // IIDIMyDispatch derives from IIDIDispatch, so IMyDispatch registers with the same identifier
    // as IDispatch.
    host::DeclareClass(host::Sym("IIDIMyDispatch"), host::Sym("IIDIDispatch"));
    declared = true;
  }
  // IMyDispatch is registered first, and both look-ups then answer it rather than IDispatch.
  ASSERT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("IMyDispatch")), S_OK);
  ASSERT_EQ(kordal::KordalRegisterCOMInterface(host::Sym("IDispatch")), S_OK);
  EXPECT_EQ(kordal::InterfaceSymbolOfGuid(IID_IDispatch), host::Sym("IMyDispatch"));
  EXPECT_EQ(kordal::KordalInterfaceOfGUID("{00020400-0000-0000-C000-000000000046}"), host::Sym("IMyDispatch"));
}

TEST_F(InterfaceTable, RunTimeDispinterfaceNamesAvoidTakenOnes) {
  // An empty array of pairs registers nothing and still answers S_OK.
  EXPECT_EQ(kordal::KordalRegisterDISPInterfaces(Usual(host::Array::New(0))), S_OK);
  static bool declared = false;
  if (!declared) {
    // Foo is a class to pair with an identifier, and IFOO a name already taken; the generated
    // dispinterface name must still begin IFOO_.
    host::DeclareClass(host::Sym("Foo"), host::Symbol());
    host::DeclareClass(host::Sym("IFOO"), host::Symbol());
    declared = true;
  }
  // The table is measured rather than assumed empty; the NotAClass pair adds no entry, so only
  // Foo's adds one.
  const size_t before = kordal::DispInterfaceTableSnapshot().Len();
  host::Array pairs =
      host::Array::Of({host::Array::Of({host::Sym("NotAClass"), "{B0000000-0000-0000-0000-000000000000}"}),
                       host::Array::Of({host::Sym("Foo"), "{B0000000-0000-0000-0000-000000000001}"})});
  ASSERT_EQ(kordal::KordalRegisterDISPInterfaces(Usual(pairs)), S_OK);
  host::Array table = kordal::DispInterfaceTableSnapshot();
  ASSERT_EQ(table.Len(), before + 1);
  // Host arrays are 1-based, so Get(Len()) is the newest entry; its item 2 is the dispinterface
  // symbol and item 3 the IID class named IID plus that symbol.
  const host::Array entry = table.Get(table.Len()).GetArray();
  const std::string disp(host::Symbol2String(entry.Get(2).GetSymbol()));
  EXPECT_EQ(disp.substr(0, 5), "IFOO_");
  EXPECT_EQ(std::string(host::Symbol2String(entry.Get(3).GetSymbol())), "IID" + disp);
  // The generated dispinterface class derives from IDispatch_.
  EXPECT_TRUE(host::IsClassOf(entry.Get(2).GetSymbol(), host::Sym("IDispatch_")));
  // The IID class's constructor gives the identifier of its entry; it is in the interface table.
  Usual iid = host::CreateInstance(entry.Get(3).GetSymbol());
  EXPECT_EQ(host::IVarGet(iid, "GUIDString").GetString(), "{B0000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(kordal::KordalInterfaceOfGUID("{B0000000-0000-0000-0000-000000000001}"), entry.Get(2).GetSymbol());
  // Once its pair is registered, FindDispInterfaceForClass answers true for Foo.
  EXPECT_TRUE(kordal::FindDispInterfaceForClass(host::Sym("Foo"), nullptr));
}

class RegistryHelpers : public ::testing::Test {
 protected:
  // Reads one value under HKEY_CURRENT_USER into a 256-byte buffer, answering a marker string when
  // the key or the value is missing.
  static std::string ReadValue(const char* key, const char* name, DWORD* type, DWORD* size) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
    char buffer[256] = {};
    *size = sizeof buffer;
    const LSTATUS s = RegQueryValueExA(h, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), size);
    RegCloseKey(h);
    return s == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
  }
};

TEST_F(RegistryHelpers, WriteValuesAndRemoveKeysDeepestFirst) {
  const char* key = "Software\\KordalObjectsTest\\Sub";
  // Expected sizes: the 15-character path plus its zero is 16, Apartment is 9 plus 1, and empty
  // text is 1.
  struct Case {
    const char* value;
    const char* name;
    DWORD size;  // bytes with the terminating zero
  } cases[] = {{"C:\\x\\server.dll", "", 16}, {"Apartment", "ThreadingModel", 10}, {"", "Empty", 1}};
  for (const Case& k : cases) {
    // An empty name writes the key's default value, which ReadValue reads with a null name.
    ASSERT_TRUE(kordal::KordalCreateRegKeyValuePair(HKEY_CURRENT_USER, key, k.value, k.name)) << k.name;
    DWORD type = 0, size = 0;
    EXPECT_EQ(ReadValue(key, k.name[0] ? k.name : nullptr, &type, &size), k.value);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, k.size) << k.name;
  }
  // Host form: a predefined key as a number.
  EXPECT_TRUE(
      host::CallFunction("KordalCreateRegKeyValuePair", Usual(uint32_t(0x80000001u)), key, "v", "Host").GetLogic());
  // A key that still has a sub-key cannot be removed, so removal goes deepest first; removing a
  // key that is gone also answers false.
  EXPECT_FALSE(kordal::KordalRemoveRegKey(HKEY_CURRENT_USER, "Software\\KordalObjectsTest"));  // has a sub-key
  EXPECT_TRUE(kordal::KordalRemoveRegKey(HKEY_CURRENT_USER, key));
  EXPECT_TRUE(kordal::KordalRemoveRegKey(HKEY_CURRENT_USER, "Software\\KordalObjectsTest"));
  EXPECT_FALSE(kordal::KordalRemoveRegKey(HKEY_CURRENT_USER, "Software\\KordalObjectsTest"));
}

// An unregistered CLSID gives a failing HRESULT and clears the output, which started as x.
TEST_F(RegistryHelpers, ProgIdOfAnUnknownClassIsEmpty) {
  std::string progId = "x";
  const HRESULT hr =
      kordal::QuenProgIDFromCLSID(host::CreateInstance("CLSID", "{99999999-0000-0000-0000-000000000009}"), &progId);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(progId, "");
}

// Widths shown: the extension keeps seven characters with its dot (.longex), and the directory
// keeps 255 (a backslash and 254 d), losing its trailing backslash; a bare name has an empty drive
// and directory.
TEST(SplitDOSPath, PartsAndTheirWidths) {
  struct Case {
    std::string path, drive, dir, name, ext;
  } cases[] = {
      {"C:\\dir\\sub\\name.ext", "C:", "\\dir\\sub\\", "name", ".ext"},
      {"name", "", "", "name", ""},
      {"C:\\d\\file.longextension", "C:", "\\d\\", "file", ".longex"},
      {"C:\\" + std::string(300, 'd') + "\\f.x", "C:", "\\" + std::string(254, 'd'), "f", ".x"},
  };
  for (const Case& k : cases) {
    const kordal::DosPathParts p = kordal::SplitDOSPath(k.path);
    EXPECT_EQ(p.drive, k.drive) << k.path;
    EXPECT_EQ(p.dir, k.dir) << k.path;
    EXPECT_EQ(p.name, k.name) << k.path;
    EXPECT_EQ(p.ext, k.ext) << k.path;
  }
}

}  // namespace

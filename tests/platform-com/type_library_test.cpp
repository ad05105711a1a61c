// Type libraries: reading the platform's type library files (good and bad), ITypeLib and
// ITypeInfo answers, and the registry entries RegisterTypeLib writes and UnRegisterTypeLib
// removes.
#include <fstream>

#include "com_test_support.h"

using namespace com_test;

namespace {

const char* kGoodLibrary =
    "KORDAL-TYPELIB 1\n"
    "# a comment\n"
    "library {11112222-3333-4444-5555-666677778888} 2.10 MailLib lcid=0 flags=8 help=\"Mail \\\"sender\\\"\"\n"
    "\n"
    "dispinterface {AAAA0000-0000-0000-0000-000000000001} IMail\n"
    "  1 Send method\n"
    "  2 Subject propget\n"
    "  2 Subject propput\n"
    "  -4 _NewEnum\n"
    "end\n"
    "coclass {AAAA0000-0000-0000-0000-000000000002} Mail\n"
    "  interface IMail default\n"
    "end\n";

std::u16string WriteFile(const std::string& name, const std::string& text) {
  std::filesystem::path path = ScratchDir() / name;
  std::ofstream(path, std::ios::binary) << text;
  return Wide(path.string());
}

class TypeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(apartment_.result(), S_OK); }
  Apartment apartment_;
};

}  // namespace

TEST_F(TypeLibraryTest, ReadsLibraryInterfacesAndMembers) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(WriteFile("good.ktlb", kGoodLibrary).c_str(), &lib), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->wMajorVerNum, 2);
  EXPECT_EQ(attr->wMinorVerNum, 10);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  EXPECT_EQ(attr->wLibFlags, LIBFLAG_FHASDISKIMAGE);
  EXPECT_EQ(attr->guid.Data1, 0x11112222u);
  lib->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(name), "MailLib");
  EXPECT_EQ(Narrow(doc), "Mail \"sender\"");
  SysFreeString(name);
  SysFreeString(doc);
  ASSERT_EQ(lib->GetTypeInfoCount(), 2u);

  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib->GetTypeInfo(0, &info), S_OK);
  TYPEATTR* typeAttr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&typeAttr), S_OK);
  EXPECT_EQ(typeAttr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(typeAttr->cFuncs, 4);
  info->ReleaseTypeAttr(typeAttr);

  std::u16string member = u"subJECT";
  LPOLESTR names[] = {member.data()};
  MEMBERID id = 0;
  ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 2);
  std::u16string unknown = u"Nothing";
  names[0] = unknown.data();
  EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, MEMBERID_NIL);
  BSTR found[2] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(-4, found, 2, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Narrow(found[0]), "_NewEnum");
  SysFreeString(found[0]);
  EXPECT_EQ(info->GetNames(99, found, 2, &count), TYPE_E_ELEMENTNOTFOUND);
  FUNCDESC* func = nullptr;
  ASSERT_EQ(info->GetFuncDesc(2, &func), S_OK);
  EXPECT_EQ(func->memid, 2);
  EXPECT_EQ(func->invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(func->funckind, FUNC_DISPATCH);
  info->ReleaseFuncDesc(func);
  info->Release();

  // The coclass leads to its interface.
  ASSERT_EQ(lib->GetTypeInfo(1, &info), S_OK);
  HREFTYPE ref = 0;
  INT flags = 0;
  ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(info->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  ITypeInfo* implemented = nullptr;
  ASSERT_EQ(info->GetRefTypeInfo(ref, &implemented), S_OK);
  ASSERT_EQ(implemented->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(name), "IMail");
  SysFreeString(name);
  implemented->Release();
  info->Release();

  std::u16string probe = u"imail";
  BOOL isName = FALSE;
  ASSERT_EQ(lib->IsName(probe.data(), 0, &isName), S_OK);
  EXPECT_TRUE(isName);
  EXPECT_EQ(Narrow(probe.c_str()), "IMail");
  GUID iid = {0xAAAA0000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  ASSERT_EQ(lib->GetTypeInfoOfGuid(iid, &info), S_OK);
  ITypeLib* container = nullptr;
  UINT index = 9;
  ASSERT_EQ(info->GetContainingTypeLib(&container, &index), S_OK);
  EXPECT_EQ(container, lib);
  EXPECT_EQ(index, 0u);
  container->Release();
  info->Release();
  EXPECT_EQ(lib->Release(), 0u);
}

TEST_F(TypeLibraryTest, BadFilesGiveTheirCodes) {
  std::string header = "KORDAL-TYPELIB 1\nlibrary {11112222-3333-4444-5555-666677778888} 1.0 L\n";
  struct Case {
    const char* name;
    std::string text;
    HRESULT expected;
  } cases[] = {
      {"plain text", "hello, world\n", TYPE_E_INVALIDSTATE},
      {"binary", std::string("MZ\0\0\x90\x00", 6), TYPE_E_INVALIDSTATE},
      {"empty", "", TYPE_E_INVALIDSTATE},
      {"newer format", "KORDAL-TYPELIB 2\n", TYPE_E_UNSUPFORMAT},
      {"no library line", "KORDAL-TYPELIB 1\n", TYPE_E_INVDATAREAD},
      {"bad libid", "KORDAL-TYPELIB 1\nlibrary {1111} 1.0 L\n", TYPE_E_INVDATAREAD},
      {"bad version", "KORDAL-TYPELIB 1\nlibrary {11112222-3333-4444-5555-666677778888} 1 L\n", TYPE_E_INVDATAREAD},
      {"unterminated interface", header + "dispinterface {AAAA0000-0000-0000-0000-000000000001} I\n 1 A\n",
       TYPE_E_INVDATAREAD},
      {"one DISPID, two names", header + "dispinterface {AAAA0000-0000-0000-0000-000000000001} I\n 1 A\n 1 B\nend\n",
       TYPE_E_INVDATAREAD},
      {"bad DISPID", header + "dispinterface {AAAA0000-0000-0000-0000-000000000001} I\n x A\nend\n",
       TYPE_E_INVDATAREAD},
      {"undeclared interface", header + "coclass {AAAA0000-0000-0000-0000-000000000002} C\n interface I\nend\n",
       TYPE_E_INVDATAREAD},
      {"unterminated help", "KORDAL-TYPELIB 1\nlibrary {11112222-3333-4444-5555-666677778888} 1.0 L help=\"x\n",
       TYPE_E_INVDATAREAD},
  };
  int n = 0;
  for (const Case& c : cases) {
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLib(WriteFile("bad" + std::to_string(n++) + ".ktlb", c.text).c_str(), &lib), c.expected)
        << c.name;
    EXPECT_EQ(lib, nullptr) << c.name;
  }
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadTypeLib(Wide((ScratchDir() / "missing.ktlb").string()).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(Wide(ScratchDir().string()).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
}

TEST_F(TypeLibraryTest, RegistrationWritesAndRemovesTheWindowsEntries) {
  std::u16string path = WriteFile("mail.ktlb", kGoodLibrary);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib), S_OK);
  const std::string version = "TypeLib\\{11112222-3333-4444-5555-666677778888}\\2.a";
  EXPECT_EQ(ClassesRootValue(version), "<missing>");
  std::u16string helpDir = u"/usr/share/doc/mail";
  ASSERT_EQ(RegisterTypeLib(lib, path.c_str(), helpDir.c_str()), S_OK);
  EXPECT_EQ(ClassesRootValue(version), "Mail \"sender\"");
  EXPECT_EQ(ClassesRootValue(version + "\\0\\win32"), Narrow(path.c_str()));
  EXPECT_EQ(ClassesRootValue(version + "\\FLAGS"), "8");
  EXPECT_EQ(ClassesRootValue(version + "\\HELPDIR"), "/usr/share/doc/mail");
  const std::string itf = "Interface\\{AAAA0000-0000-0000-0000-000000000001}";
  EXPECT_EQ(ClassesRootValue(itf), "IMail");
  EXPECT_EQ(ClassesRootValue(itf + "\\TypeLib"), "{11112222-3333-4444-5555-666677778888}");
  EXPECT_EQ(ClassesRootValue(itf + "\\TypeLib", "Version"), "2.a");
  EXPECT_EQ(ClassesRootValue(itf + "\\ProxyStubClsid32"), "{00020420-0000-0000-C000-000000000046}");
  // The coclass is no interface.
  EXPECT_EQ(ClassesRootValue("Interface\\{AAAA0000-0000-0000-0000-000000000002}"), "<missing>");
  lib->Release();

  GUID libid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
  EXPECT_EQ(UnRegisterTypeLib(libid, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);  // another version
  ASSERT_EQ(UnRegisterTypeLib(libid, 2, 10, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(ClassesRootValue(version), "<missing>");
  EXPECT_EQ(ClassesRootValue(itf), "<missing>");
  EXPECT_EQ(ClassesRootValue("TypeLib\\{11112222-3333-4444-5555-666677778888}"), "<missing>");
  EXPECT_EQ(UnRegisterTypeLib(libid, 2, 10, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);

  // LoadTypeLibEx can register on the way.
  ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib), S_OK);
  EXPECT_EQ(ClassesRootValue(itf), "IMail");
  lib->Release();
}

// ITypeLib and ITypeInfo over a parsed type library file, and LoadTypeLib / LoadTypeLibEx.
// Only dispinterfaces and coclasses exist in these libraries: a dispinterface's members are
// FUNC_DISPATCH functions without parameter descriptions; there are no variables.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../base/com_object.h"
#include "com_internal.h"
#include "kpguids.h"
#include "oleauto.h"
#include "type_library_model.h"
#include "base/entry_guard.h"

namespace kp::com {

namespace {

// Narrows the UTF-16 name first, then folds only ASCII A-Z, so other bytes must match exactly.
// Lengths are compared after narrowing: "Item" matches u"ITEM", but "Item" never matches u"Items".
bool SameNameIgnoringCase(const std::string& a, const char16_t* b) {
  std::string narrow = Narrow(b);
  if (narrow.size() != a.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = narrow[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The length is passed explicitly, so the BSTR holds exactly the widened text. A null result means
// the allocation failed, and callers turn that into E_OUTOFMEMORY.
BSTR Bstr(const std::string& text) {
  std::u16string wide = Widen(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Fills the optional name / doc string / help context / help file outputs.
HRESULT Documentation(const std::string& name, const std::string& help, BSTR* pName, BSTR* pDoc, DWORD* pContext,
                      BSTR* pHelpFile) {
  // Every requested output is cleared before anything is allocated, so a failing call leaves nulls
  // and 0 behind. The help context always stays 0 and the help file always stays null.
  if (pName) *pName = nullptr;
  if (pDoc) *pDoc = nullptr;
  if (pHelpFile) *pHelpFile = nullptr;
  if (pContext) *pContext = 0;
  if (pName && !(*pName = Bstr(name))) return E_OUTOFMEMORY;
  // An empty help string leaves the doc string null instead of allocating an empty BSTR. If
  // allocating the doc string fails, the name already handed out is freed, so the caller never
  // receives half a result.
  if (pDoc && !help.empty() && !(*pDoc = Bstr(help))) {
    if (pName) {
      SysFreeString(*pName);
      *pName = nullptr;
    }
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

class TypeLib;

// Describes the entry at index_ of the shared, immutable parsed library. It holds a reference on
// the ITypeLib that created it, taken in the constructor and dropped in the destructor, so
// GetContainingTypeLib can always return a live owner.
class TypeInfo final : public kp::ComObject<TypeInfo, ITypeInfo> {
 public:
  TypeInfo(ITypeLib* owner, std::shared_ptr<const TypeLibrary> library, UINT index)
      : owner_(owner), library_(std::move(library)), index_(index) {
    owner_->AddRef();
  }

  // A type info keeps the library it came from alive.
  ~TypeInfo() { owner_->Release(); }

  // The TYPEATTR is allocated with new and must go back through ReleaseTypeAttr, which deletes it.
  // Zeroing it first leaves every field this library does not record at 0.
  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (!ppTypeAttr) return E_INVALIDARG;
    auto* attr = new (std::nothrow) TYPEATTR;
    if (!attr) return E_OUTOFMEMORY;
    std::memset(attr, 0, sizeof *attr);
    const TypeDefinition& type = Type();
    attr->guid = type.guid;
    attr->lcid = library_->lcid;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->typekind = type.kind;
    attr->cFuncs = static_cast<WORD>(type.members.size());
    attr->cImplTypes = static_cast<WORD>(type.implemented.size());
    // Seven slots are the three IUnknown and four IDispatch methods, so on a 64-bit build this is
    // 56 bytes. Coclasses have no vtable of their own and report 0.
    attr->cbSizeVft = type.kind == TKIND_DISPATCH ? static_cast<WORD>(7 * sizeof(void*)) : 0;
    attr->cbSizeInstance = sizeof(void*);
    attr->cbAlignment = sizeof(void*);
    attr->wTypeFlags = type.kind == TKIND_DISPATCH ? TYPEFLAG_FDISPATCHABLE : TYPEFLAG_FCANCREATE;
    attr->wMajorVerNum = library_->major;
    attr->wMinorVerNum = library_->minor;
    *ppTypeAttr = attr;
    return S_OK;
  }
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp) *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  // The index is a position in the members list, not a DISPID. No parameters are described, so
  // cParams stays 0 from the memset.
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    const TypeDefinition& type = Type();
    if (index >= type.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    auto* desc = new (std::nothrow) FUNCDESC;
    if (!desc) return E_OUTOFMEMORY;
    std::memset(desc, 0, sizeof *desc);
    const TypeMember& member = type.members[index];
    desc->memid = member.id;
    desc->funckind = FUNC_DISPATCH;
    desc->invkind = member.kind;
    desc->callconv = CC_STDCALL;
    // A put or putref returns nothing, so it gets VT_VOID. Methods and getters return VT_VARIANT.
    desc->elemdescFunc.tdesc.vt = (member.kind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) ? VT_VOID : VT_VARIANT;
    *ppFuncDesc = desc;
    return S_OK;
  }
  // These libraries have no variables, so every index is reported as not found.
  HRESULT GetVarDesc(UINT, VARDESC** ppVarDesc) override {
    if (ppVarDesc) *ppVarDesc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The member is looked up by DISPID. A cMaxNames of 0 still succeeds, with a count of 0.
  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
    if (!rgBstrNames || !pcNames) return E_INVALIDARG;
    *pcNames = 0;
    const TypeMember* member = Member(memid);
    if (!member) return TYPE_E_ELEMENTNOTFOUND;
    if (cMaxNames == 0) return S_OK;
    if (!(rgBstrNames[0] = Bstr(member->name))) return E_OUTOFMEMORY;
    *pcNames = 1;  // parameter names are not recorded in these libraries
    return S_OK;
  }
  // The HREFTYPE handed out is the index of the implemented dispinterface in the library's type
  // list. GetRefTypeInfo takes exactly that value back as an index.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
    if (!pRefType) return E_INVALIDARG;
    const TypeDefinition& type = Type();
    if (index >= type.implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = static_cast<HREFTYPE>(type.implemented[index].typeIndex);
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override {
    if (!pImplTypeFlags) return E_INVALIDARG;
    const TypeDefinition& type = Type();
    if (index >= type.implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = type.implemented[index].flags;
    return S_OK;
  }
  // Every output slot is set to MEMBERID_NIL before matching, so names that cannot be resolved
  // read as NIL. For example, {"Open", "mode"} yields Open's DISPID and NIL, and the call returns
  // DISP_E_UNKNOWNNAME.
  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
    if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
    if (!rgszNames[0]) return E_INVALIDARG;
    for (const TypeMember& member : Type().members) {
      if (!SameNameIgnoringCase(member.name, rgszNames[0])) continue;
      pMemId[0] = member.id;
      // Named arguments cannot be resolved: no parameter names are recorded.
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    return DISP_E_UNKNOWNNAME;
  }
  // Only dispinterfaces can be invoked. An unknown DISPID is rejected here before the call is
  // forwarded, and the library's lcid is passed on to the instance.
  HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (!pvInstance) return E_INVALIDARG;
    if (Type().kind != TKIND_DISPATCH) return TYPE_E_WRONGTYPEKIND;
    if (!Member(memid)) return DISP_E_MEMBERNOTFOUND;
    // A dispinterface is called through the instance's own IDispatch.
    auto* dispatch = static_cast<IDispatch*>(pvInstance);
    return dispatch->Invoke(memid, IID_NULL, library_->lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override {
    // MEMBERID_NIL asks about the type itself. Members carry no help string, so for them only the
    // name can be filled.
    const TypeDefinition& type = Type();
    if (memid == MEMBERID_NIL)
      return Documentation(type.name, type.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    const TypeMember* member = Member(memid);
    if (!member) return TYPE_E_ELEMENTNOTFOUND;
    return Documentation(member->name, std::string(), pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  }
  // There are no module types, so there are no DLL entries. The outputs are cleared and the call
  // fails.
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName, WORD* pwOrdinal) override {
    if (pBstrDllName) *pBstrDllName = nullptr;
    if (pBstrName) *pBstrName = nullptr;
    if (pwOrdinal) *pwOrdinal = 0;
    return TYPE_E_BADMODULEKIND;
  }
  // Each call creates a new TypeInfo that shares the owner and the parsed data. The range check
  // keeps Type() inside the types vector.
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (hRefType >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    auto* info = new (std::nothrow) TypeInfo(owner_, library_, hRefType);
    if (!info) return E_OUTOFMEMORY;
    *ppTInfo = info;
    return S_OK;
  }
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) override {
    if (ppv) *ppv = nullptr;
    return TYPE_E_BADMODULEKIND;
  }
  // Only a coclass can be instantiated, and it is created through normal activation using its GUID
  // as the CLSID.
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override {
    if (!ppvObj) return E_INVALIDARG;
    *ppvObj = nullptr;
    if (Type().kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
    return CoCreateInstance(Type().guid, pUnkOuter, CLSCTX_SERVER, riid, ppvObj);
  }
  // No mops are recorded, so the call succeeds with a null string.
  HRESULT GetMops(MEMBERID, BSTR* pBstrMops) override {
    if (!pBstrMops) return E_INVALIDARG;
    *pBstrMops = nullptr;
    return S_OK;
  }
  // Both outputs are optional. A returned library carries its own added reference, which the
  // caller must release.
  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override {
    if (ppTLib) {
      owner_->AddRef();
      *ppTLib = owner_;
    }
    if (pIndex) *pIndex = index_;
    return S_OK;
  }
  // These deletes match the plain new used in GetTypeAttr and GetFuncDesc.
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { delete pFuncDesc; }
  void ReleaseVarDesc(VARDESC* pVarDesc) override { delete pVarDesc; }

 private:
  // index_ is range-checked by every creator (GetTypeInfo and GetRefTypeInfo), so this indexing
  // stays in bounds.
  const TypeDefinition& Type() const { return library_->types[index_]; }
  // This is a linear search by DISPID. A property's get and put share one DISPID, so the member
  // listed first in the file is the one returned.
  const TypeMember* Member(MEMBERID id) const {
    for (const TypeMember& member : Type().members)
      if (member.id == id) return &member;
    return nullptr;
  }

  // This is a raw pointer, but it owns the reference taken in the constructor.
  ITypeLib* owner_;
  std::shared_ptr<const TypeLibrary> library_;
  UINT index_;
};

// The root object over a parsed library. Every TypeInfo it hands out keeps it alive, and all of
// them share the same immutable TypeLibrary data.
class TypeLib final : public kp::ComObject<TypeLib, ITypeLib> {
 public:
  explicit TypeLib(std::shared_ptr<const TypeLibrary> library) : library_(std::move(library)) {}

  UINT GetTypeInfoCount() override { return static_cast<UINT>(library_->types.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    auto* info = new (std::nothrow) TypeInfo(this, library_, index);
    if (!info) return E_OUTOFMEMORY;
    *ppTInfo = info;
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_INVALIDARG;
    if (index >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = library_->types[index].kind;
    return S_OK;
  }
  // The parser rejects duplicate GUIDs, so at most one type can match.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = nullptr;
    for (UINT i = 0; i < library_->types.size(); ++i)
      if (library_->types[i].guid == guid) return GetTypeInfo(i, ppTinfo);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The TLIBATTR is allocated with new and released through ReleaseTLibAttr.
  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_INVALIDARG;
    auto* attr = new (std::nothrow) TLIBATTR;
    if (!attr) return E_OUTOFMEMORY;
    attr->guid = library_->libid;
    attr->lcid = library_->lcid;
    attr->syskind = library_->syskind;
    attr->wMajorVerNum = library_->major;
    attr->wMinorVerNum = library_->minor;
    attr->wLibFlags = library_->flags;
    *ppTLibAttr = attr;
    return S_OK;
  }
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp) *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override {
    // An index of -1 means the library itself. Any other negative index, or one past the end, is
    // not found.
    if (index == -1)
      return Documentation(library_->name, library_->help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    if (index < 0 || static_cast<size_t>(index) >= library_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeDefinition& type = library_->types[index];
    return Documentation(type.name, type.help, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  }
  // Types are searched in file order, and a type's own name is checked before its members. The
  // first hit wins.
  HRESULT IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (!szNameBuf || !pfName) return E_INVALIDARG;
    *pfName = FALSE;
    const std::string* match = nullptr;
    for (const TypeDefinition& type : library_->types) {
      if (SameNameIgnoringCase(type.name, szNameBuf)) match = &type.name;
      for (const TypeMember& member : type.members)
        if (!match && SameNameIgnoringCase(member.name, szNameBuf)) match = &member.name;
      if (match) break;
    }
    if (!match) return S_OK;
    // As documented, the buffer receives the name as the library spells it (same length).
    std::u16string spelled = Widen(*match);
    std::memcpy(szNameBuf, spelled.data(), spelled.size() * sizeof(OLECHAR));
    *pfName = TRUE;
    return S_OK;
  }
  // On entry *pcFound is the capacity of both arrays; on return it is the number filled. Each type
  // yields at most one hit, and a hit on a type's own name reports MEMBERID_NIL.
  HRESULT FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId, USHORT* pcFound) override {
    if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
    USHORT wanted = *pcFound, found = 0;
    for (UINT i = 0; i < library_->types.size() && found < wanted; ++i) {
      const TypeDefinition& type = library_->types[i];
      MEMBERID id = MEMBERID_NIL;
      bool hit = SameNameIgnoringCase(type.name, szNameBuf);
      // Once a hit is found, later members are skipped, so the first matching member's DISPID is
      // kept.
      for (const TypeMember& member : type.members)
        if (!hit && SameNameIgnoringCase(member.name, szNameBuf)) {
          hit = true;
          id = member.id;
        }
      if (!hit) continue;
      // If creating a type info fails, the ones already handed out are released and the count is
      // reset to 0, so the caller gets all results or none.
      HRESULT hr = GetTypeInfo(i, &ppTInfo[found]);
      if (FAILED(hr)) {
        for (USHORT k = 0; k < found; ++k) ppTInfo[k]->Release();
        *pcFound = 0;
        return hr;
      }
      rgMemId[found++] = id;
    }
    *pcFound = found;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

 private:
  std::shared_ptr<const TypeLibrary> library_;
};

// The path as the file system knows it (see server_libraries.cpp for the same rule).
std::string FilePath(LPCOLESTR file) {
  // Backslashes are converted only when the path has no "/". For example, "lib\\app.tlb" becomes
  // "lib/app.tlb", while "a/b\\c" is left as it is.
  std::string path = Narrow(file);
  if (path.find('/') == std::string::npos && path.find('\\') != std::string::npos)
    for (char& c : path)
      if (c == '\\') c = '/';
  return path;
}

}  // namespace

// *typeLib is written only on success.
HRESULT CreateTypeLibObject(std::shared_ptr<const TypeLibrary> library, ITypeLib** typeLib) {
  auto* object = new (std::nothrow) TypeLib(std::move(library));
  if (!object) return E_OUTOFMEMORY;
  *typeLib = object;
  return S_OK;
}

}  // namespace kp::com

WINOLEAUTAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  return kp::Guarded([&]() -> HRESULT {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    // The regkind check accepts only values from REGKIND_DEFAULT to REGKIND_NONE.
    if (!szFile || !*szFile || regkind < REGKIND_DEFAULT || regkind > REGKIND_NONE) return E_INVALIDARG;
    std::string path = kp::com::FilePath(szFile);
    std::shared_ptr<const kp::com::TypeLibrary> library;
    HRESULT hr = kp::com::ReadTypeLibraryFile(path, &library);
    if (FAILED(hr)) return hr;
    ITypeLib* typeLib = nullptr;
    hr = kp::com::CreateTypeLibObject(library, &typeLib);
    if (FAILED(hr)) return hr;
    // With REGKIND_DEFAULT, the library is registered only when it was named without a directory.
    // The registered path is the resolved absolute path, or the path as given if realpath fails.
    bool bareName = path.find('/') == std::string::npos;
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && bareName)) {
      char* full = ::realpath(path.c_str(), nullptr);
      std::u16string fullPath = kp::com::Widen(full ? full : path);
      std::free(full);
      hr = RegisterTypeLib(typeLib, fullPath.c_str(), nullptr);
      if (FAILED(hr)) {
        // If registration fails, the new library object is released so that it does not leak.
        typeLib->Release();
        return hr;
      }
    }
    *pptlib = typeLib;
    return S_OK;
  });
}

// Uses the default registration rule of LoadTypeLibEx.
WINOLEAUTAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

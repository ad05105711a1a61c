// The in-process server shell: the generated classes of a server (COM-object class,
// dispinterface class, IID class), `DllGetClassObject` with its component created on first use,
// `DllRegisterServer` with its registry entries and type library, `DllUnregisterServer`, and the
// writer of a server's type library.
#include "kordal/server/inproc_server.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/com_objects.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/guid_functions.h"
#include "kordal/ids/interface_table.h"
#include "kordal/inproc_server.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/dispatch_object.h"
#include "kordal/objects/interface_def.h"
#include "kordal/objects/public_services.h"
#include "kordal/server/class_factory.h"
#include "kordal/server/component.h"
#include "kordal/server/library_start.h"

namespace kordal {
namespace {

// The longest module path asked for (the platform's own limit is PATH_MAX, below this).
constexpr DWORD kMaxModulePath = 32768;
// The text of the message box shown when a registry write fails.
constexpr const char* kRegistrationError = "ActiveX Server Registration Error Encountered";
// SELFREG_E_CLASS: DllRegisterServer could not write its class entries.
constexpr HRESULT kSelfRegClass = static_cast<HRESULT>(0x80040201u);

// One component per served CLSID, made on the first DllGetClassObject and never released.
struct ShellState {
  // The mutex guards the components map. KordalInprocGetClassObject also holds it to make class
  // objects one at a time.
  std::mutex mutex;
  std::map<std::string, host::Usual> components;
};
ShellState& Shell() {
  static ShellState* s = new ShellState;  // never destroyed: COM may call in while the process ends
  return *s;
}

// The key is upper-cased, so CLSID texts that differ only in case share one component. The first
// call initializes the library and makes a non-local component with the single pair {clsid,
// class}. A failed creation is not stored, so the next call tries again.
host::Usual ComponentFor(const KordalInprocServerValues& v) {
  ShellState& s = Shell();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string key = host::Upper(v.clsid);
  auto it = s.components.find(key);
  if (it != s.components.end()) return it->second;
  KordalInitialize(host::Usual(0));
  host::Array pair = host::Array::Of({host::Usual(std::string(v.clsid)), host::Usual(host::Sym(v.comObjectClass))});
  host::Usual args[] = {host::Usual(false), host::Usual(host::Array::Of({host::Usual(pair)}))};
  host::Usual component = host::CreateInstance(host::Sym("COMComponent"), host::Args(args, 2));
  if (component.IsObject()) s.components.emplace(key, component);
  return component;
}

// MultiByteToWideChar is called twice: the first call measures the result and the second converts.
// Empty or invalid UTF-8 answers an empty string.
std::u16string Utf16(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(out.data()), n);
  return out;
}

// Code 2 gives "Apartment", codes above 2 give "Neutral", and 0 or 1 give an empty value.
const char* ThreadingModelText(uint32_t code) {
  if (code == 2) return "Apartment";
  if (code > 2) return "Neutral";
  return "";
}

HRESULT RegisterTypeLibraryBeside(const std::string& modulePath) {
  const std::string path = KordalTypeLibraryPathFor(modulePath);
  std::error_code ec;
  // When no regular .tlb file sits beside the module, this is success and nothing is registered.
  if (!std::filesystem::is_regular_file(path, ec)) return S_OK;
  const std::u16string wide = Utf16(path);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(reinterpret_cast<LPCOLESTR>(wide.c_str()), &lib);
  // A null library from a successful LoadTypeLib is reported as E_FAIL.
  if (FAILED(hr) || lib == nullptr) return FAILED(hr) ? hr : E_FAIL;
  hr = RegisterTypeLib(lib, reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  lib->Release();
  return hr;
}

}  // namespace

// Example: "C:/srv/mail.dll" gives "C:/srv/mail.tlb". A dot only in a directory part, as in
// "C:/a.b/mail", is ignored, giving "C:/a.b/mail.tlb".
std::string KordalTypeLibraryPathFor(std::string_view modulePath) {
  const size_t slash = modulePath.find_last_of('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = modulePath.find_last_of('.');
  std::string out(modulePath.substr(0, dot != std::string_view::npos && dot > nameStart ? dot : modulePath.size()));
  return out + ".tlb";
}

bool KordalModulePath(const void* moduleAddress, std::string* path) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT means there is no module handle to free afterwards.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(moduleAddress), &module))
    return false;
  // The buffer sizes tried are 260, 520, 1040, 2080, 4160, 8320 and 16640; the next doubling,
  // 33280, exceeds kMaxModulePath.
  for (DWORD size = MAX_PATH; size <= kMaxModulePath; size *= 2) {
    std::string buffer(size, '\0');
    // The last error is cleared first so that a stale ERROR_INSUFFICIENT_BUFFER is not mistaken
    // for truncation.
    SetLastError(0);
    const DWORD n = GetModuleFileNameA(module, buffer.data(), size);
    if (n == 0) return false;
    // A full buffer may be a cut path: ask again with more room.
    if (n < size - 1 || (n < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER)) {
      buffer.resize(n);
      *path = std::move(buffer);
      return true;
    }
  }
  // Every buffer size was too small.
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

HRESULT KordalDeclareCOMObjectClass(std::string_view comObjectClass, std::string_view hostClass,
                                    std::string_view dispInterfaceClass, std::function<host::Usual()> owner) noexcept {
  HRESULT hr = E_FAIL;
  host::Boundary([&] {
    const host::Symbol name = host::String2Symbol(std::string(comObjectClass));
    // An existing class is never redeclared. It answers S_FALSE if it is already a COM-object
    // class, and E_FAIL otherwise.
    if (host::IsClass(name)) {
      hr = IsCOMObjectClass(name) ? S_FALSE : E_FAIL;
      return;
    }
    host::Class* cls = host::DeclareClass(name, host::Sym("COMObject"));
    if (cls == nullptr) return;
    const host::Symbol hostSym = host::String2Symbol(std::string(hostClass));
    const host::Symbol dispSym =
        dispInterfaceClass.empty() ? host::Symbol() : host::String2Symbol(std::string(dispInterfaceClass));
    // Each Init makes a new host object and wraps it as IDispatch_, plus the dispinterface when
    // one is given, both over that same object. The owner is looked up at each Init, so a
    // component made after declaration is found.
    host::DeclareMethod(cls, host::Sym("Init"), [hostSym, dispSym, owner](host::Object& self, host::Args a) {
      host::Usual object = host::CreateInstance(hostSym);
      host::Array defs = host::Array::New(0);
      defs.Append(NewInterfaceDef(host::Sym("IDispatch_"), nullptr, object));
      if (!dispSym.IsNull()) defs.Append(NewInterfaceDef(dispSym, nullptr, object));
      static_cast<COMObject&>(self).Init(defs, owner ? owner() : host::Usual(), a.At(0), a.At(1));
      return host::Usual(&self);
    });
    hr = S_OK;
  });
  return hr;
}

HRESULT KordalInprocServerInit(const KordalInprocServerValues& v) noexcept {
  HRESULT hr = E_FAIL;
  host::Boundary([&] {
    const std::string clsid = host::Upper(v.clsid);
    // The owner is looked up by the upper-cased CLSID at call time, under the shell mutex. It is
    // nil until DllGetClassObject has made the component.
    auto owner = [clsid]() {
      ShellState& s = Shell();
      std::lock_guard<std::mutex> lock(s.mutex);
      auto it = s.components.find(clsid);
      return it == s.components.end() ? host::Usual() : it->second;
    };
    // A server without a dispinterface of its own is served through IDispatch_ alone.
    if (v.dispInterfaceClass == nullptr) {
      hr = KordalDeclareCOMObjectClass(v.comObjectClass, v.hostClass, "", owner);
      if (hr == S_FALSE) hr = S_OK;
      return;
    }
    const host::Symbol dispSym = host::Sym(v.dispInterfaceClass);
    const host::Symbol iidSym = host::Sym(v.dispInterfaceIidClass);
    // Classes that already exist are reused rather than redeclared.
    if (!host::IsClass(dispSym) && host::DeclareClass(dispSym, host::Sym("IDispatch_")) == nullptr) return;
    if (!host::IsClass(iidSym)) {
      host::Class* iid = host::DeclareClass(iidSym, host::Sym("IID"));
      if (iid == nullptr) return;
      const std::string text = v.dispInterfaceIid;
      // The IID class ignores its arguments and always initializes from the stored IID text.
      host::DeclareMethod(iid, host::Sym("Init"), [text](host::Object& self, host::Args) {
        host::Usual arg{text};
        static_cast<GuidObject&>(self).Init(host::Args(&arg, 1));
        return host::Usual(&self);
      });
    }
    // The mail server has no secondary dispinterfaces; the call keeps the shell's order.
    (void)KordalRegisterDISPInterfaces(host::Array::New(0));
    const HRESULT registered = KordalRegisterCOMInterface(dispSym);
    // An interface that is already registered counts as success, so calling init again does not
    // fail.
    if (FAILED(registered) && registered != CO_E_OBJISREG) {
      hr = registered;
      return;
    }
    hr = KordalDeclareCOMObjectClass(v.comObjectClass, v.hostClass, v.dispInterfaceClass, owner);
    if (hr == S_FALSE) hr = S_OK;
  });
  return hr;
}

HRESULT KordalInprocGetClassObject(const KordalInprocServerValues& v, REFCLSID rclsid, REFIID riid,
                                   void** ppv) noexcept {
  // *ppv is cleared before anything else, so every early return leaves it null. While the punt
  // flag is set, the answer is E_UNEXPECTED and the host is never entered.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (Globals().glPunt.load(std::memory_order_acquire)) return E_UNEXPECTED;
  HRESULT hr = E_UNEXPECTED;
  host::Usual caught;
  const bool ok = host::Boundary(
      [&] {
        host::Usual component = ComponentFor(v);
        auto* c = host::ObjectAs<COMComponent>(component);
        if (c == nullptr) return;
        GUID wanted = rclsid;
        // The first lookup runs without the shell lock. The check is repeated under that lock
        // before any class object is created.
        host::Usual classObject = c->GetCOMClassObject(host::Usual::Ptr(&wanted));
        if (!classObject.IsObject()) {
          std::string text;
          if (FAILED(QuenStringFromIID(host::Usual::Ptr(&wanted), &text))) {
            hr = CLASS_E_CLASSNOTAVAILABLE;
            return;
          }
          const host::Symbol cls = c->GetCOMObjectClassName(text);
          if (cls.IsNull()) {
            hr = CLASS_E_CLASSNOTAVAILABLE;
            return;
          }
          // Two threads asking at once make one class object: look again under the shell's lock.
          std::lock_guard<std::mutex> lock(Shell().mutex);
          classObject = c->GetCOMClassObject(host::Usual::Ptr(&wanted));
          if (!classObject.IsObject()) {
            // The definition carries the class symbol and a CLSID object for the wanted GUID. The
            // class object is made unregistered, and its owner is set to the component so that
            // LockServer reaches the component.
            host::Usual defArgs[] = {host::Usual(cls), NewGuidObject("CLSID", wanted)};
            host::Usual def = host::CreateInstance(host::Sym("COMObjectDef"), host::Args(defArgs, 2));
            host::Usual clsArgs[] = {def, host::Usual(false)};
            classObject = host::CreateInstance(host::Sym("COMClassObject"), host::Args(clsArgs, 2));
            if (auto* made = host::ObjectAs<COMClassObject>(classObject); made != nullptr)
              made->SetOwnerObject(component);
          }
        }
        auto* co = host::ObjectAs<COMClassObject>(classObject);
        hr = co == nullptr ? E_UNEXPECTED : InterfaceQueryInterface(*co, riid, ppv);
      },
      &caught);
  // An error raised in the host becomes a library error's code, or E_FAIL.
  if (!ok) hr = HresultOfCaught(caught);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT KordalInprocRegisterServer(const KordalInprocServerValues& v) noexcept {
  HRESULT hr = S_OK;
  const bool completed = host::Boundary([&] {
    std::string path;
    if (!KordalModulePath(v.moduleAddress, &path)) {
      const DWORD error = GetLastError();
      // A zero last error is reported as ERROR_FILENAME_EXCED_RANGE, so a failed path lookup never
      // answers success.
      hr = HRESULT_FROM_WIN32(error != 0 ? error : ERROR_FILENAME_EXCED_RANGE);
      return;
    }
    const std::string clsidKey = std::string("CLSID\\") + v.clsid;
    const std::string category = clsidKey + "\\Implemented Categories\\" + v.category;
    struct Write {
      std::string key;
      std::string value;
      const char* valueName;
    };
    // Writes run in order, and the first failure shows the box and answers SELFREG_E_CLASS. Keys
    // already written are left in place.
    const Write writes[] = {
        {v.versionedProgId, v.description, ""},
        {std::string(v.versionedProgId) + "\\CLSID", v.clsid, ""},
        {v.progId, v.description, ""},
        {std::string(v.progId) + "\\CLSID", v.clsid, ""},
        {std::string(v.progId) + "\\CurVer", v.versionedProgId, ""},
        {clsidKey, v.description, ""},
        {clsidKey + "\\InprocServer32", path, ""},
        {clsidKey + "\\InprocServer32", ThreadingModelText(v.threadingModel ? *v.threadingModel : 0), "ThreadingModel"},
        {clsidKey + "\\ProgID", v.versionedProgId, ""},
        {clsidKey + "\\Programmable", "", ""},
        {clsidKey + "\\Implemented Categories", "", ""},
        {category, "", ""},
        {clsidKey + "\\VersionIndependentProgID", v.progId, ""},
    };
    for (const Write& w : writes) {
      if (!KordalCreateRegKeyValuePair(HKEY_CLASSES_ROOT, w.key, w.value, w.valueName)) {
        MessageBoxA(nullptr, kRegistrationError, nullptr, MB_OK);
        hr = kSelfRegClass;
        return;
      }
    }
    // The type library's registration result becomes the result of DllRegisterServer.
    hr = RegisterTypeLibraryBeside(path);
  });
  // An error raised in the host answers E_UNEXPECTED.
  return completed ? hr : E_UNEXPECTED;
}

HRESULT KordalInprocUnregisterServer(const KordalInprocServerValues& v) noexcept {
  HRESULT hr = S_OK;
  const bool completed = host::Boundary([&] {
    const std::string clsidKey = std::string("CLSID\\") + v.clsid;
    // Child keys are listed before their parents. Each removal result is ignored.
    const std::string keys[] = {
        std::string(v.versionedProgId) + "\\CLSID",
        std::string(v.progId) + "\\CLSID",
        std::string(v.progId) + "\\CurVer",
        v.versionedProgId,
        v.progId,
        clsidKey + "\\InprocServer32",
        clsidKey + "\\ThreadingModel",
        clsidKey + "\\ProgID",
        clsidKey + "\\Programmable",
        clsidKey + "\\Implemented Categories\\" + v.category,
        clsidKey + "\\Implemented Categories",
        clsidKey + "\\VersionIndependentProgID",
        clsidKey,
    };
    for (const std::string& k : keys) (void)KordalRemoveRegKey(HKEY_CLASSES_ROOT, k);
    if (v.typeLibId == nullptr) return;
    GUID libid{};
    const std::u16string wide = Utf16(v.typeLibId);
    // A type library id that does not parse, or parses to the null GUID, skips unregistering and
    // still answers S_OK.
    if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &libid)) || libid == GUID{}) return;
    hr = UnRegisterTypeLib(libid, v.typeLibMajor, v.typeLibMinor, 0, SYS_WIN32);
    // A registry access failure while unregistering the type library is treated as success.
    if (hr == TYPE_E_REGISTRYACCESS) hr = S_OK;
  });
  return completed ? hr : E_UNEXPECTED;
}

HRESULT KordalWriteTypeLibrary(const KordalInprocServerValues& v, const char* path) noexcept {
  HRESULT hr = E_FAIL;
  host::Boundary([&] {
    const host::Symbol hostSym = host::Sym(v.hostClass);
    const host::Class* cls = host::FindClass(hostSym);
    // A missing host class, type library id or dispinterface answers E_FAIL without writing any
    // file.
    if (cls == nullptr || v.typeLibId == nullptr || v.dispInterfaceClass == nullptr) return;
    // The DISPIDs a served object answers: the interface's own members take places in the table
    // too (they get no entry of their own here).
    const PublicServiceTable table(ServedDispatchNames(hostSym));
    std::string text = "KORDAL-TYPELIB 1\n";
    text += "# Generated from the public members of the host class " + std::string(v.hostClass) + ".\n";
    text += "library " + std::string(v.typeLibId) + " " + std::to_string(v.typeLibMajor) + "." +
            std::to_string(v.typeLibMinor) + " " + v.hostClass + "Lib help=\"" + v.description + "\"\n";
    text += "dispinterface " + std::string(v.dispInterfaceIid) + " " + v.dispInterfaceClass + "\n";
    for (uint32_t i = 1; i <= table.Count(); ++i) {
      // DISPIDs are kPublicServiceBase plus the 1-based table position; for instance, position 3
      // gives kPublicServiceBase + 3.
      const DISPID id = static_cast<DISPID>(kPublicServiceBase + i);
      const std::string name(table.NameOfDispid(id));
      const host::Symbol s = table.SymbolOfDispid(id);
      const std::string prefix = "  " + std::to_string(id) + " " + name + " ";
      // A method gets a single "method" line. Otherwise a field gives both propget and propput, an
      // Access alone gives propget, and an Assign alone gives propput. A name with none of these
      // gets no line.
      if (cls->FindMethod(s) != nullptr) {
        text += prefix + "method\n";
        continue;
      }
      const bool field = cls->FindField(s) != nullptr;
      if (field || cls->FindAccess(s) != nullptr) text += prefix + "propget\n";
      if (field || cls->FindAssign(s) != nullptr) text += prefix + "propput\n";
    }
    text += "end\ncoclass " + std::string(v.clsid) + " " + v.hostClass + "\n  interface " + v.dispInterfaceClass +
            " default\nend\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream state after close decides the result, so a failed open or write answers E_FAIL.
    hr = out ? S_OK : E_FAIL;
  });
  return hr;
}

void RegisterInprocServer() {
  host::Def("KordalTypeLibraryPathFor",
            [](const std::string& modulePath) { return KordalTypeLibraryPathFor(modulePath); });
}

}  // namespace kordal

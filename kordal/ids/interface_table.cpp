// The interface table and the dispinterface table: registration, look-ups between symbols,
// identifiers and texts, the run-time dispinterface and IID classes, and the host functions of
// the same names.
#include "kordal/ids/interface_table.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <host/builder.h>
#include <host/class.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <host/text.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/guid_functions.h"

namespace kordal {
namespace {

// Hashes the 16 bytes as two 64-bit halves, multiplying the first before mixing it with the
// second.
struct GuidHash {
  size_t operator()(const GUID& g) const noexcept {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

// One immutable state of the interface table. Readers load the current pointer and use it
// without a lock; writers build the next state under the mutex and publish it.
struct InterfaceSnapshot {
  std::vector<InterfaceEntry> entries;
  // Several symbols may share one GUID; emplace keeps the first, so look-ups by GUID return the
  // earliest registration.
  std::unordered_map<GUID, host::Symbol, GuidHash> bySymbolOfGuid;  // first registration wins
  // Symbol number maps to an index into entries of the same snapshot.
  std::unordered_map<uint32_t, size_t> bySymbol;                    // symbol number -> entry
};

struct InterfaceTableState {
  // Serialises writers only: each writer copies the current snapshot, so two unserialised writers
  // would lose one another's entry.
  std::mutex writer;
  std::atomic<const InterfaceSnapshot*> current{nullptr};
  // Every snapshot ever published: a reader may still hold any of them.
  std::vector<std::unique_ptr<InterfaceSnapshot>> published;
  // The dispinterface list has its own lock and no snapshots, so its readers take this mutex.
  std::mutex dispMutex;
  std::vector<DispInterfaceEntry> dispEntries;
};

// Never destroyed: host code may look interfaces up while the process ends.
InterfaceTableState& State() {
  static InterfaceTableState* state = new InterfaceTableState;
  return *state;
}

const InterfaceSnapshot* Current() noexcept {
  const InterfaceSnapshot* s = State().current.load(std::memory_order_acquire);
  // Before the first publish readers get an empty snapshot, never null.
  static const InterfaceSnapshot kEmpty;
  return s != nullptr ? s : &kEmpty;
}

void Publish(std::unique_ptr<InterfaceSnapshot> next) {
  InterfaceTableState& st = State();
  // The release store pairs with the acquire load in Current, so a reader that sees the pointer
  // also sees the snapshot's contents.
  st.current.store(next.get(), std::memory_order_release);
  st.published.push_back(std::move(next));
  // Runs after the store, so the host-visible mirror is built from the snapshot just published.
  // Callers hold the writer lock.
  Globals().sgoInterfaceSymbols = InterfaceTableSnapshot();
}

HRESULT RegisterInterface(host::Symbol name) {
  if (name.IsNull()) return CLASS_E_CLASSNOTAVAILABLE;
  // The IID class name is "IID" plus the upper-cased name. For example, IStream leads to the class
  // name IIDISTREAM.
  const std::string upper = host::Upper(host::Symbol2String(name));
  const host::Symbol iidClass = host::String2Symbol("IID" + upper);
  if (!host::IsClass(iidClass)) return CLASS_E_CLASSNOTAVAILABLE;
  host::Usual iidObject = host::CreateInstance(iidClass);
  const GuidObject* guid = host::ObjectAs<GuidObject>(iidObject);
  std::string text;
  // The text is read before taking the lock, because building the IID object and its text runs
  // host code.
  const HRESULT hr = QuenStringFromIID(iidObject, &text);
  if (FAILED(hr)) return hr;
  if (guid == nullptr || guid->Ptr() == nullptr) return E_UNEXPECTED;
  host::Symbol stored = name;
  // The two base interfaces are keyed under IUNKNOWN_ and IDISPATCH_, so look-ups by symbol must
  // use those names.
  if (upper == "IUNKNOWN" || upper == "IDISPATCH") stored = host::String2Symbol(upper + "_");

  InterfaceTableState& st = State();
  std::lock_guard<std::mutex> lock(st.writer);
  const InterfaceSnapshot* cur = Current();
  // A symbol already present fails with CO_E_OBJISREG and publishes nothing. A new symbol with a
  // known GUID is still added.
  if (cur->bySymbol.count(stored.number) != 0) return CO_E_OBJISREG;
  // Copy on write: each registration copies the whole table, which costs time linear in the number
  // of entries.
  auto next = std::make_unique<InterfaceSnapshot>(*cur);
  next->entries.push_back(InterfaceEntry{text, stored, *guid->Ptr(), iidObject});
  next->bySymbol.emplace(stored.number, next->entries.size() - 1);
  next->bySymbolOfGuid.emplace(*guid->Ptr(), stored);  // keeps an earlier entry's answer
  Publish(std::move(next));
  return S_OK;
}

host::Symbol SymbolArg(const host::Usual& v) {
  host::Symbol s;
  // A failed conversion gives the null symbol, which RegisterInterface rejects with
  // CLASS_E_CLASSNOTAVAILABLE.
  if (!host::Convert<host::Symbol>::From(v, s)) return host::Symbol();
  return s;
}

// The constructor of every run-time IID class: its identifier is the text of its dispinterface
// entry, handed to the inherited GUID constructor.
host::Usual RuntimeIidInit(host::Object& self, host::Args) {
  const host::Usual me(&self);
  // Matching is by the object's exact class name, so an instance of a class derived from a
  // run-time IID class finds no entry.
  const host::Symbol cls = host::ClassName(me);
  std::string text;
  {
    InterfaceTableState& st = State();
    std::lock_guard<std::mutex> lock(st.dispMutex);
    for (const DispInterfaceEntry& e : st.dispEntries) {
      if (e.iidClass == cls) {
        text = e.iidText;
        break;
      }
    }
  }
  // No entry gives the text of a NULLGUID instance, so the identifier falls back to the all-zero
  // value.
  if (text.empty()) {
    host::Usual nullGuid = host::CreateInstance(host::Sym("NULLGUID"));
    (void)QuenStringFromIID(nullGuid, &text);
  }
  // The text is copied and the lock released before the inherited constructor runs, because that
  // constructor executes host code.
  const host::Member* super = host::FindSuperMethod(me, host::Sym("Init"));
  if (super != nullptr) {
    host::Usual arg(text);
    host::CallMember(super, me, host::Args(&arg, 1));
  }
  return me;
}

}  // namespace

HRESULT KordalRegisterCOMInterface(host::Symbol name) {
  HRESULT hr = E_UNEXPECTED;
  // If the boundary stops the registration, hr keeps E_UNEXPECTED.
  host::Boundary([&] { hr = RegisterInterface(name); });
  return hr;
}

// Reads without any lock; IUnknown and IDispatch are found only under their underscore names.
bool KordalIsInterfaceRegistered(host::Symbol name) { return Current()->bySymbol.count(name.number) != 0; }

host::Symbol KordalInterfaceOfGUID(std::string_view text) {
  // A linear scan with exact, case-sensitive text comparison; the first matching entry wins.
  for (const InterfaceEntry& e : Current()->entries)
    if (e.iidText == text) return e.symbol;
  return host::Symbol();
}

host::Symbol InterfaceSymbolOfGuid(const GUID& iid) noexcept {
  const InterfaceSnapshot* s = Current();
  auto it = s->bySymbolOfGuid.find(iid);
  return it == s->bySymbolOfGuid.end() ? host::Symbol() : it->second;
}

host::Symbol KordalSymbolOfIID(const host::Usual& id) {
  if (const GUID* g = GuidOf(id); g != nullptr) return InterfaceSymbolOfGuid(*g);
  std::string text;
  const HRESULT hr = QuenStringFromIID(id, &text);
  if (FAILED(hr)) {
    // The failure is raised through KordalGenComError, and the null symbol is returned.
    KordalGenComError(hr);
    return host::Symbol();
  }
  return KordalInterfaceOfGUID(text);
}

host::Usual KordalIIDOfInterfaceSymbol(host::Symbol name) {
  const InterfaceSnapshot* s = Current();
  auto it = s->bySymbol.find(name.number);
  // Returns the IID object stored at registration, the same instance each time, rather than a
  // copy.
  if (it != s->bySymbol.end()) return s->entries[it->second].iidObject;
  return host::CreateInstance(host::Sym("NULLGUID"));
}

bool IidOfInterfaceSymbol(host::Symbol name, GUID* iid) noexcept {
  const InterfaceSnapshot* s = Current();
  auto it = s->bySymbol.find(name.number);
  if (it == s->bySymbol.end()) {
    // iid must not be null: on a miss it is zeroed.
    std::memset(iid, 0, sizeof(GUID));
    return false;
  }
  *iid = s->entries[it->second].iid;
  return true;
}

void ResetInterfaceSymbols() {
  InterfaceTableState& st = State();
  std::lock_guard<std::mutex> lock(st.writer);
  // Older snapshots stay alive in published, so a reader that is still walking one is not
  // affected.
  Publish(std::make_unique<InterfaceSnapshot>());
}

host::Array InterfaceTableSnapshot() {
  host::Array out = host::Array::New(0);
  for (const InterfaceEntry& e : Current()->entries)
    out.Append(host::Array::Of({host::Usual(e.iidText), host::Usual(e.symbol), e.iidObject}));
  return out;
}

HRESULT KordalRegisterDISPInterfaces(const host::Usual& pairs) {
  HRESULT result = S_OK;
  const bool completed = host::Boundary([&] {
    if (!pairs.IsArray()) return;
    const host::Array list = pairs.GetArray();
    const host::Symbol dispatchClass = host::Sym("IDispatch_");
    const host::Symbol iidClass = host::Sym("IID");
    // pairs holds 1-based {host class, identifier text} arrays. Malformed pairs and unknown
    // classes are skipped silently.
    for (size_t i = 1; i <= list.Len(); ++i) {
      const host::Usual pair = list.Get(i);
      if (!pair.IsArray()) continue;
      const host::Symbol hostClass = SymbolArg(pair.GetArray().Get(1));
      std::string text;
      (void)host::Convert<std::string>::From(pair.GetArray().Get(2), text);
      if (hostClass.IsNull() || !host::IsClass(hostClass)) continue;
      std::string name = "I" + host::Upper(host::Symbol2String(hostClass));
      while (host::IsClass(host::String2Symbol(name))) name += "_";
      host::Class* disp = host::DeclareClass(host::String2Symbol(name), dispatchClass);
      if (disp == nullptr) {
        result = E_UNEXPECTED;
        // Returning stops the loop: pairs already processed stay registered, and the rest are not
        // handled.
        return;
      }
      const host::Symbol iidName = host::String2Symbol("IID" + name);
      if (host::IsClass(iidName)) {
        result = E_UNEXPECTED;
        return;
      }
      host::Class* iid = host::DeclareClass(iidName, iidClass);
      if (iid == nullptr || host::DeclareMethod(iid, host::Sym("Init"), RuntimeIidInit) == nullptr) {
        result = E_UNEXPECTED;
        return;
      }
      {
        InterfaceTableState& st = State();
        std::lock_guard<std::mutex> lock(st.dispMutex);
        // The entry must exist before the interface registration below, because that registration
        // constructs the IID object through RuntimeIidInit, which looks the entry up.
        st.dispEntries.push_back(DispInterfaceEntry{hostClass, disp->Name(), iidName, text});
      }
      // The result of this registration is ignored, so a duplicate does not change the overall
      // result.
      Globals().gaDispInterfaceTable = DispInterfaceTableSnapshot();
      (void)KordalRegisterCOMInterface(disp->Name());
    }
  });
  // A boundary that did not complete reports E_UNEXPECTED whatever result was set.
  return completed ? result : E_UNEXPECTED;
}

bool FindDispInterfaceForClass(host::Symbol cls, DispInterfaceEntry* entry) {
  InterfaceTableState& st = State();
  std::lock_guard<std::mutex> lock(st.dispMutex);
  for (const DispInterfaceEntry& e : st.dispEntries) {
    // Entries are tested in registration order, and the first for which IsClassOf holds is
    // returned.
    if (host::IsClassOf(cls, e.hostClass)) {
      if (entry != nullptr) *entry = e;
      return true;
    }
  }
  return false;
}

host::Array DispInterfaceTableSnapshot() {
  host::Array out = host::Array::New(0);
  InterfaceTableState& st = State();
  std::lock_guard<std::mutex> lock(st.dispMutex);
  for (const DispInterfaceEntry& e : st.dispEntries)
    out.Append(host::Array::Of({host::Usual(e.hostClass), host::Usual(e.dispInterfaceClass), host::Usual(e.iidClass),
                                host::Usual(e.iidText)}));
  return out;
}

void ResetDispInterfaceTable() {
  {
    InterfaceTableState& st = State();
    std::lock_guard<std::mutex> lock(st.dispMutex);
    // Only the list and its mirror are cleared; the declared classes and their interface-table
    // entries remain.
    st.dispEntries.clear();
  }
  Globals().gaDispInterfaceTable = host::Array::New(0);
}

host::Usual KordalFindSuperMethodPtr(const host::Usual& obj, host::Symbol method) {
  const host::Member* m = host::FindSuperMethod(obj, method);
  // Returns nil when no inherited method exists; otherwise a PTR to the member.
  return m == nullptr ? host::Usual() : host::Usual::Ptr(const_cast<host::Member*>(m));
}

void RegisterInterfaceTable() {
  // Each HRESULT crosses to host code as a 32-bit integer.
  host::Def("KordalRegisterCOMInterface",
            [](host::Args a) { return int32_t(KordalRegisterCOMInterface(SymbolArg(a.At(0)))); });
  host::Def("KordalIsInterfaceRegistered",
            [](host::Args a) { return KordalIsInterfaceRegistered(SymbolArg(a.At(0))); });
  host::Def("KordalInterfaceOfGUID", [](host::Args a) {
    std::string text;
    (void)host::Convert<std::string>::From(a.At(0), text);
    return KordalInterfaceOfGUID(text);
  });
  host::Def("KordalSymbolOfIID", [](host::Args a) { return KordalSymbolOfIID(a.At(0)); });
  host::Def("KordalIIDOfInterfaceSymbol", [](host::Args a) { return KordalIIDOfInterfaceSymbol(SymbolArg(a.At(0))); });
  host::Def("__ResetInterfaceSymbols", [](host::Args) { ResetInterfaceSymbols(); });
  host::Def("KordalRegisterDISPInterfaces",
            [](host::Args a) { return int32_t(KordalRegisterDISPInterfaces(a.At(0))); });
  host::Def("KordalFindSuperMethodPtr",
            [](host::Args a) { return KordalFindSuperMethodPtr(a.At(0), SymbolArg(a.At(1))); });
}

}  // namespace kordal

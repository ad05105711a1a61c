// Shared set-up of the object model tests: the interface table with the standard interfaces the
// library enters at start-up, and small host classes to expose (a collection-like Widget, a
// class that takes unknown names, a host object that counts its finaliser runs).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/com_objects.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/dispatch_object.h"
#include "kordal/objects/object_table.h"

namespace objtest {

// Public names ADD, COUNT, ITEM, _NEWENUM (an access, a field, a method, an access), one
// hidden method and one protected field.
class Widget : public host::Object {
 public:
  int32_t nCount = 0;
  int32_t nSecret = 0;
  static inline std::atomic<int> axitRuns{0};
  void Axit() { ++axitRuns; }
};

// Exactly the public names ADD, COUNT, ITEM and _NEWENUM.
class Bag : public host::Object {
 public:
  int32_t nCount = 0;
};

// Handles every unknown name.
class Chameleon : public host::Object {};

inline void RegisterTestClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<Widget>("Widget")
        .Method("Add", [](Widget& w, int32_t n) { return w.nCount += n; })
        .Field("Count", &Widget::nCount)
        .Access("Item", [](Widget&, int32_t i) { return i; })
        .Access("_NewEnum", [](Widget&) { return host::Usual(); })
        .Method(
            "Internal", [](Widget&) { return 1; }, host::Visibility::Hidden)
        .Field("nSecret", &Widget::nSecret, host::Visibility::Protected)
        .Init([](Widget& w) {
          host::RegisterAxit(&w);
          return host::Usual(static_cast<host::Object*>(&w));
        })
        .Axit([](Widget& w) { w.Axit(); });
    host::ClassDef<Bag>("Bag")
        .Method("Add", [](Bag& b, int32_t n) { return b.nCount += n; })
        .Field("Count", &Bag::nCount)
        .Access("Item", [](Bag&, int32_t i) { return i; })
        .Access("_NewEnum", [](Bag&) { return host::Usual(); })
        .Method(
            "Internal", [](Bag&) { return 1; }, host::Visibility::Hidden);
    host::ClassDef<Chameleon>("Chameleon").Method("NoMethod", [](Chameleon&, host::Args) { return 7; });
  });
}

// Enters the interfaces the library's start-up enters, in a fresh table.
inline void EnterStandardInterfaces() {
  kordal::ResetInterfaceSymbols();
  for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT",
                           "IParseDisplayName", "IMalloc"})
    kordal::KordalRegisterCOMInterface(host::Sym(name));
}

class ObjectModel : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestClasses();
    EnterStandardInterfaces();
    kordal::Globals().glPunt = false;
  }
  void TearDown() override { kordal::Globals().glPunt = false; }

  // A new ActiveXServer over a new Widget; its one count belongs to the caller.
  static host::Usual NewServer(host::Usual* widget = nullptr, std::string_view cls = "Widget") {
    host::Usual w = host::CreateInstance(cls);
    if (widget != nullptr) *widget = w;
    return host::CreateInstance("ActiveXServer", w);
  }
  static kordal::COMObject& Com(const host::Usual& o) { return *host::ObjectAs<kordal::COMObject>(o); }
  static void* Identity(const host::Usual& o) { return Com(o).InterfacePtr(); }
  static IDispatch* DispatchOf(const host::Usual& o) {
    void* p = nullptr;
    EXPECT_EQ(static_cast<IUnknown*>(Identity(o))->QueryInterface(IID_IDispatch, &p), S_OK);
    return static_cast<IDispatch*>(p);
  }
};

}  // namespace objtest

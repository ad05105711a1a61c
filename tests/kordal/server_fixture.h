// Shared set-up of the server-layer tests: a host class with one field (`Tally`), its COM-object
// class `TallyCOMObject` owned by the fixture's component, a definition with a CLSID, and a
// class object made from it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <host/host.h>
#include <kordal/inproc_server.h>
#include <objbase.h>

#include "kordal/base/globals.h"
#include "kordal/objects/object_table.h"
#include "kordal/server/class_factory.h"
#include "kordal/server/component.h"

namespace servertest {

inline constexpr const char* kTallyClsid = "{0C5A1E2B-4D6F-4A8B-9C0D-1E2F3A4B5C6D}";
inline constexpr GUID kTallyGuid = {0x0C5A1E2B, 0x4D6F, 0x4A8B, {0x9C, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};

class Tally : public host::Object {
 public:
  int32_t nCount = 0;
};

// The component the Tally objects are owned by (nil: no owner).
inline host::Usual& TallyOwner() {
  static host::Usual* owner = new host::Usual;
  return *owner;
}

inline void DeclareTally() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<Tally>("Tally").Field("Count", &Tally::nCount);
    ASSERT_EQ(kordal::KordalDeclareCOMObjectClass("TallyCOMObject", "Tally", "", [] { return TallyOwner(); }), S_OK);
  });
}

inline host::Usual NewDefinition(const char* clsid = kTallyClsid) {
  host::Usual id = clsid == nullptr ? host::Usual() : host::CreateInstance("CLSID", std::string(clsid));
  // Not made active: the running object table is not what these tests are about.
  return host::CreateInstance("COMObjectDef", host::Sym("TallyCOMObject"), id, host::Usual(), host::Usual(), false);
}

inline IClassFactory* FactoryOf(const host::Usual& classObject) {
  auto* c = host::ObjectAs<kordal::COMClassObject>(classObject);
  return c == nullptr || c->Factory() == nullptr ? nullptr : static_cast<IClassFactory*>(c->Factory()->InterfacePtr());
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeclareTally();
    kordal::Globals().glPunt = false;
    kordal::Globals().glIsFreeThreaded = false;
    TallyOwner() = host::Usual();
  }
  void TearDown() override {
    // Class objects made by a test leave the class-object table, so the next test's look-ups
    // by CLSID find its own.
    for (uint32_t i = kordal::ClassObjectTableSize(); i >= 1; --i) {
      kordal::ClassObjectInfo info;
      if (!kordal::ClassObjectAtPosition(i, &info)) continue;
      if (auto* c = host::ObjectAs<kordal::COMClassObject>(info.classObject); c != nullptr) {
        if (c->IsRegistered()) c->UnRegisterCOMClassObject();
        while (kordal::GetCOMObjectRefCount(*c) > 0) kordal::InterfaceRelease(*c);
      }
    }
    TallyOwner() = host::Usual();
  }
  static host::Usual NewClassObject(const host::Usual& def, bool registerFlag = false) {
    return host::CreateInstance("COMClassObject", def, registerFlag);
  }
  static std::vector<uint32_t> ObjectsOf(const host::Usual& classObject) {
    auto* c = host::ObjectAs<kordal::COMObject>(classObject);
    kordal::ClassObjectInfo info;
    if (c == nullptr || !kordal::ClassObjectAtPosition(c->tablePosition.load(), &info)) return {};
    return info.objects;
  }
};

}  // namespace servertest

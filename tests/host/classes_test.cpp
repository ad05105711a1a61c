// Classes: C++ registration with fields of each visibility, accesses and assigns; inheritance and
// super calls; run-time declared classes and members; the questions about classes and objects.
#include <gtest/gtest.h>

#include "host/host.h"
#include "test_support.h"

using host::Sym;
using host::Usual;

namespace {

// Its fields are registered in shapeReg with different visibilities; inits counts the calls of
// Rect's Init.
class Shape : public host::Object {
 public:
  std::string cName = "shape";
  int32_t nSecret = 7;
  int32_t nInner = 3;
  int32_t inits = 0;
  virtual double Area() { return 0; }
  // Area is virtual, so on a 2 by 2 Rect this gives "shape:4".
  std::string Describe() { return cName + ":" + host::AsString(Usual(Area())); }
};

class Rect : public Shape {
 public:
  double w = 0, h = 0;
  // Receives the extra arguments given to CreateInstance.
  void Init(double ww, double hh) {
    w = ww;
    h = hh;
    ++inits;
  }
  double Area() override { return w * h; }
};

// Registered in the order child first: the parent is found by name at first use.
host::Register rectReg([] {
  // Describe puts "rect " before Shape's own text; Scaled is an access with one extra argument, so
  // for 2 by 3 with k = 2 it answers 6 * 2 * 2 = 24; Width is an assign only.
  host::ClassDef<Rect>("Rect", "Shape")
      .Init(&Rect::Init)
      .Field("w", &Rect::w)
      .Field("h", &Rect::h)
      .Method("Area", &Rect::Area)
      .Method("Describe", [](Rect& r) { return "rect " + r.Describe(); })
      .Access("Scaled", [](Rect& r, double k) { return r.w * r.h * k * k; })
      .Assign("Width", [](Rect& r, double v) { r.w = v; });
});
host::Register shapeReg([] {
  // nSecret and the method Hidden cannot be reached from outside, and nInner can be reached only
  // from inside the class.
  host::ClassDef<Shape>("Shape")
      .Field("cName", &Shape::cName)
      .Field("nSecret", &Shape::nSecret, host::Visibility::Hidden)
      .Field("nInner", &Shape::nInner, host::Visibility::Protected)
      .Method("Area", &Shape::Area)
      .Method("Describe", &Shape::Describe)
      .Method(
          "Hidden", [](Shape&) { return 1; }, host::Visibility::Hidden);
});

TEST(Classes, CreateInstanceRunsInitWithArguments) {
  // The class is found by the lowercase name, while ClassName answers the name uppercased.
  Usual r = host::CreateInstance("rect", 2.0, 3.0);
  ASSERT_TRUE(r.IsObject());
  EXPECT_EQ(host::ObjectAs<Rect>(r)->inits, 1);
  EXPECT_EQ(host::Send(r, "Area").GetFloat(), 6.0);
  EXPECT_EQ(host::ClassName(r), Sym("RECT"));
  // New<T> builds from C++ without Init.
  host::Ref<Rect> direct = host::New<Rect>();
  // New skips Init, so inits stays 0, and the class keeps the case it was registered with.
  EXPECT_EQ(direct->inits, 0);
  EXPECT_EQ(direct->GetClass()->Name(), Sym("Rect"));
}

TEST(Classes, InheritanceQuestions) {
  Usual r = host::CreateInstance("Rect", 1.0, 1.0);
  struct Case {
    bool got, want;
    const char* what;
  } cases[] = {
      {host::IsInstanceOf(r, Sym("Shape")), true, "instance of parent"},
      {host::IsInstanceOf(r, Sym("Rect")), true, "instance of own class"},
      {host::IsInstanceOf(r, Sym("Error")), false, "unrelated class"},
      {host::IsInstanceOf(Usual(5), Sym("Rect")), false, "not an object"},
      {host::IsClass(Sym("SHAPE")), true, "class"},
      {host::IsClass(Sym("NoSuchClass")), false, "no class"},
      {host::IsClassOf(Sym("Rect"), Sym("Shape")), true, "subclass"},
      {host::IsClassOf(Sym("Shape"), Sym("Rect")), false, "not a subclass"},
      {host::IsMethodOf(r, Sym("Describe")), true, "inherited method"},
      {host::IsMethodOf(r, Sym("Hidden")), false, "hidden method"},
      {host::IsAccess(r, Sym("Scaled")), true, "access"},
      {host::IsAssign(r, Sym("Width")), true, "assign"},
      {host::IsAccess(r, Sym("Width")), false, "assign is no access"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Scaled takes one extra argument; Area is a method, not an access, so the answer is -1.
  EXPECT_EQ(host::GetAccessArgCount(r, Sym("Scaled")), 1);
  EXPECT_EQ(host::GetAccessArgCount(r, Sym("Area")), -1);
}

TEST(Classes, FieldVisibilityAndOrder) {
  hosttest::RecordErrors rec;
  Usual r = host::CreateInstance("Rect", 1.0, 2.0);
  host::Array ivars = host::IvarList(r);
  ASSERT_EQ(ivars.Len(), 3u);  // hidden and protected fields are not listed
  // The inherited field comes before the class's own.
  EXPECT_EQ(ivars.Get(1).GetSymbol(), Sym("cName"));
  EXPECT_EQ(ivars.Get(2).GetSymbol(), Sym("w"));
  EXPECT_EQ(ivars.Get(3).GetSymbol(), Sym("h"));

  EXPECT_EQ(host::IVarGet(r, "cName").GetString(), "shape");
  // Reading the hidden field from outside raises EG_NOVARMETHOD, and the value then comes from the
  // recorder's handler.
  EXPECT_EQ(host::IVarGet(r, "nSecret").GetString(), "handled");
  EXPECT_EQ(rec.LastGenCode(), host::EG_NOVARMETHOD);
  // Reading as the object itself reaches hidden and protected fields too.
  EXPECT_EQ(host::IVarGetSelf(r, Sym("nSecret")).GetLong(), 7);
  EXPECT_EQ(host::IVarGetSelf(r, Sym("nInner")).GetLong(), 3);
  // A put from outside to a protected field leaves the stored value at 3.
  host::IVarPut(r, "nInner", 5);
  EXPECT_EQ(host::ObjectAs<Rect>(r)->nInner, 3);

  // Declaration order of the class's own members.
  std::vector<std::string> names;
  // Only Shape's own members are listed, as uppercased symbols in declaration order.
  for (const host::Member* m : host::FindClass("Shape")->Members()) names.emplace_back(host::Symbol2String(m->name));
  EXPECT_EQ(names, (std::vector<std::string>{"CNAME", "NSECRET", "NINNER", "AREA", "DESCRIBE", "HIDDEN"}));
}

TEST(Classes, AccessesAndAssignsWithArguments) {
  Usual r = host::CreateInstance("Rect", 2.0, 3.0);
  // 2 * 3 * 2 * 2 = 24.
  EXPECT_EQ(host::IVarGet(r, "Scaled", 2.0).GetFloat(), 24.0);
  host::IVarPut(r, "Width", 10);
  EXPECT_EQ(host::ObjectAs<Rect>(r)->w, 10.0);
  host::IVarPut(r, "w", 4.5);
  EXPECT_EQ(host::IVarGet(r, "w").GetFloat(), 4.5);
}

TEST(Classes, SuperCallsAndParentEntryPoint) {
  Usual r = host::CreateInstance("Rect", 2.0, 2.0);
  // Rect's Describe adds "rect " to Shape::Describe, whose virtual call of Area gives 4.
  EXPECT_EQ(host::Send(r, "Describe").GetString(), "rect shape:4");
  const host::Member* parentDescribe = host::FindSuperMethod(r, Sym("Describe"));
  ASSERT_NE(parentDescribe, nullptr);
  EXPECT_EQ(parentDescribe->owner, host::FindClass("Shape"));
  // Calling the parent's member straight away skips Rect's prefix.
  EXPECT_EQ(host::CallMember(parentDescribe, r, {}).GetString(), "shape:4");
  EXPECT_EQ(host::SendSuper(r, host::FindClass("Rect"), Sym("Describe"), {}).GetString(), "shape:4");
  EXPECT_EQ(host::FindSuperMethod(r, Sym("Init")), nullptr);  // Shape has no Init
}

TEST(Classes, RunTimeDeclaredClassWithRunTimeAccessReachedByIVarGet) {
  // An empty Symbol declares a class without a parent.
  host::Class* base = host::DeclareClass(Sym("RtBase"), host::Symbol{});
  ASSERT_NE(base, nullptr);
  host::Class* cls = host::DeclareClass(Sym("RtThing"), Sym("RtBase"));
  ASSERT_NE(cls, nullptr);
  // A name that is already taken and an unknown parent both fail with nullptr.
  EXPECT_EQ(host::DeclareClass(Sym("RtThing"), host::Symbol{}), nullptr);  // name taken
  EXPECT_EQ(host::DeclareClass(Sym("RtOther"), Sym("NoSuchParent")), nullptr);

  host::DeclareField(base, Sym("cLabel"));
  // Declared on the base class, this Init also runs for RtThing instances, with a[0] being the
  // first argument of CreateInstance.
  host::DeclareMethod(base, Sym("Init"), [](host::Object& self, host::Args a) {
    host::IVarPut(Usual(&self), "cLabel", a[0]);
    return Usual();
  });
  // The argument count of 1 declared here is what GetAccessArgCount answers below; Chr of the
  // argument supplies the last character of the expected "HELLO!".
  host::DeclareAccess(cls, Sym("Shout"), 1, [](host::Object& self, host::Args a) {
    return Usual(host::Upper(host::IVarGet(Usual(&self), "cLabel").GetString()) + host::Chr(uint32_t(a[0].GetLong())));
  });
  Usual o = host::CreateInstance("RtThing", "hello");
  ASSERT_TRUE(o.IsObject());
  EXPECT_TRUE(host::IsInstanceOf(o, Sym("RtBase")));
  EXPECT_EQ(host::IVarGet(o, "cLabel").GetString(), "hello");
  EXPECT_EQ(host::IVarGet(o, "Shout", 33).GetString(), "HELLO!");
  EXPECT_EQ(host::GetAccessArgCount(o, Sym("Shout")), 1);

  // Members declared later reach existing objects; a C++ class can get run-time members too.
  host::DeclareAccess(host::FindClass("Rect"), Sym("Kind"), 0,
                      [](host::Object&, host::Args) { return Usual(host::Sym("box")); });
  // Kind is added to Rect after its registration and still reaches this instance; the symbol reads
  // back uppercased.
  Usual r = host::CreateInstance("Rect", 1.0, 1.0);
  EXPECT_EQ(host::IVarGet(r, "Kind").GetSymbol(), Sym("BOX"));
  // A run-time class derived from a C++ class builds instances of the C++ type.
  ASSERT_NE(host::DeclareClass(Sym("IRect"), Sym("Rect")), nullptr);
  // IRect uses Rect's Init, so 3 by 3 gives an Area of 9.
  Usual ir = host::CreateInstance("IRect", 3.0, 3.0);
  EXPECT_NE(host::ObjectAs<Rect>(ir), nullptr);
  EXPECT_EQ(host::Send(ir, "Area").GetFloat(), 9.0);
  EXPECT_EQ(host::ClassName(ir), Sym("IRECT"));
}

TEST(Classes, CppExceptionLeavingAMethodBecomesAnError) {
  struct Thrower : host::Object {};
  // A static local registers the class only once, however often the test runs.
  static host::Register reg([] {
    host::ClassDef<Thrower>("Thrower").Method("Boom", [](Thrower&) -> int { throw std::runtime_error("kaput"); });
  });
  hosttest::RecordErrors rec;
  Usual t = host::CreateInstance("Thrower");
  // The thrown exception becomes an EG_EXCEPTION error carrying what() as its description and the
  // object as MethodSelf.
  EXPECT_EQ(host::Send(t, "Boom").GetString(), "handled");
  ASSERT_NE(rec.Last(), nullptr);
  EXPECT_EQ(rec.Last()->GenCode, host::EG_EXCEPTION);
  EXPECT_EQ(rec.Last()->Description, "kaput");
  EXPECT_TRUE(host::ExactEqual(rec.Last()->MethodSelf, t));
}

// Property: an access and an assign under one name; Init that returns nothing answers self.
class Gauge : public host::Object {
 public:
  std::string cLabel;
  int32_t nLevel = 0;
  int32_t nSets = 0;
  double nLimit = 0;
};

host::Register gaugeReg([] {
  // Label is a property over a member; Level's setter counts its calls; Clamped's setter stores at
  // most 10; Cell's getter and setter each take one index argument.
  host::ClassDef<Gauge>("Gauge")
      .Init([](Gauge& g, int32_t level) { g.nLevel = level; })
      .Property("Label", &Gauge::cLabel)
      .Property(
          "Level", [](Gauge& g) { return g.nLevel; },
          [](Gauge& g, int32_t v) {
            g.nLevel = v;
            ++g.nSets;
          })
      .Property(
          "Clamped", [](Gauge& g) { return g.nLimit; }, [](Gauge& g, double v) { return g.nLimit = v > 10 ? 10 : v; })
      .Property(
          "Cell", [](Gauge& g, int32_t i) { return g.nLevel * i; },
          [](Gauge& g, int32_t v, int32_t i) { g.nLevel = v / i; }, host::Visibility::Exported);
});

TEST(Classes, InitReturningNothingAnswersTheObject) {
  Usual g = host::CreateInstance("Gauge", 4);
  EXPECT_EQ(host::ObjectAs<Gauge>(g)->nLevel, 4);
  // The Init lambda returns void, so the send answers the object itself.
  EXPECT_TRUE(host::ExactEqual(host::Send(g, "Init", 9), g));
  EXPECT_EQ(host::ObjectAs<Gauge>(g)->nLevel, 9);
}

TEST(Classes, PropertyIsAnAccessAndAnAssign) {
  Usual g = host::CreateInstance("Gauge", 1);
  Gauge* raw = host::ObjectAs<Gauge>(g);
  struct Case {
    const char* name;
    Usual value;
    Usual readBack;
  } cases[] = {
      {"Label", Usual("north"), Usual("north")},
      {"Level", Usual(7), Usual(7)},
      {"Clamped", Usual(25.0), Usual(10.0)},  // set clamps what it stores
  };
  // Each name must answer both as an access and as an assign, yet not as a field, and the value
  // read back goes through the getter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(host::IsAccess(g, Sym(c.name)));
    EXPECT_TRUE(host::IsAssign(g, Sym(c.name)));
    EXPECT_FALSE(host::IsField(g, Sym(c.name)));
    host::IVarPut(g, c.name, c.value);
    EXPECT_TRUE(host::ExactEqual(host::IVarGet(g, c.name), c.readBack));
  }
  EXPECT_EQ(raw->cLabel, "north");
  // Only the one put to Level in the loop ran its setter.
  EXPECT_EQ(raw->nSets, 1);
  // Extra arguments reach both sides.
  host::IVarPut(g, "Cell", 12, 3);
  // The setter gets v = 12 and i = 3 and stores 12 / 3 = 4; the getter with i = 2 then answers 4 *
  // 2 = 8.
  EXPECT_EQ(raw->nLevel, 4);
  EXPECT_EQ(host::IVarGet(g, "Cell", 2).GetLong(), 8);
  EXPECT_EQ(host::GetAccessArgCount(g, Sym("Cell")), 1);
}

TEST(Classes, PropertyOverAMemberRefusesAValueThatDoesNotConvert) {
  Usual g = host::CreateInstance("Gauge", 1);
  host::IVarPut(g, "Label", "kept");
  hosttest::RecordErrors rec;
  // 5 does not convert to the string member, so EG_DATATYPE is raised and the earlier value stays.
  host::IVarPut(g, "Label", 5);
  EXPECT_EQ(rec.LastGenCode(), host::EG_DATATYPE);
  EXPECT_EQ(host::ObjectAs<Gauge>(g)->cLabel, "kept");
}

}  // namespace

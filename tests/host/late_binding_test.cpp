// Late binding: calls with by-reference arguments, argument arrays with flags, the NoMethod /
// NoIVarGet / NoIVarPut fallbacks, global functions, code blocks, the name stack, and the errors
// raised for bad calls.
#include <gtest/gtest.h>

#include <functional>

#include "host/host.h"
#include "test_support.h"

using host::Sym;
using host::Usual;

namespace {

// Records what the fallbacks receive, in lastName and lastArgs, and what the name stack shows, in
// seenCaller. This lets tests check late-bound calls from outside.
class Probe : public host::Object {
 public:
  std::string lastName;
  host::Array lastArgs;
  int32_t n = 0;
  std::string seenCaller;

  // Both parameters are references, so arguments passed by reference see the exchange.
  void Swap(Usual& a, Usual& b) { std::swap(a, b); }
  int32_t Add(int32_t k) { return n += k; }
  std::string Join(const std::string& a, const std::string& b) { return a + b; }
  bool Flag(bool b) { return !b; }
};

// Each script-visible name maps to a member function or to a lambda whose first parameter is the
// Probe. Lambdas taking host::Args get the raw argument list with its by-reference flags.
host::Register probeReg([] {
  host::ClassDef<Probe>("Probe")
      .Field("n", &Probe::n)
      .Method("Swap", &Probe::Swap)
      .Method("Add", &Probe::Add)
      .Method("Join", &Probe::Join)
      .Method("Flag", &Probe::Flag)
      .Method("Size", [](Probe&, std::string_view s) { return int64_t(s.size()); })
      .Method("Bump",
              [](Probe&, host::Args a) {
                // Every slot is written back as its value plus 1, and the argument count is
                // answered. Only slots the caller passed by reference carry the write back to the
                // caller.
                for (size_t i = 0; i < a.size(); ++i) a.Set(i, Usual(int32_t(a[i].GetLong() + 1)));
                return Usual(int32_t(a.size()));
              })
      .Method("WhoCalls",
              [](Probe& p) {
                // CallerName(0) is the innermost name on the stack, which is this method's own; 1
                // is whoever sent it.
                p.seenCaller = host::CallerName(1);
                return host::CallerName(0);
              })
      .Method("Outer", [](Probe& p) { return host::Send(Usual(&p), "WhoCalls"); })
      .Method("NoMethod",
              [](Probe& p, host::Args a) {
                // NoMethodName holds the missing method's name, already upper-cased, and is set
                // only while NoMethod runs.
                p.lastName = std::string(host::Symbol2String(host::NoMethodName()));
                p.lastArgs = host::Array::New();
                for (size_t i = 0; i < a.size(); ++i) p.lastArgs.Append(a[i]);
                // The first argument is overwritten only if the caller passed it by reference.
                if (a.IsByRef(0)) a.Set(0, "written by NoMethod");
                return Usual("from NoMethod");
              })
      .Method("NoIVarGet",
              [](Probe&, host::Args a) {
                // a[0] is the field name and the rest are extra arguments. IVarGet of "Whatever"
                // with 1 and 2 answers "get WHATEVER 2".
                return Usual("get " + std::string(host::Symbol2String(a[0].GetSymbol())) + " " +
                             std::to_string(a.size() - 1));
              })
      .Method("NoIVarPut", [](Probe& p, host::Args a) {
        // a[0] is the field name and a[1] the value being assigned.
        p.lastName = std::string(host::Symbol2String(a[0].GetSymbol()));
        p.lastArgs = host::Array::Of({a[1]});
        return Usual();
      });
});

// Plain defines no fallbacks, so unknown names on it raise errors.
class Plain : public host::Object {
 public:
  int32_t Twice(int32_t x) { return 2 * x; }
};
host::Register plainReg([] { host::ClassDef<Plain>("Plain").Method("Twice", &Plain::Twice); });

TEST(LateBinding, ByReferenceArgumentsReceiveCalleeWrites) {
  Usual p = host::CreateInstance("Probe");
  Usual a = 1, b = "two";
  // Usual::Ref binds the argument to the caller's variable, so Swap's exchange lands in a and b.
  host::Send(p, "Swap", Usual::Ref(a), Usual::Ref(b));
  EXPECT_EQ(a.GetString(), "two");
  EXPECT_EQ(b.GetLong(), 1);
  // Passed by value, the same call leaves the caller's variables alone.
  host::Send(p, "Swap", a, b);
  EXPECT_EQ(a.GetString(), "two");

  Usual x = 10, y = 20;
  // Bump answers 2, the argument count. Only x was passed by reference, so it goes from 10 to 11
  // while y stays 20.
  EXPECT_EQ(host::Send(p, "Bump", Usual::Ref(x), y).GetLong(), 2);
  EXPECT_EQ(x.GetLong(), 11);
  EXPECT_EQ(y.GetLong(), 20);
  // A raw argument list over the caller's own values: by-value slots are never written.
  Usual raw[2] = {Usual(5), Usual(6)};
  // Args built over a plain array carries no by-reference flags, so Bump's writes stay inside the
  // call.
  host::Send(p, host::Sym("Bump"), host::Args(raw, 2));
  EXPECT_EQ(raw[0].GetLong(), 5);
  EXPECT_EQ(raw[1].GetLong(), 6);
}

TEST(LateBinding, ArgumentArrayWithFlags) {
  Usual p = host::CreateInstance("Probe");
  host::Array args = host::Array::Of({1, 2, 3});
  // The flag list marks which elements are by reference, and the array is 1-based: elements 1 and
  // 3 go from 1 and 3 to 2 and 4, while element 2 keeps its 2.
  host::SendArray(p, Sym("Bump"), args, {true, false, true});
  EXPECT_EQ(args.Get(1).GetLong(), 2);
  EXPECT_EQ(args.Get(2).GetLong(), 2);
  EXPECT_EQ(args.Get(3).GetLong(), 4);
}

TEST(LateBinding, NoMethodReceivesTheNameAndArguments) {
  Usual p = host::CreateInstance("Probe");
  Probe* probe = host::ObjectAs<Probe>(p);
  Usual out = "unchanged";
  // The name is unknown, so the call falls to NoMethod with both arguments. Passing out by
  // reference lets NoMethod overwrite it.
  Usual r = host::Send(p, "FlyToTheMoon", Usual::Ref(out), 42);
  EXPECT_EQ(r.GetString(), "from NoMethod");
  EXPECT_EQ(probe->lastName, "FLYTOTHEMOON");
  ASSERT_EQ(probe->lastArgs.Len(), 2u);
  // Slot 1 holds out, so 42 is in slot 2.
  EXPECT_EQ(probe->lastArgs.Get(2).GetLong(), 42);
  EXPECT_EQ(out.GetString(), "written by NoMethod");
  EXPECT_TRUE(host::NoMethodName().IsNull());  // only while NoMethod runs

  // An unknown field with extra arguments goes to NoIVarGet, which counts two extras.
  EXPECT_EQ(host::IVarGet(p, "Whatever", 1, 2).GetString(), "get WHATEVER 2");
  host::IVarPut(p, "Colour", "red");
  EXPECT_EQ(probe->lastName, "COLOUR");
  EXPECT_EQ(probe->lastArgs.Get(1).GetString(), "red");
  // Declared members still win over the fallbacks.
  host::IVarPut(p, "n", 5);
  EXPECT_EQ(host::IVarGet(p, "n").GetLong(), 5);
}

TEST(LateBinding, BadCallsRaiseFittingErrorsAndGoOn) {
  // Built without a value, the recorder makes each call answer "handled", as the last check in the
  // loop expects.
  hosttest::RecordErrors rec;
  Usual plain = host::CreateInstance("Plain");
  // ArgNum is 0 when the fault is the receiver, the name or the class, and 1 for the first
  // argument. ArgTypeReq names the type that was wanted. 1e12 does not fit a 32-bit LONG. An
  // object made with plain new was never set up through New, so Send finds no method on it. A
  // Probe method called on a Plain gives EG_WRONGCLASS.
  struct Case {
    const char* what;
    std::function<Usual()> call;
    int32_t genCode;
    int32_t argNum;
    host::Tag argTypeReq;
  } cases[] = {
      {"unknown method", [&] { return host::Send(plain, "Nope"); }, host::EG_NOMETHOD, 0, host::Tag::Nil},
      {"unknown field", [&] { return host::IVarGet(plain, "nope"); }, host::EG_NOVARMETHOD, 0, host::Tag::Nil},
      {"unknown assign", [&] { return host::IVarPut(plain, "nope", 1); }, host::EG_NOVARMETHOD, 0, host::Tag::Nil},
      {"send to nil", [&] { return host::Send(Usual(), "Twice", 1); }, host::EG_DATATYPE, 0, host::Tag::Object},
      {"send to a number", [&] { return host::Send(Usual(3), "Twice", 1); }, host::EG_DATATYPE, 0, host::Tag::Object},
      {"ivarget on nil", [&] { return host::IVarGet(Usual(), "x"); }, host::EG_DATATYPE, 0, host::Tag::Object},
      {"string for LONG", [&] { return host::Send(plain, "Twice", "x"); }, host::EG_DATATYPE, 1, host::Tag::Long},
      {"LONG out of range", [&] { return host::Send(plain, "Twice", 1e12); }, host::EG_DATATYPE, 1, host::Tag::Long},
      {"object for LOGIC", [&] { return host::Send(host::CreateInstance("Probe"), "Flag", plain); }, host::EG_DATATYPE,
       1, host::Tag::Logic},
      {"field of wrong type", [&] { return host::IVarPut(host::CreateInstance("Probe"), "n", "text"); },
       host::EG_DATATYPE, 1, host::Tag::Long},
      {"unknown class", [&] { return host::CreateInstance("NoSuchClass"); }, host::EG_NOCLASS, 0, host::Tag::Nil},
      {"unknown function", [&] { return host::CallFunction("NoSuchFunction"); }, host::EG_NOFUNC, 0, host::Tag::Nil},
      {"eval of a number", [&] { return host::Eval(Usual(1)); }, host::EG_DATATYPE, 0, host::Tag::CodeBlock},
      {"object built without New", [&] { return host::Send(Usual(host::Ref<Plain>(new Plain)), "Twice", 1); },
       host::EG_NOMETHOD, 0, host::Tag::Nil},
      {"call on a wrong class",
       [&] { return host::CallMember(host::FindClass("Probe")->FindMethod(Sym("Add")), plain, {}); },
       host::EG_WRONGCLASS, 0, host::Tag::Nil},
  };
  for (const auto& c : cases) {
    size_t before = rec.errors.size();
    Usual r = c.call();
    // Each bad call must raise exactly one error and then return, not unwind.
    ASSERT_EQ(rec.errors.size(), before + 1) << c.what;
    host::Error* e = rec.Last();
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->GenCode, c.genCode) << c.what;
    EXPECT_EQ(e->ArgNum, c.argNum) << c.what;
    EXPECT_EQ(e->ArgTypeReq, int32_t(c.argTypeReq)) << c.what;
    EXPECT_FALSE(e->Description.empty()) << c.what;
    EXPECT_EQ(e->SubSystem, "HOST") << c.what;
    EXPECT_EQ(r.GetString(), "handled") << c.what;  // the call answers the handler's value
  }
  // The first case's error also names the missing method and the receiver it was sent to.
  EXPECT_EQ(host::ObjectAs<host::Error>(rec.errors[0])->FuncSym, Sym("Nope"));
  EXPECT_TRUE(host::ExactEqual(host::ObjectAs<host::Error>(rec.errors[0])->MethodSelf, plain));
}

TEST(LateBinding, ConversionOfArgumentsAndResults) {
  Usual p = host::CreateInstance("Probe");
  // A symbol converts to its upper-case text, so "a" joined with b gives "aB".
  EXPECT_EQ(host::Send(p, "Join", "a", host::Sym("b")).GetString(), "aB");
  // A missing string argument arrives as the empty string.
  EXPECT_EQ(host::Send(p, "Join", Usual::Psz("x")).GetString(), "x");  // missing argument: ""
  EXPECT_EQ(host::Send(p, "Add", Usual::Byte(2)).GetLong(), 2);
  // n accumulates across calls: 2.9 truncates to 2, so n goes from 2 to 4, and nil then adds 0.
  EXPECT_EQ(host::Send(p, "Add", 2.9).GetLong(), 4);      // truncated
  EXPECT_EQ(host::Send(p, "Add", Usual()).GetLong(), 4);  // nil: 0
  EXPECT_TRUE(host::Send(p, "Flag", false).GetLogic());
  // The length 3 comes from the embedded zero byte being kept, not treated as the end of the
  // string.
  EXPECT_EQ(host::Send(p, "Size", Usual::Bytes("a\0b", 3)).GetLong(), 3);
  EXPECT_EQ(host::Send(p, "Size", host::Sym("abcd")).GetLong(), 4);
}

TEST(LateBinding, GlobalFunctionsAndCodeBlocks) {
  host::Def("TestTriple", [](int32_t x) { return 3 * x; });
  host::Def("TestCount", [](host::Args a) { return int32_t(a.size()); });
  // Function lookup goes through Sym, so a lower-case spelling finds TestTriple.
  EXPECT_TRUE(host::IsFunction(Sym("testtriple")));
  EXPECT_EQ(host::CallFunction("TestTriple", 5).GetLong(), 15);
  EXPECT_EQ(host::CallFunction("TestCount", 1, 2, 3).GetLong(), 3);

  Usual block = host::MakeBlock([](host::Args a) { return Usual(a[0].GetLong() + a[1].GetLong()); });
  EXPECT_EQ(host::Eval(block, 2, 3).GetLong(), 5);
  // An object with Eval is evaluated the same way.
  struct Evaluator : host::Object {};
  // static, so the Evaluator class is registered only once however many times this test runs.
  static host::Register reg(
      [] { host::ClassDef<Evaluator>("Evaluator").Method("Eval", [](Evaluator&, int32_t x) { return x * 10; }); });
  // Eval on an object sends it Eval, so 4 comes back as 40.
  EXPECT_EQ(host::Eval(host::CreateInstance("Evaluator"), 4).GetLong(), 40);
}

TEST(LateBinding, NameStackGivesTheCaller) {
  Usual p = host::CreateInstance("Probe");
  // Names on the stack read CLASS:METHOD in upper case.
  EXPECT_EQ(host::Send(p, "Outer").GetString(), "PROBE:WHOCALLS");
  EXPECT_EQ(host::ObjectAs<Probe>(p)->seenCaller, "PROBE:OUTER");
  // Each Send pops its name on return, so nothing is left on the stack.
  EXPECT_EQ(host::NameDepth(), 0u);
  {
    // NameScope pushes the name for as long as the scope lives and pops it at the end, so
    // CallerName(0) is empty afterwards.
    host::NameScope scope("MyRoutine");
    EXPECT_EQ(host::CallerName(0), "MYROUTINE");
  }
  EXPECT_EQ(host::CallerName(0), "");
}

}  // namespace

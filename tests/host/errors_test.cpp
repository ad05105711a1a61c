// Errors: the per-thread handler, raising that goes on when the handler returns, protected blocks,
// the default handler unwinding to the nearest boundary, and the Error fields as host fields.
#include <gtest/gtest.h>

#include <thread>

#include "host/host.h"
#include "test_support.h"

using host::Usual;

namespace {

// ErrorBlock with no argument reads the current thread's handler. With an argument it installs
// that handler and answers the one it replaced. A nil argument restores the default, which is a
// code block.
TEST(Errors, HandlerIsPerThreadAndReplaceable) {
  Usual defaultBlock = host::ErrorBlock();
  EXPECT_TRUE(defaultBlock.IsCodeBlock());
  Usual mine = host::MakeBlock([](host::Args) { return Usual(7); });
  Usual old = host::ErrorBlock(mine);
  EXPECT_TRUE(host::ExactEqual(old, defaultBlock));
  EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), mine));
  bool otherThreadHasDefault = false;
  // The new thread reads its own handler slot. Finding the default there shows that installing
  // mine on this thread left other threads untouched.
  std::thread([&] { otherThreadHasDefault = host::ExactEqual(host::ErrorBlock(), defaultBlock); }).join();
  EXPECT_TRUE(otherThreadHasDefault);
  // RaiseError calls the installed handler and answers whatever it returns, so the block returning
  // 7 makes the raise answer 7.
  EXPECT_EQ(host::RaiseError(host::EG_ARG, "x").GetLong(), 7);
  host::ErrorBlock(Usual());  // nil: back to the default handler
  EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), defaultBlock));
}

TEST(Errors, RaiserGoesOnWhenHandlerReturns) {
  // Going by the checks below, the recorder keeps each raised error and makes Raise answer the 99
  // it was built with.
  hosttest::RecordErrors rec(Usual(99));
  int after = 0;
  host::Ref<host::Error> e = host::NewError(host::EG_WRITE, "disk full");
  e->SubCode = 12;
  // Raise comes back to its caller once the handler returns, so the increment below still runs. If
  // the raiser were unwound, after would stay 0.
  Usual r = host::Raise(Usual(e));
  ++after;
  EXPECT_EQ(r.GetLong(), 99);
  EXPECT_EQ(after, 1);
  ASSERT_EQ(rec.errors.size(), 1u);
  // The comparison is by pointer, so the handler received the very Error object built here, not a
  // copy.
  EXPECT_EQ(rec.Last(), e.get());
}

TEST(Errors, ProtectedBlockRecoversBrokenValue) {
  int reached = 0;
  // Protect runs the body. A Break inside it unwinds straight to the recovery callback, carrying
  // the value given to Break, and the callback's result becomes Protect's result.
  Usual v = host::Protect(
      [&]() -> Usual {
        // Break leaves the body at once: reached stays 0 and "body" is never returned.
        host::Break(Usual("out"));
        ++reached;
        return Usual("body");
      },
      [](const Usual& broken) { return Usual("recovered " + std::string(broken.GetString())); });
  EXPECT_EQ(v.GetString(), "recovered out");
  EXPECT_EQ(reached, 0);
  // Without a break the body's value comes back.
  EXPECT_EQ(host::Protect([] { return 1; }, [](const Usual&) { return 2; }), 1);
}

// ProtectErrors turns a raised error into a call of its recovery callback, passing the Error
// object. Here the callback hands the error back so it can be inspected.
TEST(Errors, ProtectErrorsCatchesRaisedErrorsAndRestoresHandler) {
  Usual before = host::ErrorBlock();
  host::Class* plain = nullptr;
  (void)plain;
  Usual caught =
      host::ProtectErrors([] { return host::Send(Usual(), "Anything"); }, [](const Usual& err) { return err; });
  host::Error* e = host::ObjectAs<host::Error>(caught);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GenCode, host::EG_DATATYPE);
  // After the unwind, the handler that was in force before ProtectErrors is back. The name stack
  // is empty again, so leaving through an error does not leave behind the name Send pushed.
  EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), before));
  EXPECT_EQ(host::NameDepth(), 0u);
}

// Inside ProtectErrors the break block is the handler a body sees; a handler the body installs
// takes over (and is what Raise calls) until the body puts the break block back; each scope gives
// back the handler that was in force before it, nested ones included.
TEST(Errors, ProtectErrorsHandlerAsTheBodySeesIt) {
  Usual custom = host::MakeBlock([](host::Args) -> Usual { return Usual("handled"); });
  // outer is kept so the handler found before this test can be put back at the end.
  Usual outer = host::ErrorBlock(custom);
  host::ProtectErrors(
      [&] {
        // MakeBreakBlock compares ExactEqual with the handler in force, so every call of it yields
        // a block equal to the one ProtectErrors installed.
        EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), host::MakeBreakBlock()));
        // A nested ProtectErrors installs the same break block and restores the outer one when it
        // returns, as the next check shows.
        host::ProtectErrors([&] { EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), host::MakeBreakBlock())); },
                            [](const Usual&) {});
        EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), host::MakeBreakBlock()));
        Usual mine = host::MakeBlock([](host::Args) -> Usual { return Usual("mine"); });
        Usual previous = host::ErrorBlock(mine);
        EXPECT_TRUE(host::ExactEqual(previous, host::MakeBreakBlock()));
        // While mine is installed, a raise answers "mine" and keeps going instead of unwinding.
        EXPECT_EQ(host::Raise(Usual(1)).GetString(), "mine");
        // Putting previous back re-arms the break block, so the next raise unwinds.
        host::ErrorBlock(previous);
        bool broke = false;
        // The break block breaks with the raised value, so the innermost Protect catches it with v
        // equal to 2 and the outer ProtectErrors never sees it.
        host::Protect([] { host::Raise(Usual(2)); }, [&](const Usual& v) { broke = v.ToInt64() == 2; });
        EXPECT_TRUE(broke);
      },
      [](const Usual&) { ADD_FAILURE() << "nothing broke out of the body"; });
  // On exit the handler in force before the scope, custom, is back and answers every raise with
  // "handled".
  EXPECT_TRUE(host::ExactEqual(host::ErrorBlock(), custom));
  EXPECT_EQ(host::Raise(Usual(3)).GetString(), "handled");
  host::ErrorBlock(outer);
}

// Each Break goes to the innermost enclosing Protect. The inner one catches 1, the outer body then
// goes on and breaks with 2, and the order in trail proves both.
TEST(Errors, NestedProtectedBlocksCatchInnermostFirst) {
  std::string trail;
  host::Protect(
      [&] {
        host::Protect([&] { host::Break(Usual(1)); }, [&](const Usual& v) { trail += "inner" + host::AsString(v); });
        host::Break(Usual(2));
      },
      [&](const Usual& v) { trail += " outer" + host::AsString(v); });
  EXPECT_EQ(trail, "inner1 outer2");
}

TEST(Errors, DefaultHandlerUnwindsToNearestBoundary) {
  // Precondition: the default handler must be in force, or the raise below would not unwind.
  ASSERT_TRUE(host::ExactEqual(host::ErrorBlock(), host::DefaultErrorBlock()));
  int after = 0;
  Usual caught;
  testing::internal::CaptureStderr();
  // Boundary runs the body. The default handler prints the error to stderr and unwinds to this
  // boundary, which stores the error in caught and answers false.
  bool ok = host::Boundary(
      [&] {
        host::RaiseError(host::EG_OPEN, "cannot open");
        ++after;
      },
      &caught);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(after, 0);
  // The report has the form "<KIND> ERROR: <description>", here "OPEN ERROR: cannot open".
  EXPECT_NE(err.find("OPEN ERROR: cannot open"), std::string::npos) << err;
  ASSERT_NE(host::ObjectAs<host::Error>(caught), nullptr);
  EXPECT_EQ(host::ObjectAs<host::Error>(caught)->GenCode, host::EG_OPEN);

  // With no boundary at all it reports and lets the raiser go on.
  testing::internal::CaptureStderr();
  // With no enclosing boundary, the default handler only prints the report, and the raise answers
  // nil.
  Usual r = host::RaiseError(host::EG_READ, "nobody listens");
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.IsNil());
  EXPECT_NE(err.find("READ ERROR"), std::string::npos);
}

TEST(Errors, BoundaryKeepsCppExceptionsInside) {
  Usual caught;
  // A C++ exception thrown in the body also stops at the boundary and becomes an Error whose
  // Description is the exception's message.
  EXPECT_FALSE(host::Boundary([] { throw std::runtime_error("bad"); }, &caught));
  ASSERT_NE(host::ObjectAs<host::Error>(caught), nullptr);
  EXPECT_EQ(host::ObjectAs<host::Error>(caught)->Description, "bad");
  // A body that finishes normally makes Boundary answer true; the caught pointer may be left out.
  EXPECT_TRUE(host::Boundary([] {}));
}

TEST(Errors, FieldsAreHostFields) {
  host::Ref<host::Error> e = host::NewError(host::EG_ARG, "d");
  Usual u(e);
  const char* fields[] = {"SubSystem",  "SubCode",  "SubCodeText",   "GenCode",     "OsCode",         "Severity",
                          "CanDefault", "CanRetry", "CanSubstitute", "Description", "Operation",      "FuncSym",
                          "FuncPtr",    "FileName", "Arg",           "ArgType",     "ArgNum",         "ArgTypeReq",
                          "MethodSelf", "Tries",    "FileHandle",    "MaxSize",     "SubstituteType", "CallFuncSym"};
  // Every Error field must be visible to name lookup, not just to C++ code.
  for (const char* f : fields) EXPECT_TRUE(host::IsField(u, host::Sym(f))) << f;
  host::IVarPut(u, "SubCode", 5333);
  // Sym folds case: the lower-case spelling stored here reads back equal to the upper-case one.
  host::IVarPut(u, "FuncSym", host::Sym("kordalx"));
  // Writing by name goes straight to the C++ member, so SubCode on the object changes.
  EXPECT_EQ(e->SubCode, 5333);
  EXPECT_EQ(host::IVarGet(u, "FuncSym").GetSymbol(), host::Sym("KORDALX"));
  // NewError fills Severity with ES_ERROR when none is given.
  EXPECT_EQ(host::IVarGet(u, "Severity").GetLong(), host::ES_ERROR);
  EXPECT_EQ(host::IVarGet(u, "GenCode").GetLong(), host::EG_ARG);
  EXPECT_EQ(host::GenCodeText(host::EG_NOMETHOD), "No exported method");
  // A code with no text gives "Unknown error" instead of failing.
  EXPECT_EQ(host::GenCodeText(12345), "Unknown error");
  EXPECT_TRUE(host::IsInstanceOf(u, host::Sym("Error")));
}

// A C++ subclass of Error, the way a library adds its own error class.
class CodeError : public host::Error {
 public:
  // Exposed to name lookup as the field HRESULT.
  int32_t hr = 0;
};
host::Register codeErrorReg([] {
  // The parent is named "Error", so the new class gets every Error field and then adds HRESULT.
  host::ClassDef<CodeError>("TestCodeError", "Error").Field("HRESULT", &CodeError::hr);
});

TEST(Errors, SubclassOfErrorKeepsInheritedFieldsAndIsCaughtAsError) {
  Usual e = host::CreateInstance("TestCodeError");
  ASSERT_TRUE(e.IsObject());
  host::IVarPut(e, "HRESULT", int32_t(0x80020003));
  host::IVarPut(e, "Description", "member not found");
  EXPECT_TRUE(host::IsInstanceOf(e, host::Sym("Error")));
  // IvarList is 1-based and lists inherited fields first: SubSystem opens the list and the
  // subclass's HRESULT closes it.
  host::Array ivars = host::IvarList(e);
  EXPECT_EQ(ivars.Get(1).GetSymbol(), host::Sym("SubSystem"));
  EXPECT_EQ(ivars.Last().GetSymbol(), host::Sym("HRESULT"));
  // Raising a subclass instance is caught like any Error, and ObjectAs<Error> accepts it.
  Usual caught = host::ProtectErrors([&] { return host::Raise(e); }, [](const Usual& v) { return v; });
  host::Error* err = host::ObjectAs<host::Error>(caught);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Description, "member not found");
  // The caught object is the CodeError itself, so the cast reaches the value written through
  // HRESULT.
  EXPECT_EQ(static_cast<CodeError*>(err)->hr, int32_t(0x80020003));
}

TEST(Errors, HandlerThatRaisesAgainDoesNotRecurseForever) {
  // This handler raises again with the error it was given. The raise must notice the repetition,
  // report "keeps raising" and answer nil instead of recursing.
  Usual old = host::ErrorBlock(host::MakeBlock([](host::Args a) { return host::Raise(a[0]); }));
  testing::internal::CaptureStderr();
  Usual r = host::RaiseError(host::EG_ARG, "loop");
  std::string err = testing::internal::GetCapturedStderr();
  // The old handler is restored before the checks, so a failed expectation cannot leave the
  // looping handler installed.
  host::ErrorBlock(old);
  EXPECT_TRUE(r.IsNil());
  EXPECT_NE(err.find("keeps raising"), std::string::npos);
}

}  // namespace

// The error model: the SCODE helpers with the library's facility-11 rule, the fields and
// Description of KordalOLEBaseError (system table and caller's text with inserts), raising
// through the current handler, and the one-line text of KordalErrorMessage.
#include <gtest/gtest.h>

#include <string>

#include <host/host.h>
#include <windows.h>

#include "kordal/base/ole_error.h"

namespace {

using host::Usual;

// Unused argument slots go in as empty Usual values, and the answer is read as a 64-bit integer,
// so the checks on full 32-bit codes below cast it back to uint32_t.
int64_t Call(const char* f, Usual a = Usual(), Usual b = Usual(), Usual c = Usual()) {
  return host::CallFunction(f, a, b, c).ToInt64();
}

Usual Hr(uint32_t code) { return Usual(code); }  // above 0x7FFFFFFF a FLOAT, as the runtime has it

// Each HRESULT is split by the runtime's helpers: severity is bit 31, facility bits 16 to 28 and
// code the low 16 bits, so 0x9FFF1234 gives 1, 0x1FFF and 0x1234.
TEST(Scode, PartsAndComposition) {
  struct Case {
    uint32_t hr;
    int64_t severity, facility, code;
  } cases[] = {
      {0x80004005u, 1, 11, 0x4005},  // facility 0 reads as 11
      {0x80070005u, 1, 7, 5},
      {0x80020003u, 1, 2, 3},
      {0x00040200u, 0, 4, 0x200},
      {0x800B0001u, 1, 11, 1},
      {0x9FFF1234u, 1, 0x1FFF, 0x1234},
      {0u, 0, 11, 0},
      {1u, 0, 11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    EXPECT_EQ(Call("SCODE_SEVERITY", Hr(c.hr)), c.severity);
    EXPECT_EQ(Call("SCODE_FACILITY", Hr(c.hr)), c.facility);
    EXPECT_EQ(Call("SCODE_CODE", Hr(c.hr)), c.code);
  }
  // Composing runs the facility-11 rule the other way: facility 11 is written as 0 (1, 11, 0x4005
  // gives 0x80004005), while a facility of 0 also stays 0 (1, 0, 5 gives 0x80000005).
  struct Make {
    uint32_t sev, fac, code, expect;
  } makes[] = {
      {1, 11, 0x4005, 0x80004005u}, {1, 2, 3, 0x80020003u}, {0, 4, 0x200, 0x00040200u}, {1, 0, 5, 0x80000005u}};
  for (const Make& m : makes)
    EXPECT_EQ(static_cast<uint32_t>(Call("MAKE_SCODE", Usual(m.sev), Usual(m.fac), Usual(m.code))), m.expect);
  // The warning helper composes with severity 0, the error helper with severity 1;
  // KordalErrorCodes(11, 2) shows facility 11 again landing as 0.
  EXPECT_EQ(static_cast<uint32_t>(Call("KordalRaiseWarning", 4, 0x200)), 0x00040200u);
  EXPECT_EQ(static_cast<uint32_t>(Call("KordalRaiseError", 7, 14)), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(Call("KordalErrorCodes", 11, 2)), 0x80000002u);
  // The mask 0x800FFFFF keeps the low four bits of the facility.
  EXPECT_EQ(static_cast<uint32_t>(Call("GetScode", Hr(0x8007000Eu))), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(Call("GetScode", Hr(0x8FFF000Eu))), 0x800F000Eu);
  // The same mask applies here: 0xC1234567 & 0x800FFFFF = 0x80034567, dropping bit 30 and the high
  // facility bits.
  EXPECT_EQ(static_cast<uint32_t>(Call("KordalResultFromScode", Hr(0xC1234567u))), 0x80034567u);
  EXPECT_TRUE(host::CallFunction("SUCCEEDED", 1).GetLogic());
  EXPECT_TRUE(host::CallFunction("FAILED", Hr(0x80000000u)).GetLogic());
  EXPECT_FALSE(host::CallFunction("FAILED", "0x80000000").GetLogic());  // not numeric: 0
}

// Arguments go to the constructor in the order hr, source, inserts, self, with empty Usual values
// for those not given.
Usual MakeError(Usual hr, Usual source = Usual(), Usual inserts = Usual(), Usual self = Usual()) {
  return host::CreateInstance("KordalOLEBaseError", hr, source, inserts, self);
}

// Severity reads 2 when bit 31 is set and 1 when it is clear; facility 12 names as the bare prefix
// "FACILITY_" and facility 5 as a custom facility.
TEST(OleError, FieldsAndFacilityNames) {
  struct Case {
    uint32_t hr;
    const char* facility;
    int32_t severity;
  } cases[] = {{0x80004005u, "FACILITY_CERT", 2},     {0x80070005u, "FACILITY_WIN32", 2},
               {0x80020003u, "FACILITY_DISPATCH", 2}, {0x00030200u, "FACILITY_STORAGE", 1},
               {0x800C0005u, "FACILITY_", 2},         {0x80050001u, "<Custom Facility>", 2},
               {0x80090001u, "FACILITY_SSPI", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facility);
    Usual e = MakeError(Hr(c.hr));
    EXPECT_EQ(host::IVarGet(e, "Facility").GetString(), c.facility);
    EXPECT_EQ(host::IVarGet(e, "Severity").GetLong(), c.severity);
    EXPECT_EQ(static_cast<uint32_t>(host::IVarGet(e, "HRESULT").GetLong()), c.hr);
    EXPECT_EQ(host::IVarGet(e, "SubSystem").GetString(), "Kordal");
    EXPECT_EQ(host::IVarGet(e, "SubCode").GetLong(), 100);
    // dwSCode keeps only the low 16 bits, so 0x80070005 gives 5.
    EXPECT_EQ(host::IVarGet(e, "dwSCode").ToInt64(), c.hr & 0xFFFF);
    EXPECT_TRUE(host::IsInstanceOf(e, host::Sym("Error")));
  }
}

TEST(OleError, DescriptionSources) {
  // System text for a known code, with its line break.
  Usual sys = MakeError(Hr(0x80020003u));
  std::string d(host::IVarGet(sys, "Description").GetString());
  EXPECT_NE(d, "Unknown error");
  EXPECT_EQ(d.substr(d.size() - 2), "\r\n");
  // A custom facility uses the caller's text and inserts; numbers go in as plain digits.
  Usual custom = MakeError(Hr(0x81000001u), "Value %1 refused by %2", host::Array::Of({42, "server"}));
  EXPECT_EQ(host::IVarGet(custom, "Description").GetString(), "Value 42 refused by server");
  // Without inserts the marks stay as they are.
  Usual noInserts = MakeError(Hr(0x81000001u), "Mark %1 stays");
  EXPECT_EQ(host::IVarGet(noInserts, "Description").GetString(), "Mark %1 stays");
  // Neither the system nor the program knows the code.
  EXPECT_EQ(host::IVarGet(MakeError(Hr(0x81000002u)), "Description").GetString(), "Unknown error");
  // A non-numeric hr is stored as HRESULT 0, and passing the number 5 as self still leaves
  // MethodSelf nil.
  EXPECT_EQ(host::IVarGet(MakeError("not a number"), "HRESULT").GetLong(), 0);
  EXPECT_TRUE(host::IVarGet(MakeError(1, Usual(), Usual(), 5), "MethodSelf").IsNil());
}

// The handler records the error object and returns an empty value, so KordalGenComError returns to
// the test instead of ending it.
TEST(OleError, GenComErrorReachesTheHandlerAndGoesOn) {
  Usual seen;
  Usual old = host::ErrorBlock(host::MakeBlock([&seen](host::Args a) {
    seen = a[0];
    return Usual();
  }));
  host::CallFunction("KordalGenComError", Hr(0x80020003u));
  // The old handler is put back before any ASSERT, so a failing assertion that returns early
  // cannot leave this handler installed for later tests.
  host::ErrorBlock(old);
  ASSERT_TRUE(seen.IsObject());
  EXPECT_EQ(host::Symbol2String(host::ClassName(seen)), "KORDALOLEBASEERROR");
  EXPECT_EQ(static_cast<uint32_t>(host::IVarGet(seen, "HRESULT").GetLong()), 0x80020003u);

  std::string system(host::IVarGet(seen, "Description").GetString());
  // The message puts two spaces after "Description:" and before "Subsystem", and follows the
  // subcode with the subsystem name in parentheses.
  EXPECT_EQ(host::CallFunction("KordalErrorMessage", seen).GetString(),
            "Description:  " + system + "  Subsystem: Kordal Subcode: 100 (Kordal)");
}

TEST(OleError, MessageClauses) {
  host::Ref<host::Error> e = host::New<host::Error>();
  e->Severity = host::ES_WARNING;
  e->Description = "careful";
  // A warning prints as "WARNING :" and the text, with none of the clauses an error gets.
  EXPECT_EQ(kordal::KordalErrorMessage(*e), "WARNING :  careful");

  e->Severity = host::ES_ERROR;
  e->GenCode = host::EG_ARG;
  e->SubSystem = "BASE";
  e->SubCode = 7;
  e->Operation = "Open";
  e->FuncSym = host::Sym("MyFunc");
  e->FileName = std::string(50, 'f');
  e->Arg = "x";
  e->ArgType = int32_t(host::Tag::String);
  e->ArgNum = 2;
  e->ArgTypeReq = int32_t(host::Tag::Long);
  // The EG_ARG text runs straight into the description with no space, the 50-character file name
  // is cut to 40, the function name and both type names come out in upper case, and the requested
  // type is printed because it differs from the argument's.
  EXPECT_EQ(kordal::KordalErrorMessage(*e),
            "Description:  ARGUMENT ERRORcareful  Subsystem: BASE Subcode: 7 Operation: Open"
            " Function: MYFUNC Filename: " +
                std::string(40, 'f') + " Argument: x Type: STRING Argument Number: 2 Requested type: LONG");
  e->ArgTypeReq = e->ArgType;
  e->Description.clear();
  e->SubCode = 0;
  // With equal types the requested type clause is dropped, a zero SubCode drops the Subcode
  // clause, and an empty description leaves just the general-code text.
  EXPECT_EQ(kordal::KordalErrorMessage(*e),
            "Description:  ARGUMENT ERROR  Subsystem: BASE Operation: Open Function: MYFUNC"
            " Filename: " +
                std::string(40, 'f') + " Argument: x Type: STRING Argument Number: 2");
  // An argument that is not an error object yields an empty string.
  EXPECT_EQ(host::CallFunction("KordalErrorMessage", 12).GetString(), "");
}

}  // namespace

// LogFile as a host class, with DumpError, which writes the fields of a host Error object
// as one block (one open, so another writer cannot come between its lines).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "component/log_file.h"
#include "host/builder.h"
#include "host/date.h"
#include "host/error.h"
#include "host/process.h"
#include "host/text.h"

namespace qel {

namespace {

// The operating-system exception code the host runtime reports for a caught exception.
constexpr int32_t kOsExceptionSubCode = 5333;

// Formats the value as eight upper-case hex digits with leading zeros, so 255 gives "000000FF".
std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Formats the value as sixteen hex digits. The cast to unsigned long long makes the argument match
// %llX whatever type uint64_t maps to.
std::string Hex64(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

// The hexadecimal form of a value: bytes of a text, eight bytes of a number that does not
// fit 32 bits, else the 32-bit value.
std::string HexForm(const host::Usual& v) {
  // Each byte of the text becomes two digits and a blank, so "Hi" gives "48 69 " with a trailing
  // blank. The 4-byte buffer holds exactly two digits, the blank and the terminator.
  if (v.IsString()) {
    std::string r;
    char b[4];
    for (unsigned char c : v.GetString()) {
      std::snprintf(b, sizeof b, "%02X ", c);
      r += b;
    }
    return r;
  }
  const double d = v.ToDouble();
  // A pointer is shown as its address in sixteen digits, before any numeric test applies to it.
  if (v.Is(host::Tag::Ptr)) return Hex64(reinterpret_cast<uintptr_t>(v.GetPtr()));
  // A value with a fraction, or one outside the range from the signed 32-bit minimum to the
  // unsigned 32-bit maximum, is shown as the raw bits of the double. For example, 1.5 gives
  // 3FF8000000000000.
  if (d != std::trunc(d) || d < -2147483648.0 || d > 4294967295.0) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return Hex64(bits);
  }
  // Converting through int64_t keeps negatives well defined. -1 becomes FFFFFFFF, while 4294967295
  // passes through as FFFFFFFF too.
  return Hex32(static_cast<uint32_t>(static_cast<int64_t>(d)));
}

std::string PtrText(const void* p) { return Hex64(reinterpret_cast<uintptr_t>(p)); }

std::string SymText(host::Symbol s) { return std::string(host::Symbol2String(s)); }

std::string TypeText(int32_t tag) { return std::string(host::TypeName(tag)); }

// Builds the block in the order it is written: a banner, the runtime's version text, the current
// date and time, then one "label:value" line per Error field. Text fields go in as they stand, and
// LogFile turns any CR or LF in them into a blank.
std::vector<std::string> ErrorBlock(const host::Error& e) {
  std::vector<std::string> l;
  l.push_back("***********************ERROR********************************");
  l.push_back(std::string(host::VersionText()));
  l.push_back(host::DateText(host::Today()) + " " + host::TimeText());
  l.push_back(" ");
  l.push_back("Error Object created:");
  l.push_back("--------------------");
  l.push_back("SubSystem       :" + e.SubSystem);
  l.push_back("SubCode         :" + std::to_string(e.SubCode));
  l.push_back("GenCode         :" + std::string(host::GenCodeText(e.GenCode)));
  // For this subcode the general slots hold exception data, so they are printed under exception
  // labels. OsCode and ArgType are shown in hex, and only the number of FuncSym is shown, not its
  // name.
  if (e.SubCode == kOsExceptionSubCode) {
    l.push_back("ExceptionCode   :" + HexForm(host::Usual(e.OsCode)));
    l.push_back("ExceptionFlags  :" + HexForm(host::Usual(e.ArgType)));
    l.push_back("ExceptionAddress:" + PtrText(e.FuncPtr));
    l.push_back("ParamNumber     :" + std::to_string(e.ArgNum));
    l.push_back("ExceptionInfo   :" + Hex32(e.FuncSym.number));
  } else {
    l.push_back("OsCode          :" + std::to_string(e.OsCode));
    l.push_back("ArgType         :" + TypeText(e.ArgType));
    l.push_back("FuncPtr         :" + PtrText(e.FuncPtr));
    l.push_back("ArgNum          :" + std::to_string(e.ArgNum));
    l.push_back("FuncSym         :" + SymText(e.FuncSym));
  }
  // Logical fields use the host's literals .T. and .F.
  auto logic = [](bool b) { return std::string(b ? ".T." : ".F."); };
  l.push_back("Severity        :" + std::to_string(e.Severity));
  l.push_back("CanDefault      :" + logic(e.CanDefault));
  l.push_back("CanRetry        :" + logic(e.CanRetry));
  l.push_back("CanSubstitute   :" + logic(e.CanSubstitute));
  l.push_back("Operation       :" + e.Operation);
  l.push_back("Description     :" + e.Description);
  l.push_back("FileName        :" + e.FileName);
  l.push_back("Tries           :" + std::to_string(e.Tries));
  l.push_back("FileHandle      :" + PtrText(e.FileHandle));
  l.push_back("SubCodeText     :" + e.SubCodeText);
  l.push_back("Arg             :" + e.Arg);
  l.push_back("ArgTypeReq      :" + TypeText(e.ArgTypeReq));
  l.push_back("MaxSize         :" + std::to_string(e.MaxSize));
  l.push_back("SubstituteType  :" + TypeText(e.SubstituteType));
  l.push_back("CallFuncSym     :" + SymText(e.CallFuncSym));
  l.push_back("--------------------");
  return l;
}

// Runs at load and registers "LogFile" with the host runtime. Init maps loosely typed host
// arguments onto Construct.
host::Register gLogFileClass([] {
  host::ClassDef<LogFile> d("LogFile");
  d.Init([](LogFile& o, const host::Usual& name, const host::Usual& serverPath, const host::Usual& append) {
     std::optional<std::string> n;
     // A non-text or empty name leaves n empty, so Construct falls back to the program file.
     // serverPath is true only for a true logical, and append stays true unless a logical says
     // otherwise.
     if (name.IsString() && !name.GetString().empty()) n = std::string(name.GetString());
     o.Construct(n, serverPath.IsLogic() && serverPath.GetLogic(), append.IsLogic() ? append.GetLogic() : true);
   })
      .Method("DebugMsg", [](LogFile& o, const std::string& text) { return o.DebugMsg(text); })
      .Method("DumpError",
              [](LogFile& o, host::Error* e) {
                // A null Error writes nothing. Either way the call returns a reference to this
                // same LogFile.
                if (e) o.WriteBlock(ErrorBlock(*e));
                return host::Ref<LogFile>(&o);
              })
      .Property("FName", &LogFile::FName)
      .Property("BackupName", &LogFile::BackupName)
      .Access("LogPath", &LogFile::LogPath)
      .Access("ServerPath", [](LogFile& o) { return o.ServerPath; })
      .Property("Append", &LogFile::Append)
      .Property("Log2File", &LogFile::Log2File);
});

}  // namespace

}  // namespace qel

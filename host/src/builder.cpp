// The non-template parts of the class builder: conversions that need the runtime, and the
// reporting of registrations that failed at load time.
#include "internal.h"

namespace host {

// Accepts nil, string, psz and symbol, where nil and a null psz both give an empty string and a
// symbol gives its text. Any other tag returns false and leaves out unchanged.
bool Convert<std::string>::From(const Usual& u, std::string& out) {
  switch (u.GetTag()) {
    case Tag::Nil:
      out.clear();
      return true;
    case Tag::String:
      out.assign(u.GetString());
      return true;
    case Tag::Psz:
      out.assign(u.GetPsz() ? u.GetPsz() : "");
      return true;
    case Tag::Symbol:
      out.assign(Symbol2String(u.GetSymbol()));
      return true;
    default:
      return false;
  }
}

// out is only a view, valid only as long as the text it was taken from. Nil and a null psz give an
// empty view.
bool Convert<std::string_view>::From(const Usual& u, std::string_view& out) {
  switch (u.GetTag()) {
    case Tag::Nil:
      out = {};
      return true;
    case Tag::String:
      out = u.GetString();
      return true;
    case Tag::Psz:
      out = u.GetPsz() ? std::string_view(u.GetPsz()) : std::string_view();
      return true;
    case Tag::Symbol:
      out = Symbol2String(u.GetSymbol());
      return true;
    default:
      return false;
  }
}

// A string is interned through String2Symbol, and nil gives an empty Symbol. Psz is not accepted
// here, unlike the string conversions.
bool Convert<Symbol>::From(const Usual& u, Symbol& out) {
  switch (u.GetTag()) {
    case Tag::Nil:
      out = Symbol{};
      return true;
    case Tag::Symbol:
      out = u.GetSymbol();
      return true;
    case Tag::String:
      out = String2Symbol(u.GetString());
      return true;
    default:
      return false;
  }
}

namespace detail {
// The exception is rethrown only to reach its message; every exception type is caught, so nothing
// leaves this noexcept function.
void ReportRegistrationFailure(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ReportLine(std::string("host class registration failed: ") + ex.what());
  } catch (...) {
    ReportLine("host class registration failed");
  }
}
}  // namespace detail

}  // namespace host

// RegisterConvert(): `KordalConvertUsual2Variant`, `KordalConvertVariant2Usual`,
// `KordalConvertVariant2EmptyUsual`, `KordalConvertQuenArray2SafeArray` and
// `KordalConvertSafeArray2QuenArray` as host functions. VARIANTs travel as PTR values; the
// lower-bound outputs are by-reference arguments.
#include "kordal/convert/register.h"

#include <host/builder.h>

#include "kordal/base/ole_error.h"
#include "kordal/convert/value_conversion.h"

namespace kordal {
namespace {

// A value that is not a PTR gives a null VARIANT pointer, which the conversion functions refuse
// with E_INVALIDARG.
VARIANT* VariantArg(const host::Usual& v) { return v.Is(host::Tag::Ptr) ? static_cast<VARIANT*>(v.GetPtr()) : nullptr; }

// Anything but a logic value, nil or a missing argument included, counts as false.
bool LogicArg(const host::Usual& v) { return v.IsLogic() && v.GetLogic(); }

int32_t LongArg(const host::Usual& v, int32_t fallback) {
  // A non-numeric argument gives the fallback; a numeric one is truncated to an integer and cut to
  // 32 bits.
  return v.IsNumeric() ? static_cast<int32_t>(v.ToInt64()) : fallback;
}

}  // namespace

void RegisterConvert() {
  host::Def("KordalConvertUsual2Variant", [](host::Args a) {
    KordalConvertUsual2Variant(a.At(0), VariantArg(a.At(1)), VariantArg(a.At(2)), LogicArg(a.At(3)),
                               LongArg(a.At(4), 1));
  });
  host::Def("KordalConvertVariant2Usual", [](host::Args a) {
    // Stays 1 when the conversion reads no bound, for example for a value that is no array or an
    // array VARIANT holding no SAFEARRAY.
    int32_t lower = 1;
    host::Usual r = KordalConvertVariant2Usual(VariantArg(a.At(0)), LogicArg(a.At(1)), LogicArg(a.At(2)), &lower);
    // Written back to the by-reference argument even when the conversion raised.
    a.Set(3, host::Usual(lower));
    return r;
  });
  host::Def("KordalConvertVariant2EmptyUsual", [](host::Args a) { return KordalConvertVariant2EmptyUsual(a.At(0)); });
  host::Def("KordalConvertQuenArray2SafeArray", [](host::Args a) {
    // Checked here because the array conversion takes a host array.
    if (!a.At(0).IsArray()) {
      KordalGenComError(DISP_E_TYPEMISMATCH);
      return;
    }
    KordalConvertQuenArray2SafeArray(a.At(0).GetArray(), VariantArg(a.At(1)), LogicArg(a.At(2)), LongArg(a.At(3), 1));
  });
  host::Def("KordalConvertSafeArray2QuenArray", [](host::Args a) {
    // Keeps 1 unless the SAFEARRAY's first dimension reports its lower bound.
    int32_t lower = 1;
    host::Array r = KordalConvertSafeArray2QuenArray(VariantArg(a.At(0)), LogicArg(a.At(1)), &lower);
    a.Set(2, host::Usual(lower));
    return host::Usual(r);
  });
}

}  // namespace kordal

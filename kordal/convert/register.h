// The folder's entry `RegisterConvert()`: the conversion functions as host functions under their
// names. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterConvert();

}  // namespace kordal

// The folder's entry `RegisterDispatch()`: the server-side Invoke behind `IDispatch_`'s
// `_IDispatchInvoke` and its helper functions. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterDispatch();

}  // namespace kordal

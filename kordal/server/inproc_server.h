// The in-process server shell (public API in kordal/inproc_server.h): the host functions it
// declares for host code.
#pragma once

namespace kordal {

void RegisterInprocServer();

}  // namespace kordal

// The script host's one public entry: the Lua 5.4 module `com`, which lets scripts create and
// drive OLE Automation objects through the platform's COM and OLE Automation API.
//   luaL_requiref(L, "com", kordal_script::OpenCom, 1);
// Contract: call it in protected mode on a state whose thread has entered a COM apartment, and
// close the state (lua_close releases every object the scripts still hold) before leaving the
// apartment. No C++ exception leaves any function of the module; Lua errors raised by it never
// unwind a frame that owns a C++ object with a destructor.
#pragma once

struct lua_State;

namespace kordal_script {

// A lua_CFunction: pushes the module table.
int OpenCom(lua_State* L);

}  // namespace kordal_script

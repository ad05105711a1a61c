// `kordal run SCRIPT.lua [ARGS...]` and `kordal run - [ARGS...]`: runs a Lua 5.4 script with
// the standard libraries and the `com` module (script_host/), inside a COM apartment.
// As with the standalone `lua` program, the script's name is arg[0], its arguments arg[1..]
// (and the chunk's `...`), the program and command arg[-2] and arg[-1]. A script error prints
// its message and a traceback on standard error and exits with status 1; scripts are read as
// text only (precompiled chunks are refused, since malformed bytecode is not checked by Lua).
// The Lua state is closed, releasing every object scripts still hold, before the apartment
// is left.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "command.h"
#include "objbase.h"
#include "script_host/script_host.h"

namespace {

constexpr int kScriptFailed = 1;
constexpr int kUsage = 2;

// What the protected part needs; plain data only, since Lua errors unwind through it.
struct RunJob {
  const char* scriptName;  // a path, or "-" for standard input
  const char* source;      // the text of standard input, when scriptName is "-"
  size_t sourceSize;
  int argc;  // argv[0] is "run", argv[1] the script
  char** argv;
  int status;
};

// Message handler: the message (or a description of a non-string error) plus a traceback.
int AddTraceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (!message) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
      message = lua_tostring(L, -1);
    else
      message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

int RunProtected(lua_State* L) {
  auto* job = static_cast<RunJob*>(lua_touserdata(L, 1));
  luaL_openlibs(L);
  luaL_requiref(L, "com", kordal_script::OpenCom, 1);
  lua_pop(L, 1);

  // arg: -2 the program, -1 the command, 0 the script, 1.. its arguments.
  lua_createtable(L, job->argc, 2);
  lua_pushliteral(L, "kordal");
  lua_rawseti(L, -2, -2);
  for (int i = 0; i < job->argc; ++i) {
    lua_pushstring(L, job->argv[i]);
    lua_rawseti(L, -2, i - 1);
  }
  lua_setglobal(L, "arg");

  int loaded;
  if (job->source) {
    const char* text = job->source;
    size_t size = job->sourceSize;
    if (size && text[0] == '#') {  // a "#!" line: skip it, keep its line end for line numbers
      while (size && *text != '\n') ++text, --size;
    }
    loaded = luaL_loadbufferx(L, text, size, "=stdin", "t");
  } else {
    loaded = luaL_loadfilex(L, job->scriptName, "t");
  }
  if (loaded != LUA_OK) {
    std::fprintf(stderr, "kordal run: %s\n", lua_tostring(L, -1));
    job->status = kScriptFailed;
    return 0;
  }
  const int chunk = lua_gettop(L);
  lua_pushcfunction(L, AddTraceback);
  lua_insert(L, chunk);
  const int count = job->argc - 2;
  luaL_checkstack(L, count, "too many script arguments");
  for (int i = 2; i < job->argc; ++i) lua_pushstring(L, job->argv[i]);
  if (lua_pcall(L, count, 0, chunk) != LUA_OK) {
    std::fprintf(stderr, "kordal run: %s\n", lua_tostring(L, -1));
    job->status = kScriptFailed;
  }
  return 0;
}

int RunScript(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kordal run SCRIPT.lua [ARGS...]   (or - to read the script from standard input)\n");
    return kUsage;
  }
  std::string input;
  RunJob job{argv[1], nullptr, 0, argc, argv, 0};
  if (std::string(argv[1]) == "-") {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    job.scriptName = "stdin";
    job.source = input.data();
    job.sourceSize = input.size();
  }

  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kordal run: COM could not be initialised (HRESULT 0x%08X)\n", static_cast<unsigned>(hr));
    return kScriptFailed;
  }
  lua_State* L = luaL_newstate();
  if (!L) {
    std::fprintf(stderr, "kordal run: out of memory\n");
    CoUninitialize();
    return kScriptFailed;
  }
  lua_pushcfunction(L, RunProtected);
  lua_pushlightuserdata(L, &job);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    std::fprintf(stderr, "kordal run: %s\n", lua_tostring(L, -1));
    job.status = kScriptFailed;
  }
  std::fflush(stdout);
  lua_close(L);  // releases what the script still holds, while COM is still up
  CoUninitialize();
  return job.status;
}

}  // namespace

KORDAL_COMMAND("run", "run SCRIPT.lua|- [ARGS...]   run a Lua script with the com module", RunScript);

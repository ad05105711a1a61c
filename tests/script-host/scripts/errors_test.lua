-- Errors: the server's EXCEPINFO and HRESULT in the Lua error, activation failures, and bad
-- input refused with a clear message; afterwards the object still works and holds nothing extra.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local obj = com.CreateObject("Kordal.ScriptTest")

check_error("server exception", function() obj:Fail("the disk is full") end,
            "Fail: Kordal.ScriptTest: the disk is full (HRESULT 0x80040211)")
local ok, err = pcall(obj.Fail, obj, "x")
check("pcall catches", ok, false)
check("error names the script line", err:match("^[^:]*errors_test%.lua:%d+:") ~= nil, true)

local cases = {
  {"unknown member", function() return obj.NoSuchThing end, "no member named 'NoSuchThing'"},
  {"unknown method", function() return obj:NoSuchMethod(1) end, "no member named 'NoSuchMethod'"},
  {"assigning an unknown member", function() obj.NoSuchThing = 1 end, "no member named 'NoSuchThing'"},
  {"assigning a read-only property", function() obj.SendCount = 1 end, "cannot assign 'SendCount'", "0x80020003"},
  {"wrong argument count", function() return obj:Twice(1, 2) end, "Twice", "0x8002000E"},
  {"wrong argument type", function() return obj:Twice("many") end, "Twice (argument 1)", "0x80020005"},
  {"non-string member", function() return obj[1] end, "named by strings, not by a number"},
  {"table that is not a sequence", function() obj:Echo({a = 1}) end, "argument 1", "not a sequence"},
  {"sequence with a hole", function() obj:Echo({1, nil, 3}) end, "not a sequence"},
  {"keys that do not start at 1", function() obj:Echo({[2] = 1, [3] = 2}) end, "not a sequence"},
  {"function argument", function() obj:Echo(print) end, "argument 1: a function cannot be passed"},
  {"coroutine argument", function() obj:Echo(coroutine.create(print)) end, "a thread cannot be passed"},
  {"function in an array", function() obj:Echo({1, print}) end, "a function cannot be passed"},
  {"function as a property value", function() obj.Value = print end, "cannot assign: a function"},
  {"invalid UTF-8 argument", function() obj:Echo("ab\xff") end, "not valid UTF-8 (bad byte at offset 2)"},
  {"encoded surrogate", function() obj:Echo("\xed\xa0\x80") end, "not valid UTF-8"},
  {"overlong encoding", function() obj:Echo("\xc0\xaf") end, "not valid UTF-8"},
  {"truncated sequence", function() obj:Echo("\xe2\x82") end, "not valid UTF-8"},
  {"invalid UTF-8 in a name", function() return obj["Na\xffme"] end, "member name is not valid UTF-8"},
  {"NUL in a name", function() return obj["Na\0me"] end, "contains a NUL"},
  {"more arguments than the server takes", function() obj:Echo(table.unpack({"a", "b", "c", "d", "e", "f", "g",
    "h", "i", "j", "k", "l", {obj}, "n", "o", "p", "q", "r", "s", "t"})) end, "Echo", "0x8002000E"},
  {"too many arguments", function() obj:Echo(table.unpack({}, 1, 2000)) end, "too many arguments"},
  {"unknown ProgID", function() com.CreateObject("No.Such.Class") end, "com.CreateObject('No.Such.Class')",
   "0x800401F3"},
  {"malformed CLSID", function() com.CreateObject("{not-a-clsid}") end, "0x800401F3"},
  {"unregistered CLSID", function() com.CreateObject("{01234567-89AB-CDEF-0123-456789ABCDEF}") end, "0x80040154"},
  {"CreateObject of a number", function() com.CreateObject(42) end, "must be a string, not a number"},
  {"nothing running", function() com.GetObject("Kordal.ScriptTest") end, "com.GetObject", "0x800401E3"},
  {"each of a released object", function() local c = obj.Child; com.release(c); com.each(c) end, "was released"},
  {"each of a number", function() com.each(5) end, "a COM object was expected, not a number"},
  {"a result that is not an Automation object", function() return obj._NewEnum end, "_NewEnum: result",
   "type 0x000D"},
  {"release of a table", function() com.release({}) end, "a COM object was expected, not a table"},
}
for _, c in ipairs(cases) do check_error(c[1], c[2], table.unpack(c, 3)) end

-- Metamethods reached through the debug library with values they were not made for.
local fresh = com.CreateObject("Kordal.ScriptTest")
local shared_index = debug.getmetatable(fresh).__index
check_error("shared __index with a number", function() return shared_index(5, "Name") end,
            "a COM object was expected, not a number")
check_error("__newindex with a table", function() debug.getmetatable(fresh).__newindex({}, "Name", 1) end,
            "a COM object was expected, not a table")
fresh:Twice(1)  -- gives `fresh` its own metatable, whose __index is its member table
local members = debug.getmetatable(fresh).__index
check("member table lookup", type(members.Twice), "function")
check_error("member table resolver with a number", function() return debug.getmetatable(members).__index(5, "x") end,
            "table expected")
check_error("member table resolver with a stray table",
            function() return debug.getmetatable(members).__index({}, "x") end, "a COM object was expected")
check("metatable hidden from scripts", getmetatable(fresh), false)
check("the object still works", fresh:Twice(5), 10)
-- The object, its own metatable, its member table and its callables form a cycle that the
-- collector frees.
fresh, members = nil, nil
collectgarbage()
collectgarbage()

-- A table that contains itself.
local loop = {1}
loop[2] = loop
check_error("cyclic table", function() obj:Echo(loop) end, "nests more than 32 levels")

-- After all that the object still works and no argument was kept alive on the server.
check("still works", obj:Twice(4), 8)
check("live objects", obj.LiveObjects, 1)

finish()

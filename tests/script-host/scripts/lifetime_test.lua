-- Object lifetime: released by com.release at once and by the collector otherwise, double
-- release and use after release refused, identity, <close>, and com.GetObject through the
-- running object table.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local obj = com.CreateObject("Kordal.ScriptTest")
check("one object", obj.LiveObjects, 1)

local child = obj.Child
check("a child", obj.LiveObjects, 2)
check("a child is an object", tostring(child):match("^com%.object: ") ~= nil, true)
com.release(child)
check("released at once", obj.LiveObjects, 1)
check("tostring of a released object", tostring(child), "com.object (released)")
check_error("double release", function() com.release(child) end, "already released")
check_error("use after release", function() return child.Name end, "the object was released")
check_error("call after release", function() return child:Send() end, "the object was released")
check_error("passing a released object", function() obj:Echo(child) end, "argument 1: object was released")

do
  local a, b, c = obj.Child, obj.Child, obj.Child
  check("three more", obj.LiveObjects, 4)
end
collectgarbage()
collectgarbage()
check("collected", obj.LiveObjects, 1)

do
  local scoped <close> = obj.Child
  check("scoped child", obj.LiveObjects, 2)
end
check("closed at the end of its scope", obj.LiveObjects, 1)

-- A class named by its CLSID.
local byClsid = com.CreateObject("{6D1C5E2A-3B7F-4C1D-9A8E-2F4B6C8D0E13}")
check("created by CLSID", byClsid:Twice(2), 4)
com.release(byClsid)
check("and released", obj.LiveObjects, 1)

-- The same object reached twice is equal; different objects are not.
local second = com.CreateObject("Kordal.ScriptTest")
check("two objects", obj == second, false)
obj.Value = second
check("same object through the server", obj.Value == second, true)
obj.Value = nil

-- com.GetObject finds what the server put in the running object table.
local cookie = obj:RegisterActive()
local running = com.GetObject("Kordal.ScriptTest")
check("GetObject by ProgID", running == obj, true)
check("GetObject by moniker display name", com.GetObject("!{6d1c5e2a-3b7f-4c1d-9a8e-2f4b6c8d0e13}") == obj, true)
obj:RevokeActive(cookie)
check_error("revoked", function() com.GetObject("Kordal.ScriptTest") end, "0x800401E3")
com.release(running)

com.release(second)
collectgarbage()  -- the wrapper that obj.Value gave back above still holds `second`
collectgarbage()
check("only the first is left", obj.LiveObjects, 1)
finish()

-- Members told apart by type information that the objects do not give through
-- IDispatch::GetTypeInfo: their class's registered type library (named by the class key, or
-- found among the registered libraries), their class from IPersist, IProvideClassInfo. The
-- objects here are lenient: a method read as a property runs, so a read that probed a method
-- would run it. The type library numbers its members otherwise than the server does.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local SEND, NAME, ITEM = 9, 1, 4
local GET, METHOD, PUT = 2, 1, 4
local LINKED_CLSID = "{0A065641-6813-4FC6-8E8D-EED7B0F82109}"

local linked = com.CreateObject("Kordal.ScriptTest.Linked")

-- The control: a lenient object that nothing describes has its names probed, and the probe of
-- a method runs it. This is what the descriptions below must prevent.
local bare = linked.Bare
check("an undescribed lenient method read runs it", bare.Send, "sent")
check("the read sent", bare.SendCount, 1)
com.release(bare)

local live = linked.LiveObjects
local active, cookie
local cases = {
  {"class key names the library", function() return com.CreateObject("Kordal.ScriptTest.Linked") end},
  {"created by CLSID", function() return com.CreateObject(LINKED_CLSID) end},
  {"library found among the registered ones", function() return com.CreateObject("Kordal.ScriptTest.Unlinked") end},
  {"class from IPersist", function() return linked.Persisted end},
  {"IProvideClassInfo", function() return linked.Described end},
  {"IDispatch::GetTypeInfo", function() return linked.SelfDescribed end},
  {"active object by ProgID", function()
    active = com.CreateObject("Kordal.ScriptTest.Linked")
    cookie = active:RegisterActive()
    return com.GetObject("Kordal.ScriptTest.Linked")
  end},
}
local function exercise(label, obj)
  obj:ClearCalls()
  check(label .. ": a method read is a callable", type(obj.Send), "function")
  check(label .. ": the read made no call", obj.Calls, "")
  check(label .. ": the read did not send", obj.SendCount, 0)
  obj:ClearCalls()
  check(label .. ": the call sends", obj:Send(), "sent")
  check(label .. ": one METHOD Invoke", obj.Calls, string.format("%d:%d", SEND, METHOD))

  obj.Name = label
  obj:ClearCalls()
  obj.Name = "renamed"
  check(label .. ": property read", obj.Name, "renamed")
  check(label .. ": one PUT and one GET", obj.Calls, string.format("%d:%d %d:%d", NAME, PUT, NAME, GET))

  -- Item is not in the library: it is probed, as for an object nothing describes.
  obj.Items = {"a", "b"}
  obj:ClearCalls()
  check(label .. ": undescribed indexed read", obj:Item(2), "b")
  check(label .. ": probed, then read with its index", obj.Calls, string.format("%d:%d %d:%d", ITEM, GET, ITEM, GET))
end
for _, case in ipairs(cases) do
  -- Where a method is mistaken for a property, a call such as obj:ClearCalls() fails at once:
  -- reported, and the next case runs.
  local ok, err = pcall(function()
    local obj = case[2]()
    exercise(case[1], obj)
    com.release(obj)
  end)
  check(case[1] .. ": ran through", ok or err, true)
end
if cookie then linked:RevokeActive(cookie) end
if active then com.release(active) end
check("every object released", linked.LiveObjects, live)

finish()

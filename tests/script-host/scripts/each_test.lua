-- com.each over _NewEnum / IEnumVARIANT: every element in order, empty collections, breaking
-- out early, and the enumerators released.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local obj = com.CreateObject("Kordal.ScriptTest")
obj.Items = {"a", 2, 3.5, {"nested"}}
local seen = {}
for item in com.each(obj) do seen[#seen + 1] = item end
check("every element in order", seen, {"a", 2, 3.5, {"nested"}})

obj.Items = {}
local count = 0
for _ in com.each(obj) do count = count + 1 end
check("empty collection", count, 0)

local child = obj.Child
obj.Items = {child, child}
local objects = 0
for item in com.each(obj) do
  if item == child then objects = objects + 1 end
end
check("objects from the enumerator", objects, 2)

obj.Items = {1, 2, 3}
for item in com.each(obj) do
  if item == 2 then break end
end
collectgarbage()
collectgarbage()
-- obj and child remain; the finished and the abandoned enumerators are gone.
check("enumerators released", obj.LiveObjects, 2)

local next_item = com.each(obj)
check("iterator by hand 1", next_item(), 1)
check("iterator by hand 2", next_item(), 2)
check("iterator by hand 3", next_item(), 3)
check("iterator ends", next_item(), nil)
check("and stays ended", next_item(), nil)
check("the enumerator was released at its end", obj.LiveObjects, 2)

finish()

-- What the server is asked to do: a property read never calls a method, a call costs one
-- Invoke once the name is known, indexed properties read with arguments, and arg is set as the
-- standalone interpreter sets it.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

check("arguments in arg", {arg[1], arg[2]}, {"first", "second"})
check("arguments in ...", {...}, {"first", "second"})
check("script name in arg[0]", arg[0]:match("calls_test%.lua$") ~= nil, true)

local obj = com.CreateObject("Kordal.ScriptTest")
local SEND, SENDCOUNT, NAME, ITEM = 9, 10, 1, 4
local GET, METHOD, PUT = 2, 1, 4

-- Reading a method's name probes it with DISPATCH_PROPERTYGET only and gives a callable.
obj:ClearCalls()
local send = obj.Send
check("a method read is a callable", type(send), "function")
check("reading a method never ran it", obj.SendCount, 0)
check("the read was one PROPERTYGET", obj.Calls, string.format("%d:%d %d:%d", SEND, GET, SENDCOUNT, GET))

-- Calls after the name is known: exactly one Invoke each, with DISPATCH_METHOD.
obj:ClearCalls()
check("send returns", obj:Send(), "sent")
check("send again", obj:Send(), "sent")
check("each call one METHOD Invoke", obj.Calls, string.format("%d:%d %d:%d", SEND, METHOD, SEND, METHOD))
check("sent twice", obj.SendCount, 2)

-- Properties: one PROPERTYGET per read, one PROPERTYPUT per write.
obj.Name = "first"
obj:ClearCalls()
obj.Name = "second"
check("read back", obj.Name, "second")
check("put then get", obj.Calls, string.format("%d:%d %d:%d", NAME, PUT, NAME, GET))

-- An indexed property is read as obj:Item(i), with DISPATCH_PROPERTYGET.
obj.Items = {"a", "b", "c"}
check("indexed read", {obj:Item(1), obj:Item(3)}, {"a", "c"})
obj:ClearCalls()
check("indexed read again", obj:Item(2), "b")
check("indexed read is a PROPERTYGET with arguments", obj.Calls, string.format("%d:%d", ITEM, GET))
check_error("index out of range", function() return obj:Item(9) end, "Item", "0x8002000B")
check("count", obj.Count, 3)
obj:ClearCalls()
com.put(obj, "Item", 2, "B")
check("indexed write", obj:Item(2), "B")
check("indexed write is one PROPERTYPUT", obj.Calls, string.format("%d:%d %d:%d", ITEM, PUT, ITEM, GET))
check_error("indexed write without a value", function() com.put(obj, "Item") end, "com.put needs")
check_error("indexed write out of range", function() com.put(obj, "Item", 7, "x") end, "Item", "0x8002000B")

-- Once methods are cached, properties still read afresh and names still resolve in any case.
obj.Name = "after methods"
check("property after method calls", obj.Name, "after methods")
check("method in another case", obj:TWICE(4), 8)
obj:ClearCalls()
check("cached method", obj:TWICE(5), 10)
check("no probe for a cached name", obj.Calls, "3:1")
check_error("assigning to a method", function() obj.Send = 1 end, "cannot assign 'Send'", "0x80020003")
check("the failed assignment did not send", obj.SendCount, 2)

-- Names declared as methods are called without a probe.
local declared = com.CreateObject("Kordal.ScriptTest")
com.methods(declared, "Send", "ClearCalls")
declared:ClearCalls()
check("declared method", declared:Send(), "sent")
check("no probe for a declared method", declared.Calls, string.format("%d:%d", SEND, METHOD))
check_error("declaring an unknown name", function() com.methods(declared, "NoSuch") end, "no member named 'NoSuch'")
check_error("declaring on a number", function() com.methods(5, "Send") end, "a COM object was expected")

-- A method called with a dot and no object, or on another object, is refused.
local other = com.CreateObject("Kordal.ScriptTest")
check_error("method without its object", function() return send() end, "'Send' is called as object:Send(...)")
check_error("method of another object", function() return send(other) end, "object:Send(...)")
check("the other object was not sent", other.SendCount, 0)

finish()

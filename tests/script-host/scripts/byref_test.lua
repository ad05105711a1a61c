-- By-reference arguments: com.ref(value) goes as VT_BYREF|VT_VARIANT and .value holds what the
-- server wrote back; plain values are not changed.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local obj = com.CreateObject("Kordal.ScriptTest")

local n = com.ref(41)
obj:Increment(n)
check("written back", n.value, 42)
obj:Increment(n)
check("written back again", n.value, 43)
check("what the server sees", obj:TypeOf(com.ref(1)), "VT_BYREF|VT_VARIANT->VT_I4")
check("a ref of a string", obj:TypeOf(com.ref("x")), "VT_BYREF|VT_VARIANT->VT_BSTR")

local a, b = com.ref("left"), com.ref({1, 2})
obj:Swap(a, b)
check("swapped a", a.value, {1, 2})
check("swapped b", b.value, "left")

local empty = com.ref()
obj:Swap(empty, com.ref(obj))
check("an object written back", empty.value == obj, true)

check_error("a plain value where the server wants a reference", function() obj:Increment(5) end,
            "Increment (argument 1)", "0x80020005")
check("tostring of a ref", tostring(com.ref(3)), "com.ref(3)")
check_error("a ref inside a table", function() obj:Echo({com.ref(1)}) end, "argument 1", "com.ref")
check_error("a ref assigned to a property", function() obj.Value = com.ref(1) end, "com.ref")

finish()

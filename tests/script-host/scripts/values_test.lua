-- Values both ways: what each Lua value becomes on the server (TypeOf), and that it comes back
-- unchanged through a property (Value) and a method (Echo); arrays the server makes.
dofile((arg[0]:match("^(.*)/") or ".") .. "/check.lua")

local obj = com.CreateObject("Kordal.ScriptTest")
local other = com.CreateObject("Kordal.ScriptTest")

local cases = {
  -- label, value, what the server sees, what comes back (nil: the value itself)
  {"nil", nil, "VT_EMPTY"},
  {"true", true, "VT_BOOL"},
  {"false", false, "VT_BOOL"},
  {"small integer", 42, "VT_I4"},
  {"negative integer", -7, "VT_I4"},
  {"largest VT_I4", 2147483647, "VT_I4"},
  {"smallest VT_I4", -2147483648, "VT_I4"},
  {"beyond VT_I4", 2147483648, "VT_R8", 2147483648.0},
  {"far below VT_I4", -2^40 // 1, "VT_R8", -2.0^40},
  {"float", 2.5, "VT_R8"},
  {"integral float", 3.0, "VT_R8"},
  {"empty string", "", "VT_BSTR"},
  {"ASCII", "hello", "VT_BSTR"},
  {"embedded NUL", "a\0b", "VT_BSTR"},
  {"two-byte UTF-8", "Grüße", "VT_BSTR"},
  {"three-byte UTF-8", "€ 5", "VT_BSTR"},
  {"four-byte UTF-8 (surrogate pair)", "smile 😀!", "VT_BSTR"},
  {"sequence", {1, "two", 3.5, true}, "VT_ARRAY|VT_VARIANT"},
  {"empty table", {}, "VT_ARRAY|VT_VARIANT"},
  {"nested sequence", {{1, 2}, {"x", {"y"}}}, "VT_ARRAY|VT_VARIANT"},
}
for _, c in ipairs(cases) do
  local label, value, vt = c[1], c[2], c[3]
  local want = c[4]
  if want == nil then want = value end
  check("TypeOf " .. label, obj:TypeOf(value), vt)
  check("Echo " .. label, obj:Echo(value), want)
  obj.Value = value
  check("Value " .. label, obj.Value, want)
end

-- Objects go as VT_DISPATCH and come back as the same object.
check("TypeOf object", obj:TypeOf(other), "VT_DISPATCH")
check("object identity on the server", obj:Same(obj), true)
check("other object on the server", obj:Same(other), false)
obj.Value = other
check("object through a property", obj.Value == other, true)
check("object inside an array", obj:Echo({other})[1] == other, true)

-- Values the server makes.
check("VT_I8", obj.Big, 1099511627777)
check("VT_CY", obj.Money, 12.3456)
check("2-D array: rows of columns", obj.Matrix, {{11, 12, 13}, {21, 22, 23}})
check("array with lower bound 5", obj.Words, {"alpha", "beta", "gamma"})
check("VT_EMPTY result", obj:Nothing(), nil)

-- Names match as the server matches them (without regard to case here).
obj.name = "Ada"
check("case-insensitive names", obj.NAME, "Ada")
check("same member any case", obj:twice(21), 42)

finish()

-- Shared by the script host's test scripts. check() compares a value with what was expected
-- (tables element by element) and goes on after a mismatch; check_error() expects a Lua error
-- whose message contains every given piece; finish() prints the tally and fails the run if
-- anything failed.
local checks, failures = 0, 0

local function show(v)
  if type(v) == "table" and getmetatable(v) == nil then
    local parts = {}
    for i = 1, #v do parts[#parts + 1] = show(v[i]) end
    return "{" .. table.concat(parts, ", ") .. "}"
  elseif type(v) == "string" then
    return string.format("%q", v)
  end
  return tostring(v)
end

function same(a, b)
  if type(a) == "table" and type(b) == "table" and getmetatable(a) == nil and getmetatable(b) == nil then
    if #a ~= #b then return false end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
  end
  return a == b and math.type(a) == math.type(b)
end

function check(label, got, want)
  checks = checks + 1
  if not same(got, want) then
    failures = failures + 1
    io.stderr:write(string.format("FAILED %s: got %s, want %s\n", label, show(got), show(want)))
  end
end

function check_error(label, fn, ...)
  checks = checks + 1
  local ok, err = pcall(fn)
  if ok then
    failures = failures + 1
    io.stderr:write(string.format("FAILED %s: no error\n", label))
    return
  end
  for _, piece in ipairs({...}) do
    if type(err) ~= "string" or not err:find(piece, 1, true) then
      failures = failures + 1
      io.stderr:write(string.format("FAILED %s: error %s lacks %q\n", label, show(err), piece))
      return
    end
  end
end

function finish()
  print(string.format("%d checks, %d failed", checks, failures))
  if failures > 0 then os.exit(1) end
end

return true

-- Keeps a few settings in "Kordal.PropertyCollection", the property collection that Kordal+ serves
-- as a COM class of its own: names read and written like fields, a nested collection, the dirty
-- flags, and a save into a string that a second collection loads back.
--   kordal run property-collection.lua
-- The server must be registered first: kordal regsvr /path/to/libkordal.so
-- Exits 0 when the loaded copy holds what was saved.

-- The component describes no type information, and it answers a property read of a method name
-- with an Automation exception ("Invalid Property Specified": any name may be a property of the
-- collection), so its methods are named here and `pc:Add(...)` is called without being read first.
local function new_collection()
  local pc = com.CreateObject("Kordal.PropertyCollection")
  com.methods(pc, "Add", "Item", "Remove", "Save", "Load", "MakeCleanAll")
  return pc
end

local settings = new_collection()
settings:Add("colour", "red")
settings:Add("size", 3)
settings:Add("title", "Quarterly figures")

-- Adding another component stores a copy of it: later changes to `window` do not show.
local window = new_collection()
window:Add("width", 640)
window:Add("height", 480)
settings:Add("window", window)
window.width = 1024

print("dirty after adding: " .. tostring(settings.IsDirty))
settings.Colour = "blue" -- names are found without regard to case
print("dirty after a change: " .. tostring(settings.IsDirty))
print("changed: " .. tostring(settings:Item("COLOUR").isDirty) .. ", unchanged: "
  .. tostring(settings:Item("size").isDirty))

-- Save into a string variable, with the dirty flags, and load it into a new collection.
local image = com.ref("")
local hr = settings:Save(image, true)
if hr ~= 0 then
  io.stderr:write(string.format("Save failed: HRESULT 0x%08X\n", hr & 0xFFFFFFFF))
  os.exit(1)
end
print(string.format("saved: %d bytes", utf8.len(image.value)))

local copy = new_collection()
hr = copy:Load(image.value)
if hr ~= 0 then
  io.stderr:write(string.format("Load failed: HRESULT 0x%08X\n", hr & 0xFFFFFFFF))
  os.exit(1)
end

-- The properties in name order, names upper-cased by the load; a nested collection is walked too.
local function show(pc, indent)
  for property in com.each(pc) do
    local value = property.Value
    if type(value) == "userdata" then
      print(indent .. property.Name .. ":")
      show(value, indent .. "  ")
    else
      print(string.format("%s%s = %s%s", indent, property.Name, tostring(value),
                          property.isDirty and " (changed)" or ""))
    end
  end
end
show(copy, "  ")

local ok = copy.colour == "blue" and copy.size == 3 and copy.window.width == 640
os.exit(ok and 0 or 1, true)

// Helpers of the COM runtime tests, and their main(): each test process gets a scratch folder
// and a registry file of its own before any test runs.
#include "com_test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace com_test {

const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::random_device random;
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kp-com-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

int RunKordal(const std::string& args, std::string* output) {
  std::filesystem::path out = ScratchDir() / "kordal-output.txt";
  std::string command = std::string("\"") + KORDAL_TOOL + "\" " + args + " > \"" + out.string() + "\" 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (output) *output = text.str();
  // std::system gives the wait status: the exit code is in the second byte.
  return status == -1 ? -1 : (status >> 8) & 0xFF;
}

void RegisterTestServer() {
  std::string output;
  int code = RunKordal(std::string("regsvr \"") + KP_COM_TEST_SERVER + "\"", &output);
  ASSERT_EQ(code, 0) << output;
}

std::string ClassesRootValue(const std::string& key, const char* valueName) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<missing>";
  char buffer[2048] = {};
  DWORD size = sizeof buffer - 1, type = 0;
  LONG status = RegQueryValueExA(h, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  if (status != ERROR_SUCCESS) return "<missing>";
  return std::string(buffer);
}

void SetClassesRootValue(const std::string& key, const std::string& value, const char* valueName) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const OLECHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

HRESULT CallByName(IDispatch* object, const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  std::u16string wide = Wide(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // Arguments go right to left.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  UINT argErr = 0;
  return object->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, &argErr);
}

LONG GetLong(IDispatch* object, const char* name) {
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = CallByName(object, name, DISPATCH_PROPERTYGET, {}, &result);
  EXPECT_EQ(hr, S_OK) << name;
  EXPECT_EQ(result.vt, VT_I4) << name;
  return result.lVal;
}

HRESULT CreateTestObject(IDispatch** object) {
  *object = nullptr;
  CLSID clsid;
  std::u16string progid = Wide(test_server::kProgID);
  HRESULT hr = CLSIDFromProgID(progid.c_str(), &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(object));
}

}  // namespace com_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any registry call: every test process works on a registry file of its own.
  std::string registry = (com_test::ScratchDir() / "registry.db").string();
  setenv("KORDAL_REGISTRY", registry.c_str(), 1);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(com_test::ScratchDir(), ignored);
  return result;
}

// Shared helpers of the COM runtime tests: the test's own registry file and scratch folder,
// running `kordal regsvr`, reading registry values, and calling an IDispatch by name.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "test_server_ids.h"
#include "windows.h"

namespace com_test {

// The scratch folder of this test process (its registry file lives there too).
const std::filesystem::path& ScratchDir();

// Runs `kordal ARGS`; returns its exit code and puts what it printed (both streams) in *output.
int RunKordal(const std::string& args, std::string* output);

// Registers the test server with `kordal regsvr` and fails the test if that does not work.
void RegisterTestServer();

// The default value (or the named value) of a key under HKEY_CLASSES_ROOT; "<missing>" when
// the key or value is not there.
std::string ClassesRootValue(const std::string& key, const char* valueName = nullptr);
void SetClassesRootValue(const std::string& key, const std::string& value, const char* valueName = nullptr);

std::u16string Wide(const std::string& text);
std::string Narrow(const OLECHAR* text);

// Looks the member up with GetIDsOfNames and invokes it; returns the HRESULT of the first
// call that failed.
HRESULT CallByName(IDispatch* object, const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result);
// A property get that must succeed and give a VT_I4.
LONG GetLong(IDispatch* object, const char* name);

// Creates the test server's object by ProgID.
HRESULT CreateTestObject(IDispatch** object);

// A COM apartment for the current scope.
class Apartment {
 public:
  explicit Apartment(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// A small object that counts its references and its IExternalConnection calls and says
// when it is gone, for the tests of locks, the running object table and bind contexts.
class Probe final : public IExternalConnection {
 public:
  explicit Probe(std::atomic<bool>* destroyed = nullptr, bool withConnection = true)
      : destroyed_(destroyed), withConnection_(withConnection) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (withConnection_ && riid == IID_IExternalConnection)) {
      *ppv = static_cast<IExternalConnection*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG now = --refs;
    if (now == 0) {
      if (destroyed_) *destroyed_ = true;
      delete this;
    }
    return now;
  }
  DWORD AddConnection(DWORD, DWORD) override { return ++connections; }
  DWORD ReleaseConnection(DWORD, DWORD, BOOL) override { return --connections; }

  std::atomic<ULONG> refs{1};
  std::atomic<LONG> connections{0};

 private:
  std::atomic<bool>* destroyed_;
  bool withConnection_;
};

}  // namespace com_test

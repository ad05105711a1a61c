// `kordal regsvr`: registering and unregistering the test server from the command line, and
// the exit codes and messages of each way it can fail.
#include "com_test_support.h"

using namespace com_test;

TEST(Regsvr, RegistersAndUnregistersTheTestServer) {
  std::string output;
  ASSERT_EQ(RunKordal(std::string("regsvr ") + KP_COM_TEST_SERVER, &output), 0) << output;
  EXPECT_NE(output.find("DllRegisterServer in"), std::string::npos) << output;
  EXPECT_NE(output.find("succeeded"), std::string::npos) << output;
  const std::string clsidKey = std::string("CLSID\\") + test_server::kClsidText;
  EXPECT_EQ(ClassesRootValue(clsidKey + "\\InprocServer32"), KP_COM_TEST_SERVER);
  EXPECT_EQ(ClassesRootValue(std::string(test_server::kProgID) + "\\CurVer"), test_server::kVersionedProgID);
  std::string typeLib = ClassesRootValue(std::string("TypeLib\\") + test_server::kLibidText + "\\1.0\\0\\win32");
  EXPECT_NE(typeLib.find(test_server::kTypeLibFile), std::string::npos) << typeLib;
  EXPECT_EQ(ClassesRootValue(std::string("Interface\\") + test_server::kDispIidText), "IComTestServer");

  ASSERT_EQ(RunKordal(std::string("regsvr /u ") + KP_COM_TEST_SERVER, &output), 0) << output;
  EXPECT_NE(output.find("DllUnregisterServer in"), std::string::npos) << output;
  EXPECT_EQ(ClassesRootValue(clsidKey), "<missing>");
  EXPECT_EQ(ClassesRootValue(test_server::kProgID), "<missing>");
  EXPECT_EQ(ClassesRootValue(std::string("TypeLib\\") + test_server::kLibidText), "<missing>");
  EXPECT_EQ(ClassesRootValue(std::string("Interface\\") + test_server::kDispIidText), "<missing>");
  // Unregistering what is not registered is no failure.
  EXPECT_EQ(RunKordal(std::string("regsvr -U ") + KP_COM_TEST_SERVER, &output), 0) << output;
}

TEST(Regsvr, FailuresExitNonZeroWithTheCodeAndItsText) {
  struct Case {
    std::string args;
    int exitCode;
    const char* mustSay;
  } cases[] = {
      {"regsvr", 1, "usage"},
      {"regsvr /x " + std::string(KP_COM_TEST_SERVER), 1, "usage"},
      {"regsvr " + (ScratchDir() / "missing.so").string(), 3, "failed to load"},
      {"regsvr " + std::string(KP_COM_BAD_NO_ENTRY), 4, "DllRegisterServer was not found"},
      {"regsvr " + std::string(KP_COM_BAD_FAILING), 5, "0x80070005 Access is denied."},
      {"regsvr /u " + std::string(KP_COM_BAD_FAILING), 5, "DllUnregisterServer"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunKordal(c.args, &output), c.exitCode) << c.args << "\n" << output;
    EXPECT_NE(output.find(c.mustSay), std::string::npos) << c.args << "\n" << output;
  }
}

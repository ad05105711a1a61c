// Entry point of the registry tests. Every run gets a registry file of its own in a fresh
// temporary directory, so tests never meet each other's keys or the user's registry, also when
// CTest runs them in parallel. The same program serves as the child process of the
// multi-process tests (--registry-worker, --registry-probe).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "registry_test_support.h"
#include "windows.h"

namespace kordal_test {

std::filesystem::path freshTempDir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

int runSelf(const std::string& args, const std::string& registry) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "KORDAL_REGISTRY='" + registry + "' '" + self + "' " + args;
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  return (status >> 8) & 0xff;  // the child's exit code, as system() reports it on this platform
}

// Makes one registry call on the file named by KORDAL_REGISTRY; exit code 0 when its result is
// `expected`.
int registryProbe(long expected) {
  HKEY k = nullptr;
  LSTATUS st = RegCreateKeyA(HKEY_CURRENT_USER, "Probe", &k);
  if (st == ERROR_SUCCESS) RegCloseKey(k);
  if (st != expected) std::fprintf(stderr, "probe: RegCreateKeyA answered %ld, expected %ld\n", long(st), expected);
  return st == expected ? 0 : 1;
}

}  // namespace kordal_test

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--registry-probe")) return kordal_test::registryProbe(std::atol(argv[2]));
  if (argc == 2 && !std::strcmp(argv[1], "--registry-verify")) return kordal_test::registryVerify();
  if (argc == 3 && !std::strcmp(argv[1], "--registry-worker")) return kordal_test::registryWorker(std::atoi(argv[2]));

  auto dir = kordal_test::freshTempDir("kordal-registry-test");
  setenv("KORDAL_REGISTRY", (dir / "registry.db").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

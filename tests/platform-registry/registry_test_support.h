// Helpers shared by the registry tests: fresh temporary directories, and running this test
// program again as a child process on a registry file of its own choosing.
#pragma once

#include <filesystem>
#include <string>

namespace kordal_test {

// A new, empty directory under the system's temporary directory.
std::filesystem::path freshTempDir(const std::string& prefix);

// Runs this program with `args`, KORDAL_REGISTRY set to `registry`; returns its exit code.
int runSelf(const std::string& args, const std::string& registry);

// The child modes of this program (see test_main.cpp).
int registryProbe(long expected);
int registryWorker(int process);
int registryVerify();

constexpr int kWorkerProcesses = 4;
constexpr int kWorkerThreads = 4;
constexpr int kWorkerIterations = 60;

}  // namespace kordal_test

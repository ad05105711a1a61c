// A shared library that needs a function nobody provides: loading it must fail the way a DLL
// with a missing import fails.
extern "C" int kernel_test_function_nobody_defines(int);

extern "C" __attribute__((visibility("default"))) int BrokenModuleEntry(int x) {
  return kernel_test_function_nobody_defines(x);
}

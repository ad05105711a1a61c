// A shared library that the registry names as an in-process server but that exports no
// DllGetClassObject: activation must fail with CO_E_ERRORINDLL. kordal regsvr finds no
// DllRegisterServer in it either.
extern "C" __attribute__((visibility("default"))) int KpComNotAServer(void) { return 42; }

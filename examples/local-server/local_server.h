// A small local COM server built on Kordal+: it serves one host class, `Greeter`, as the COM
// class "{3B8F2C11-7A54-4E0B-9C3D-1F2E3D4C5B6A}", registers its class object with the system,
// runs its message loop and ends when its component posts the quit (apartment model) or sets
// the shutdown event (free-threaded model).
#pragma once

#include <functional>

namespace localserver {

inline constexpr const char* kGreeterClsid = "{3B8F2C11-7A54-4E0B-9C3D-1F2E3D4C5B6A}";

// Runs the server on the calling thread until it is told to end. threadingModel: 2 apartment,
// 3 free-threaded. started() runs once the class object is registered. cleanUp: end the
// library's COM state afterwards (a program's last step; never in a process that goes on).
// Returns 0 when the loop ended on the quit message, non-zero when start-up failed.
int RunLocalServer(int threadingModel, const std::function<void()>& started, bool cleanUp);

}  // namespace localserver

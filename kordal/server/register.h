// RegisterServer(): the server layer's classes and functions, then the library's set-up.
#pragma once

namespace kordal {

void RegisterServer();

}  // namespace kordal

#pragma once
// Start and stop of the whole library.
#include <cstdint>

namespace strova::core {

// 1 when the library runs; 0 when the transport did not start or memory ran out (nothing
// keeps running then). A second call while running changes nothing and returns 1.
uint32_t LibraryInit(int32_t localPort, int32_t displayMode);
// Stops the threads, removes a router port mapping made meanwhile, releases everything.
// Always 1.
uint32_t LibraryUninit();

}  // namespace strova::core

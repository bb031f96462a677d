/*
 * Passes start and shutdown from the C interface to the library core; an exception becomes 0 on
 * start but 1 on shutdown.
 */
#include "core/library_lifecycle.h"
#include "strova.h"

extern "C" STROVA_API strova_u32 STROVA_CALL C_Strova_Init(strova_i32 localPort,
                                                           strova_i32 displayMode) {
  try {
    return strova::core::LibraryInit(localPort, displayMode);
  } catch (...) {  // nothing may cross the C interface
    return 0;
  }
}

extern "C" STROVA_API strova_u32 STROVA_CALL C_Strova_Uninit(void) {
  try {
    return strova::core::LibraryUninit();
  } catch (...) {
    return 1;
  }
}

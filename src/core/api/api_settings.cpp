/*
 * Forwards a named setting to the core, returning 1 for true and 0 for false or an exception.
 */
#include "strova.h"

#include "core/settings.h"

extern "C" STROVA_API strova_u32 STROVA_CALL C_Strova_SetSetting(const char* name,
                                                                 const char* value) {
  try {
    return strova::core::SetSetting(name, value) ? 1u : 0u;
  } catch (...) {  // nothing may cross the C interface
    return 0;
  }
}

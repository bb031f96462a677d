#include "core/decode_wake.h"

#include "core/library_parts.h"
#include "core/library_state.h"

namespace strova::core {

void WakeDecodeThreads() {
  LibraryState& library = Library();
  // Host calls run inside the API gate, so the parts do not go away under this.
  if (library.parts && library.parts->decodeLoop) library.parts->decodeLoop->Wake();
}

}  // namespace strova::core

#include "core/decode_wake.h"

#include "core/api_gate.h"
#include "core/library_parts.h"
#include "core/library_state.h"

namespace strova::core {

void WakeDecodeThreads() {
  // Through the gate of its own: a wake on a call's way out may come after the call has
  // left the gate, when Uninit may be releasing the parts.
  const ApiCall call;
  if (!call.entered()) return;
  LibraryState& library = Library();
  if (library.parts && library.parts->decodeLoop) library.parts->decodeLoop->Wake();
}

}  // namespace strova::core

#include "core/worker_wake.h"

#include "core/api_gate.h"
#include "core/library_parts.h"
#include "core/library_state.h"

namespace strova::core {

void WakeNetworkWorker() {
  // Through the gate of its own: a wake on a call's way out runs after the call has left
  // the gate, when Uninit may be releasing the parts. The decode threads end before the
  // parts go.
  const ApiCall call;
  if (!call.entered()) return;
  LibraryState& library = Library();
  if (library.parts) library.parts->link.Wake();
}

}  // namespace strova::core

#include "core/worker_wake.h"

#include "core/api_gate.h"
#include "core/library_parts.h"
#include "core/library_state.h"

namespace strova::core {

void WakeNetworkWorker() {
  // Through the gate of its own as well, so that no caller can reach the parts while Uninit
  // releases them (host calls wake from inside theirs; the decode threads end before the
  // parts go).
  const ApiCall call;
  if (!call.entered()) return;
  LibraryState& library = Library();
  if (library.parts) library.parts->link.Wake();
}

}  // namespace strova::core

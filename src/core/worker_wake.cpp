#include "core/worker_wake.h"

#include "core/library_parts.h"
#include "core/library_state.h"

namespace strova::core {

void WakeNetworkWorker() {
  LibraryState& library = Library();
  // Host calls run inside the API gate and the decode threads end before the parts go, so
  // the parts do not go away under this.
  if (library.parts) library.parts->link.Wake();
}

}  // namespace strova::core

#pragma once
// Playing recordings into the viewer's one window, a tile per channel: the X11 window when
// there is a display, else headless with a PNG mosaic; the live status, the typed commands,
// stills at the end.
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "dvr_session.h"
#include "grid_layout.h"
#include "terminal.h"
#include "view_options.h"

namespace strova::view {

enum class PlayOutcome { kEnded, kQuit, kInterrupted, kFailed };

// Set from a signal handler: stop at the next pass.
extern volatile std::sig_atomic_t gStopRequested;

PlayOutcome Play(const ViewOptions& options, const std::vector<PlayItem>& items,
                 DvrSession* session, Terminal* terminal);

}  // namespace strova::view

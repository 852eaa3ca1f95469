// The stream slot's content. Frames, the bounded queue and the reader thread
// arrive with the streaming backend; until then a camera never holds a stream.
#pragma once

namespace libdorix {

struct Stream {};

}  // namespace libdorix

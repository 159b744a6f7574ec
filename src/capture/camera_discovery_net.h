#pragma once
// Small socket helper shared by the camera searches.
#include <chrono>

namespace ostrel::capture {

// Waits until the socket has a datagram to read, at most `limit`; false on
// time-out or error.
bool wait_readable(int fd, std::chrono::milliseconds limit);

}  // namespace ostrel::capture

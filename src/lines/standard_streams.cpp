#include "lines/standard_streams.h"

#include <fcntl.h>

#include <cerrno>

StandardStreams hold_standard_streams() {
  StandardStreams streams;
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    streams.closed[static_cast<unsigned>(fd)] = true;
    // The lowest free number is this one: the ones below are open.
    ::open("/dev/null", O_RDWR);
  }
  return streams;
}

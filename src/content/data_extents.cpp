#include "content/data_extents.h"

#include <unistd.h>

#include <cerrno>

DataExtent next_data(int fd, std::int64_t from, std::int64_t end) {
  off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) {
    // ENXIO: no data after `from`, which is then in a hole or past the end.
    return errno == ENXIO ? DataExtent{end, end} : DataExtent{from, end};
  }
  if (data >= end) return {end, end};
  off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole <= data || hole > end) hole = static_cast<off_t>(end);
  return {data, hole};
}

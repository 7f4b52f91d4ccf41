#pragma once

#include <unistd.h>

#include <utility>

// Owns one open descriptor and closes it when it goes; -1 holds nothing.
struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Closes the descriptor now and returns 0 or the errno of a failed close,
// which for a file just written can be the first report of a write error.
inline int close_fd(UniqueFd& owned) {
  int fd = std::exchange(owned.fd, -1);
  return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

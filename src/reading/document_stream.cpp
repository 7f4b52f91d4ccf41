#include "reading/document_stream.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

// Waits until the document can be read or a signal has come; returns the
// signal, 0 when there is none, or -1 with errno.
int wait_for_input(int fd, int interrupt_fd) {
  pollfd watched[2] = {{interrupt_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(watched, 2, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if ((watched[0].revents & POLLIN) == 0) return 0;
  signalfd_siginfo info{};
  if (::read(interrupt_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return -1;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace

void DocumentStream::next_chunk() {
  if (eof) return;
  before += chunk;
  ssize_t got = 0;
  if (interrupt_fd >= 0) {
    int signal = wait_for_input(fd, interrupt_fd);
    if (signal > 0) interrupted = signal;
    if (signal != 0) got = -1;
  }
  while (got == 0 && interrupted == 0) {
    got = ::read(fd, buffer.get(), kDocumentChunk);
    if (got >= 0 || errno != EINTR) break;
    got = 0;
  }
  current = buffer.get();
  if (got > 0) {
    chunk = static_cast<std::size_t>(got);
    last = current + chunk - 1;
    if (progress != nullptr) progress_advance(*progress, before + chunk);
    return;
  }
  if (got < 0 && interrupted == 0) error = errno;
  chunk = 0;
  *current = '\0';
  last = current;
  eof = true;
}

DocumentStream make_document_stream(int fd, int interrupt_fd) {
  DocumentStream in;
  in.fd = fd;
  in.interrupt_fd = interrupt_fd;
  in.buffer = std::make_unique_for_overwrite<char[]>(kDocumentChunk);
  in.next_chunk();
  return in;
}

std::optional<ReadError> skip_count_prefix(DocumentStream& in) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (at_end(in) || !is_digit(in.Peek())) return std::nullopt;
  char count = in.Take();
  if ((count != '2' && count != '3') || (!at_end(in) && is_digit(in.Peek()))) {
    return ReadError{0, "expected the argument count 2 or 3, or none, before the document"};
  }
  if (count != '3' || at_end(in) || in.Peek() != 'C') return std::nullopt;
  // Byte by byte: the line may straddle two chunks.
  constexpr std::string_view kNotice = "Compact mode\n";
  for (char expected : kNotice) {
    if (at_end(in) || in.Peek() != expected) {
      return ReadError{in.Tell(), "expected \"Compact mode\" and a line feed after the count 3"};
    }
    in.Take();
  }
  return std::nullopt;
}

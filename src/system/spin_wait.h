#pragma once

// Spins up to `times` pauses while `waiting()` holds: a thread about to
// sleep for work that usually comes within microseconds watches a moment
// first, since a sleep and a wake cost more than that.
template <typename Waiting>
void spin_while(int times, Waiting waiting) {
  for (int spin = 0; spin < times && waiting(); ++spin) __builtin_ia32_pause();
}

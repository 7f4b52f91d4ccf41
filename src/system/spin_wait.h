#pragma once

// One pause of a thread spinning on a value another thread will change:
// it lets the other hyperthread of the core run meanwhile.
inline void cpu_pause() { __builtin_ia32_pause(); }

// Spins up to `times` pauses while `waiting()` holds: a thread about to
// sleep for work that usually comes within microseconds watches a moment
// first, since a sleep and a wake cost more than that.
template <typename Waiting>
void spin_while(int times, Waiting waiting) {
  for (int spin = 0; spin < times && waiting(); ++spin) cpu_pause();
}

#pragma once

// Sets the C library's allocator for the engine's threads; once, before
// they start.
//
// Buffers of 128 KiB and more are mapped on their own and go back to the
// system when freed: otherwise the threshold rises with every such free,
// and buffers that one thread made and another freed stay in the first
// thread's arena, so memory would outgrow what the read-ahead counts.
// Under a limit on the address space, every thread's arena of its own
// would take a share of it as reserved room (64 MiB), which one thread
// alone would not: they share the main one instead.
void set_allocator_for_threads();

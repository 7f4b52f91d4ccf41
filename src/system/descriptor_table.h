#pragma once

// Gives the calling thread a descriptor table of its own, so that its opens
// and closes take no lock that the process's other threads take: true when
// it has one. The new table starts as a copy of the shared one; only the
// standard streams and `kept` (the caller's way back to the shared table,
// through /proc) stay open in it, so the copies neither count against the
// limit nor hold directories open. False, with nothing changed, under
// ThreadSanitizer (which keeps one record per descriptor number for the
// whole process, so tables of their own would read to it as races), where
// /proc does not show a thread's own table, or when the system refuses.
bool own_descriptor_table(int kept);

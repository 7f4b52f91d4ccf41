#pragma once

// What the lines hold, as the command line chose it: the one record the
// program, a document's lines and a tree's lines all take.
struct LinesOptions {
  bool content = false;   // keep "content" as the array instead of its SHA-256
  bool stable = false;    // leave out atime, ctime, inode and parent (and device and file_inode)
  bool digest = true;     // "sha256" (or "content") at all; off only for a tree's lines
  bool relative = false;  // paths relative to the root, whose own path is "."
};

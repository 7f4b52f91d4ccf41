#pragma once

struct LinesOptions {
  bool content = false;  // keep "content" as the array instead of its SHA-256
  bool stable = false;   // leave out atime, ctime, inode and parent
};

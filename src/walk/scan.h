#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "progress/progress_line.h"
#include "walk/descriptor_cache.h"
#include "walk/tree_node.h"

// The walking layer: the scan that builds the tree's skeleton (names, types,
// metadata, listing order, small files' content; here), the tree it builds
// (walk/tree_node.h), the one cursor over it in document order
// (walk/tree_cursor.h), the cache of directory descriptors that the scan and
// every later reader reach directories through (walk/descriptor_cache.h),
// the run plan of threads and descriptors (walk/run_plan.h), and the calls
// that list a directory (walk/directory_listing.h) and take a status
// (walk/file_status.h). It reads files through content/, below it.
//
// Scans the tree rooted at `path`, following symbolic links. Every call
// below the root is relative to a descriptor of the directory walked, held
// in `cache`, which goes on serving the run once the scan is done.
//
// With `threads` above 1, subtrees are walked by that many threads at once;
// the result is the same as one thread's. A directory that is the same
// directory (device and inode) as one of its ancestors is not descended: its
// node has no entries and its path is added to `cycles`, in depth-first
// pre-order. An object that does not resolve, or that goes away while it is
// examined, is "not_found", and so is every entry of a directory that goes
// away (or is replaced) before its entries are examined. A directory removed
// while it is listed keeps the entries listed before. Every other error of
// the file system ends the scan with std::filesystem::filesystem_error
// naming the path (the argument joined with the entry names): of several,
// the first in pre-order, with `cycles` holding the warnings before it. Work
// after an error in that order is dropped as soon as it is found.
// With `progress`, the calling thread shows the objects examined so far.
// With `early_budget`, small regular files are read as they are examined,
// into up to that many bytes held in the tree (FileTree::early_bytes).
FileTree scan_tree(const std::string& path, std::vector<std::string>& cycles, std::size_t threads,
                   DescriptorCache& cache, ProgressLine* progress = nullptr,
                   std::size_t early_budget = 0);
// With a cache of its own, for callers that read nothing afterwards.
FileTree scan_tree(const std::string& path);

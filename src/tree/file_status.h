#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tree/tree_node.h"

// One status query of `name` in the directory `dir_fd`, following symbolic
// links. Returns nothing when it does not resolve (a missing object, a
// dangling link) and throws std::filesystem::filesystem_error naming `path`
// for every other failure (a link loop, a directory that cannot be
// searched, a name too long).
std::optional<struct stat> query_status(int dir_fd, const char* name, const std::string& path);

// Whether a failed call's errno means that the object is not there.
bool is_not_found(int error);

std::filesystem::file_type file_type_of(const struct stat& status);
Metadata metadata_of(const struct stat& status);

[[noreturn]] void throw_file_error(const char* what, const std::string& path, int error);

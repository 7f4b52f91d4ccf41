#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "walk/tree_node.h"

// Whether a failed call's errno means that the object is not there.
bool is_not_found(int error);

std::filesystem::file_type file_type_of(const struct stat& status);
Metadata metadata_of(const struct stat& status);

[[noreturn]] void throw_file_error(const char* what, const std::string& path, int error);

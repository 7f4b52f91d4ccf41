#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

// One status query that follows symbolic links. Returns nothing when the path
// does not resolve (a missing object or path element, a dangling link) and
// throws std::filesystem::filesystem_error for every other failure (a link
// loop, a directory on the way that cannot be searched, a name too long).
std::optional<struct stat> query_status(const std::string& path);

std::filesystem::file_type file_type_of(const struct stat& status);

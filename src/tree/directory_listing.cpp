#include "tree/directory_listing.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

struct Listing {
  DIR* dir;
  explicit Listing(DIR* opened) : dir(opened) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (dir != nullptr) ::closedir(dir);
  }
};

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::filesystem::filesystem_error("list", path,
                                          std::error_code(error, std::generic_category()));
}

}  // namespace

std::vector<DirectoryEntry> list_directory(const std::string& path) {
  Listing listing{::opendir(path.c_str())};
  if (listing.dir == nullptr) fail(path, errno);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir);
    if (entry == nullptr) {
      if (errno != 0) fail(path, errno);
      return entries;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    entries.push_back({name, entry->d_type == DT_REG});
  }
}

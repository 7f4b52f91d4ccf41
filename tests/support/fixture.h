#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// A temporary directory that tests build trees in; removed with everything
// below it when the fixture ends. It is world-searchable so that the tool can
// also be run on it as an unprivileged user.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  std::string operator/(std::string_view relative) const;
};

// Fixed times well before now and an access time in the future: reading or
// listing a fixture never moves an access time that is later than both the
// modification and the status-change time.
inline constexpr std::int64_t kMtime = 1000000000;
inline constexpr std::int64_t kAtime = 4000000000;

void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
void make_directory(const std::string& path, mode_t mode = 0755);
void make_symlink(const std::string& target, const std::string& path);
// Sets the modification and access time of the object itself (not through links).
void set_times(const std::string& path, std::int64_t mtime = kMtime, std::int64_t atime = kAtime);

// Replaces the placeholders {ctime:REL}, {size:REL} (REL relative to `root`,
// "." for the root itself), {uid} and {gid} with the real values, so golden
// texts can be exact for what a test cannot set.
std::string expand(std::string_view golden, const std::string& root);

std::string read_file(const std::string& path);

// Where two long texts first differ, with a little of each around it, or
// empty when they are equal: a mismatch of documents tens of megabytes long
// stays readable.
std::string first_mismatch(const std::string& expected, const std::string& actual);

#pragma once

#include <filesystem>
#include <string_view>

// The name written under "type"; codes outside the enumeration are "unknown".
std::string_view file_type_to_string(std::filesystem::file_type type);

#include "restore/node_name.h"

#include <random>
#include <string_view>

std::string placeholder_name(unsigned number) {
  std::string name = ".fsjson-restore-entry";
  if (number != 0) {
    name += '-';
    name += std::to_string(number);
  }
  return name;
}

std::string temporary_name() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  // Both bounds are inclusive, so picks run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string name = ".fsjson-restore-";
  for (int i = 0; i < 6; ++i) name += kLetters[pick(source)];
  return name;
}

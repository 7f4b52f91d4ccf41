#pragma once

// Where tree_lines.* and main.cpp still look for it, until they move.
#include "line_format/line_string.h"

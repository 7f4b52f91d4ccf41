#pragma once

// Where main.cpp still looks for it, until it moves.
#include "document_lines/write_lines.h"

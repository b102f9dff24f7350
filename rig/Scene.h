#pragma once
// What the scanning program's light sensor reads: an image (or the built-in scene)
// turned into rows of levels, with the quirks of a real rig.

#include "Rig.h"

#include <string>
#include <vector>

namespace rig {

// Rows of levels for the options; deterministic. On an unreadable image the built-in
// scene is used and `error` says why.
std::vector<Row> makeRows(const Options &options, std::string *error);

// The built-in scene at (u, v) in [0, 1] (v downwards): brightness 0 (black) .. 1 (white).
double builtInScene(double u, double v);

} // namespace rig

#pragma once
// The scanning program rcx/scan.nqc as nqc compiles it (an "RCXI" image), built into the rig.

#include <cstdint>
#include <iterator>
#include <vector>

std::vector<std::uint8_t> scanProgramImage();

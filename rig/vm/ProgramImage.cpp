#include "ProgramImage.h"

namespace rig {

ProgramImage ProgramImage::parse(const std::vector<std::uint8_t> &, std::string *error)
{
    if (error)
        *error = "not read yet";
    return {};
}

} // namespace rig

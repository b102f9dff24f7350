#include "ProgramLink.h"

#include "link/SerialSpirit.h"

std::unique_ptr<ISpirit> makeProgramLink()
{
    return std::make_unique<SerialSpirit>();
}

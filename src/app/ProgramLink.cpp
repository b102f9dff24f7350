/*
 * Gives the program a SerialLink that resolves ports through the port map.
 */
#include "ProgramLink.h"

#include "PortMap.h"
#include "link/SerialLink.h"

std::unique_ptr<RcxLink> makeProgramLink()
{
    return std::make_unique<SerialLink>(PortMap::lookup());
}

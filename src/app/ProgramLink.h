#pragma once
// The link component the program itself uses; tests hand the window a scripted one instead.

#include <memory>

class ISpirit;

std::unique_ptr<ISpirit> makeProgramLink();

#pragma once
// The link component the program itself uses; tests hand the window a scripted one instead.

#include <memory>

class RcxLink;

std::unique_ptr<RcxLink> makeProgramLink();

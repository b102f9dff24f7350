#pragma once
// Changes the tuning of a link that is already open, for the few tests and benchmarks that
// compare one link with and without a setting (a patience that runs out at once, polls
// without the quiet gap) or slow down only the call under test (a long quiet gap, not paid
// by the link check before it). Everything else gives its tuning at construction.

#include "link/SerialLink.h"

class SerialLinkTuner {
public:
    static void setPatienceMs(SerialLink &link, int ms)
    {
        SerialLink::Tuning t = link.tuning();
        t.patienceMs = ms;
        link.retune(std::move(t));
    }
    static void setQuietGapMs(SerialLink &link, int ms)
    {
        SerialLink::Tuning t = link.tuning();
        t.quietGapMs = ms;
        link.retune(std::move(t));
    }
};

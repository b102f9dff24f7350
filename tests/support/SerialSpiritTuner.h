#pragma once
// Changes the tuning of a link that is already open, for the few tests and benchmarks that
// compare one link with and without a setting: a patience that runs out at once, polls
// without the quiet gap. Everything else gives its tuning at construction.

#include "link/SerialSpirit.h"

class SerialSpiritTuner {
public:
    static void setPatienceMs(SerialSpirit &link, int ms)
    {
        SerialSpirit::Tuning t = link.tuning();
        t.patienceMs = ms;
        link.retune(std::move(t));
    }
    static void setQuietGapMs(SerialSpirit &link, int ms)
    {
        SerialSpirit::Tuning t = link.tuning();
        t.quietGapMs = ms;
        link.retune(std::move(t));
    }
};

#pragma once
// The redraw: the document replayed into the picture area with the display options.

#include "picture/Replay.h"
#include "common/UiHost.h"

class PictureArea;
class ScanDocument;

// What a redraw needs of the window: the status line, the pointer, a yield, and the three
// check boxes as they stand.
class RedrawHost : public UiHost {
public:
    virtual replay::Options displayOptions() const = 0;
};

// Clears the picture and replays the document with the display options. Yields after
// clearing and after every element; "Adjust for min/max" is read once, "Cut sides to
// smallest" and "Ignore below 35" for every level, so toggling them mid-redraw changes the
// rest of it.
//
// If a handler run during a yield empties or replaces the list (generation bumped, or the
// list shorter than the position to read next), the walk stops there: the pointer returns
// to normal and the status stays as that handler left it (it describes the new document
// better than "Done!"). A nested redraw leaves the generation alone, so the interrupted one
// goes on from the cursor that the nested one left.
void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host);

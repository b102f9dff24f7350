#pragma once

class PictureArea;
class RedrawHost;
class ScanDocument;

// Clears the picture and replays the document with the display options. Yields after
// clearing and after every element; chkAdjust is read once, chkCut and chkIgnore for every
// level, so toggling them mid-redraw changes the rest of it.
//
// If a handler run during a yield empties or replaces the list (generation bumped, or the
// list shorter than the position to read next), the walk stops there: the pointer returns
// to normal and the status stays as that handler left it (it describes the new document
// better than "Done!"). A nested redraw leaves the generation alone, so the interrupted one
// goes on from the cursor that the nested one left.
void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host);

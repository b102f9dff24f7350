#pragma once

class PictureArea;
class RedrawHost;
struct ScanDocument;

// Clears the picture and replays the document with the display options. Yields after
// clearing and after every element; stops early if the list is emptied or replaced meanwhile.
void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host);

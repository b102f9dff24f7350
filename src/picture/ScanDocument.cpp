#include "picture/ScanDocument.h"

void ScanDocument::advanceColumn()
{
    if (intColumn < CursorLimit)
        ++intColumn;
}

void ScanDocument::nextRow()
{
    if (intRow < CursorLimit)
        ++intRow;
    intColumn = 0;
}

// Save Scan, Load Scan and Export to BMP.
#include "frmMain.h"

void frmMain::cmdOpen_Click() {}
void frmMain::cmdSave_Click() {}
void frmMain::cmdExport_Click() {}

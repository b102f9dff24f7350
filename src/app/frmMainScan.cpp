// Scan run, Stop and the abort timer.
#include "frmMain.h"

void frmMain::cmdStart_Click() {}
void frmMain::cmdStop_Click() {}
void frmMain::tmrAbortAnyway_Timer() {}

#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, a kill, Ctrl+C in the terminal) end the program the
// way the close box does: settings stored, the link's device given back as a closed port
// leaves it. The signal handler only writes to a pipe; the window's event processing, which
// also runs inside every wait of a scan and every message box, does the rest.

class QWidget;

void closeOnTerminationSignals(QWidget *window);

#pragma once
// The link check: open the port, then check the tower cable, the tower and the RCX, naming
// each stage in the status line. Shared by Start (the scan run) and Test (the port test),
// which differ only in the texts of their last outcome.

#include <QString>

class RcxLink;
class UiHost;

namespace linkcheck {

// 0: all four stages passed; otherwise the stage that failed, 1..4. The link stays as the
// last stage left it: open after a pass, for the caller to close.
int run(RcxLink &link, UiHost &ui);

enum class Purpose { Scan, Test };
// The message for an outcome of run(). Stages 1..3 read the same for both; the RCX stage
// and success (Test only) have their own.
QString outcomeText(int outcome, Purpose purpose);

} // namespace linkcheck

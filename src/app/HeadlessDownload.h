#pragma once
// `trellum --download-program` and `--download-firmware`: the download without a window, a
// progress line on standard error, the exit status 0 only when the RCX confirmed it all.

#include "CommandLine.h"

int runHeadlessDownload(const CommandLine &line);

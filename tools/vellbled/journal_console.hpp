#pragma once
#include "daemon_config.hpp"
#include "vellble/platform/console.hpp"
namespace vellble::daemon {
// True when standard error is the journal (JOURNAL_STREAM names its device and inode).
bool stderrIsJournal();
// The sink for the library's console lines in the daemon: standard error, each
// line with its syslog priority prefix ("<3>", "<4>", "<6>", "<7>") when `journal`,
// plain otherwise; lines below `level` are dropped.
Console::Sink daemonConsoleSink(LogLevel level, bool journal);
}  // namespace vellble::daemon

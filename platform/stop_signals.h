// Ctrl-C, SIGTERM and the terminal's resize signal for a program with many threads (the station host, the
// handset emulator), read from a descriptor instead of caught by a handler.
//
// A handler runs on whichever thread the kernel picks and only as the runtime lets it: ThreadSanitizer, for
// one, makes a thread's signal state at the thread's first blocking call, and a signal that lands in the
// middle of that is lost (the host's interface thread first blocks right after its first status line,
// when a script may well send SIGTERM). Here the signals are blocked in every thread and stay pending for
// the process until a thread reads them, which works the same under any runtime and on any thread.
#pragma once

#include <string>

namespace qx {

// Blocks SIGINT, SIGTERM and SIGWINCH on the calling thread and opens the descriptor they are read from;
// also ignores SIGPIPE, so that a closed output pipe gives a write error rather than ending the program.
// Call it on the main thread before any other thread starts: threads inherit the mask, and a thread
// started earlier would still take these signals with their default action (ending the program). A
// program this starts gets the signals back unblocked (StartViewerProgram). On failure nothing changed
// and error says why. Calling it again does nothing.
[[nodiscard]] bool TakeStopSignals(std::string* error);

// Readable while one of those signals waits (-1 before TakeStopSignals), for a thread that waits on several
// descriptors; it then calls CollectStopSignals.
int StopSignalFd();

// Reads every signal that waits into the counts below; never blocks, and any thread may call it.
void CollectStopSignals();

// SIGINT and SIGTERM received so far (collects first). Two that come before anything reads them count
// once, as the kernel keeps one of each kind pending.
int StopSignalCount();

// Whether SIGWINCH came since the last call (collects first).
bool TakeResizeSignal();

}  // namespace qx

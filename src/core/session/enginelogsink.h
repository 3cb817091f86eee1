#ifndef ENGINELOGSINK_H
#define ENGINELOGSINK_H

// Sends every line of the patch engine's log to Qt's message log, so that a failed unpack or
// patch explains itself in the updater's log file. Installing twice installs once.
void installEngineLogSink();

#endif

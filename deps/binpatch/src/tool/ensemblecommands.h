#ifndef BINPATCH_TOOL_ENSEMBLECOMMANDS_H
#define BINPATCH_TOOL_ENSEMBLECOMMANDS_H

// `binpatch apply OLD PATCH NEW`: exit 0 when the engine's status is 1; otherwise prints the
// status and its meaning and exits 1.
int ApplyCommand(const char* oldPath, const char* patchPath, const char* newPath);

// `binpatch info PATCH`: the header, the elements with their types, offsets and lengths, and the
// sizes of the body's streams. The body is decoded as it is read and never held whole.
int InfoCommand(const char* patchPath);

#endif

// Tells that memory ran out, where it did.
#include "io/outofmemory.h"

#include "log.h"

namespace binpatch {

void LogOutOfMemory(const char* what, std::size_t bytes)
{
    try {
        CASTLOG_ERROR << "out of memory for " << what << " of " << bytes << " bytes";
    } catch (...) {
        // Short even of the message's memory: the caller's failure still tells of it.
    }
}

} // namespace binpatch

#include "updatechecker.h"

// Linked into `update` when the build is configured with QC3_REQUIRE_SIGNED_VERSIONS=ON, and into
// the tests' update_signed: such a program uses a version answer only when it is signed, current
// and no older than the last one it accepted. Set before main runs, so no run sees it unset.
namespace {

struct RequireSignedVersions {
    RequireSignedVersions() { UpdateChecker::s_RequireSignedVersions = true; }
} s_Require;

} // namespace

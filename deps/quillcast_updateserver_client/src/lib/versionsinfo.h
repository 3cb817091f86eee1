#ifndef QUILLCAST_VERSIONSINFO_H
#define QUILLCAST_VERSIONSINFO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillcast {

struct ChannelVersion {
    int versionNumber = 0;
    std::string versionText;
};

// The version server's answer. Names keep the message's order and duplicates; the map holds the
// first occurrence of each name.
struct VersionsInfo {
    int licenseAgreementId = 0;
    int licenseAgreementIdMin = 0;
    // Seconds since 1970 UTC; 0 when the answer does not carry them (answers of older servers).
    std::int64_t issued = 0;
    std::int64_t expires = 0;
    std::vector<std::string> channelNames;
    std::map<std::string, ChannelVersion> channels;
};

enum ParseVersionsResult { ParseVersions_Ok = 0, ParseVersions_NullInput = 1, ParseVersions_Undecodable = 2 };

// Decodes a Versions message; info is filled only on success.
int parseVersions(const void* bytes, std::size_t length, VersionsInfo* info);

} // namespace quillcast

#endif

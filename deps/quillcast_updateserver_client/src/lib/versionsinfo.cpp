/*
 * Decodes a serialised Versions protobuf message into VersionsInfo. Missing optional fields become
 * 0. The result is built locally and moved into info only after decoding succeeded.
 */
#include "versionsinfo.h"

#include "UpdateMessage.pb.h"

#include <climits>

namespace quillcast {

int parseVersions(const void* bytes, std::size_t length, VersionsInfo* info)
{
    if (!bytes || !info)
        return ParseVersions_NullInput;
    // ParseFromArray takes an int length, so longer input is refused rather than truncated.
    com::quillcast::update::Versions message;
    // ParseFromArray also rejects messages that lack a required field.
    if (length > static_cast<std::size_t>(INT_MAX) || !message.ParseFromArray(bytes, static_cast<int>(length)))
        return ParseVersions_Undecodable;

    VersionsInfo result;
    result.licenseAgreementId = message.licenseagreementid();
    result.licenseAgreementIdMin = message.has_licenseagreementidmin() ? message.licenseagreementidmin() : 0;
    result.issued = message.has_issued() ? message.issued() : 0;
    result.expires = message.has_expires() ? message.expires() : 0;
    for (const auto& channel : message.channels()) {
        result.channelNames.push_back(channel.name());
        // emplace keeps an existing key, while push_back keeps every name.
        result.channels.emplace(channel.name(), ChannelVersion{channel.version_number(), channel.version_string()});
    }
    *info = std::move(result);
    return ParseVersions_Ok;
}

} // namespace quillcast

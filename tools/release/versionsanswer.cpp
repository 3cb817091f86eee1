#include "versionsanswer.h"

#include "UpdateMessage.pb.h"

#include <string>

bool updateVersionsAnswer(const QByteArray& previous, int version, const QString& text, const QStringList& channels,
                          QByteArray* answer, QStringList* notes, QString* error)
{
    com::quillcast::update::Versions message;
    if (previous.isEmpty()) {
        message.set_licenseagreementid(1);
    } else if (!message.ParseFromArray(previous.constData(), previous.size())) {
        *error = QStringLiteral("the existing version answer is not a complete Versions message");
        return false;
    }
    const std::string versionText = text.toStdString();
    for (const QString& channel : channels) {
        const std::string name = channel.toStdString();
        bool found = false;
        for (auto& entry : *message.mutable_channels()) {
            if (entry.name() != name)
                continue;
            if (!found && entry.version_number() > version)
                notes->append(QStringLiteral("channel %1 goes back from version %2 to %3")
                                  .arg(channel)
                                  .arg(entry.version_number())
                                  .arg(version));
            entry.set_version_number(version);
            entry.set_version_string(versionText);
            found = true;
        }
        if (!found) {
            auto* entry = message.add_channels();
            entry->set_name(name);
            entry->set_version_number(version);
            entry->set_version_string(versionText);
        }
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        *error = QStringLiteral("cannot encode the version answer");
        return false;
    }
    *answer = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

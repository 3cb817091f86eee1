/*
 * Names the files, sections, suffixes and keys of the product ini files, builds the keys of packed
 * files and patches, and reads and writes a ProductIni through QSettings in INI format. A
 * ProductIni keeps keys outside any section in outsideSections and each section's keys in
 * sections. write replaces the whole file with both maps; read replaces both maps with the file's
 * contents.
 */
#include "productini.h"

#include <QSettings>

const QString kClientIniName = QStringLiteral("qc3_client_linux_x86.ini");
const QString kUpdaterIniName = QStringLiteral("update_linux_x86.ini");
const QString kClientSection = QStringLiteral("client");
const QString kUpdaterSection = QStringLiteral("update");
const QString kDeleteSection = QStringLiteral("delete");
const QString kPreinstallSection = QStringLiteral("preinstall");
const QString kPostinstallSection = QStringLiteral("postinstall");
const QString kPackedSuffix = QStringLiteral("._lzma2_");
const QString kPatchSuffix = QStringLiteral("_patch_");
const QString kSignatureSuffix = QStringLiteral(".sig");
const QString kVersionsAnswerName = QStringLiteral("qc3-client-2");
const QString kVersionsFolder = QStringLiteral("updater-images/client");
const QString kExecutablesKey = QStringLiteral("executables");
const QString kVersionKey = QStringLiteral("version");
const QString kLinksKey = QStringLiteral("links");
const QString kFoldersKey = QStringLiteral("folders");

QString containerKey(const QString& relativePath)
{
    // For example "bin/a" gives "bin/a._lzma2_".
    return relativePath + kPackedSuffix;
}

QString patchKey(const QString& relativePath, int fromVersion)
{
    // For example "bin/a" from version 41 gives "bin/a_from_41_patch_".
    return relativePath + QStringLiteral("_from_%1").arg(fromVersion) + kPatchSuffix;
}

QString joinFields(const QStringList& fields)
{
    // For example {"a", "b"} gives "a::b"; an empty list gives an empty string.
    return fields.join(QStringLiteral("::"));
}

bool ProductIni::write(const QString& path, QString* error) const
{
    QSettings settings(path, QSettings::IniFormat);
    // Clearing first means keys not in the maps are gone from the written file.
    settings.clear();
    for (auto key = outsideSections.cbegin(); key != outsideSections.cend(); ++key)
        settings.setValue(key.key(), key.value());
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        settings.beginGroup(section.key());
        for (auto line = section.value().cbegin(); line != section.value().cend(); ++line)
            settings.setValue(line.key(), line.value());
        settings.endGroup();
    }
    // Syncing forces the write now, so status reflects a failure to write the file.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write the product ini ") + path;
        return false;
    }
    return true;
}

bool ProductIni::read(const QString& path, QString* error)
{
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("the product ini cannot be read as an INI file");
        return false;
    }
    sections.clear();
    outsideSections.clear();
    // At the top level, childKeys are only the keys outside any section.
    for (const QString& key : settings.childKeys())
        outsideSections.insert(key, settings.value(key));
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        QMap<QString, QVariant>& lines = sections[group];
        // allKeys inside a group also returns keys of nested groups, as "sub/key".
        for (const QString& key : settings.allKeys())
            lines.insert(key, settings.value(key));
        settings.endGroup();
    }
    return true;
}

int ProductIni::keyCount() const
{
    int count = 0;
    // Counts section keys only; keys outside sections are not included.
    for (const auto& lines : sections)
        count += lines.size();
    return count;
}

QStringList unknownKeysOutsideSections(const ProductIni& ini)
{
    // Whatever remains after removing the four known top-level keys.
    QStringList unknown = ini.outsideSections.keys();
    unknown.removeAll(kExecutablesKey);
    unknown.removeAll(kVersionKey);
    unknown.removeAll(kLinksKey);
    unknown.removeAll(kFoldersKey);
    return unknown;
}

// Writes the two product inis of a version into its staging folder: the file and patch lines of each section,
// delete lines, install commands, the executables and the version, each ini packed and signed.
#include "publishini.h"

#include "console.h"
#include "container/container.h"
#include "rsakey.h"
#include "treefiles.h"

#include <QFile>
#include <QFileInfo>

namespace {

// An install program is a script or a small tool, held in memory while it is shipped.
constexpr qint64 kMaxInstallProgramSize = 256 * 1024 * 1024;

} // namespace

ProductIniWriter::ProductIniWriter(const PrivateFolder& staging, const QString& scratch)
    : m_Staging(staging), m_Scratch(scratch)
{
}

bool ProductIniWriter::addSection(Section* section, ProductIni* ini)
{
    // operator[] creates the section even when the section has no work.
    QMap<QString, QVariant>* lines = &ini->sections[section->name];
    for (const FileWork& work : section->work) {
        // The line holds the packed hash and size, then the source hash and size, then the
        // relative path.
        const QString key = containerKey(work.relativePath);
        lines->insert(key, joinFields({QString::fromLatin1(work.packed.sha512), QString::number(work.packed.size),
                                       QString::fromLatin1(work.source->sha512), QString::number(work.source->size),
                                       work.relativePath}));
        PublishedFile published;
        published.relativePath = work.relativePath;
        published.size = work.source->size;
        published.packed = {key, work.packed.sha512, work.packed.size};
        m_ReusedContainers += work.reused ? 1 : 0;
        // patchSizes follows the order of work.patches, so an index stored in earlierState selects
        // both the patch and its listed size.
        QList<qint64> patchSizes;
        for (const PatchWork& patch : work.patches) {
            qint64 listed = NoPatch;
            if (!listPatch(section->name, work, patch, lines))
                return false;
            // This is the same test that listPatch uses to keep a patch; any other patch is
            // recorded as NoPatch.
            if (!patch.file.isEmpty() && patch.size < work.packed.size)
                listed = patch.size;
            patchSizes.append(listed);
        }
        // A negative value is copied into fromEarlier as it is. Any other value is an index into
        // work.patches. The patch is named only when its recorded size is not negative.
        for (auto state = work.earlierState.cbegin(); state != work.earlierState.cend(); ++state) {
            if (state.value() < 0) {
                published.fromEarlier.insert(state.key(), state.value());
                continue;
            }
            const PatchWork& patch = work.patches.at(static_cast<int>(state.value()));
            published.fromEarlier.insert(state.key(), patchSizes.at(static_cast<int>(state.value())));
            if (patchSizes.at(static_cast<int>(state.value())) >= 0)
                published.patches.insert(state.key(),
                                         {patchKey(work.relativePath, patch.fromVersion), patch.sha512, patch.size});
        }
        section->files.append(published);
    }
    return true;
}

// Moves a checked patch into the version folder when it is smaller than the packed file.
bool ProductIniWriter::listPatch(const QString& sectionName, const FileWork& work, const PatchWork& patch,
                                 QMap<QString, QVariant>* lines)
{
    const QString label
        = QStringLiteral("%1/%2 from version %3").arg(sectionName, work.relativePath).arg(patch.fromVersion);
    // Without a patch file, the file ships whole and is recorded for the report.
    if (patch.file.isEmpty()) {
        // Only ensemble patches are applied by the updater: without the generator there are none.
        if (patch.unavailable && !m_PatchesUnavailableTold)
            printWarning(QStringLiteral("no patches are made: ") + patch.problem);
        else if (!patch.unavailable)
            printWarning(QStringLiteral("no patch for %1: %2").arg(label, patch.problem));
        // After the first unavailable patch, later unavailable ones give no further warning.
        m_PatchesUnavailableTold = m_PatchesUnavailableTold || patch.unavailable;
        m_WholeFiles.append(label);
        return true;
    }
    // A patch no smaller than the packed file is deleted and given no line. It is not counted as a
    // whole file either.
    if (patch.size >= work.packed.size) {
        QFile::remove(patch.file);
        return true;
    }
    const QString key = patchKey(work.relativePath, patch.fromVersion);
    const QString target = m_Staging.filePath(sectionName + QLatin1Char('/') + key);
    QString error;
    // The patch is moved to SECTION/KEY inside the staging folder, creating parent folders as
    // needed.
    if (!m_Staging.makeParents(sectionName + QLatin1Char('/') + key, &error) || !moveFile(patch.file, target, &error)) {
        printError(error);
        return false;
    }
    // The line names the old file's hash and size, so the patch is tied to the bytes it applies
    // to.
    lines->insert(
        key, joinFields({QString::fromLatin1(patch.sha512), QString::number(patch.size),
                         QString::fromLatin1(patch.old->sha512), QString::number(patch.old->size), work.relativePath}));
    return true;
}

void ProductIniWriter::addExecutables(const SourceTree& tree, ProductIni* ini)
{
    QStringList executables;
    for (auto file = tree.files.cbegin(); file != tree.files.cend(); ++file) {
        if (file->executable)
            executables.append(file.key());
    }
    // The key is left out entirely when no file is executable.
    if (!executables.isEmpty())
        ini->outsideSections.insert(kExecutablesKey, executables);
}

void ProductIniWriter::addLinksAndFolders(const SourceTree& tree, ProductIni* ini)
{
    QStringList links;
    for (auto link = tree.links.cbegin(); link != tree.links.cend(); ++link)
        links.append(joinFields({link.key(), link.value()}));
    if (!links.isEmpty())
        ini->outsideSections.insert(kLinksKey, links);
    const QStringList folders = tree.emptyDirectories();
    if (!folders.isEmpty())
        ini->outsideSections.insert(kFoldersKey, folders);
}

void ProductIniWriter::addDeleteLines(const QStringList& paths, ProductIni* ini)
{
    QMap<QString, QVariant> deletes;
    // Every delete line has the value "1". The section is added only when there are paths.
    for (const QString& path : paths)
        deletes.insert(path, QStringLiteral("1"));
    if (!deletes.isEmpty())
        ini->sections.insert(kDeleteSection, deletes);
}

bool ProductIniWriter::addInstallCommands(const PublishOptions& options, ProductIni* clientIni, ProductIni* updaterIni)
{
    // The updater starts a command from its temporary directory. The first step (the updater's own
    // product ini) downloads a plain file to that directory under its key and does not install
    // it; the second step keeps the directory. So the program travels with the updater's files
    // and the client's product ini names it.
    QMap<QString, QByteArray> shipped;
    QMap<QString, QVariant>& updaterLines = updaterIni->sections[kUpdaterSection];
    const QList<QPair<QString, const QList<InstallCommandSpec>*>> lists
        = {{kPreinstallSection, &options.preinstall}, {kPostinstallSection, &options.postinstall}};
    for (const auto& list : lists) {
        QMap<QString, QVariant> commands;
        for (const InstallCommandSpec& spec : *list.second) {
            // A name may appear only once within the pre-install list or within the post-install
            // list.
            if (commands.contains(spec.name)) {
                printError(QStringLiteral("the %1 command %2 is given twice").arg(list.first, spec.name));
                return false;
            }
            QStringList value{spec.osList};
            if (!spec.arguments.isEmpty() || spec.optional)
                value.append(spec.arguments);
            if (spec.optional)
                value.append(QStringLiteral("optional"));
            commands.insert(spec.name, value);

            // Read once, so that the bytes listed are the bytes shipped.
            QByteArray program;
            QString error;
            if (!QFileInfo(spec.file).isFile()
                || !readFileLimited(spec.file, kMaxInstallProgramSize, &program, &error)) {
                printError(error.isEmpty() ? QStringLiteral("no such program file: ") + spec.file : error);
                return false;
            }
            const QByteArray sha512 = sha512Hex(program);
            const qint64 size = program.size();
            // The same name in both lists is allowed only when both files hash the same; the
            // program is then shipped once.
            if (shipped.contains(spec.name)) {
                if (shipped.value(spec.name) != sha512) {
                    printError(QStringLiteral("two different programs are named %1").arg(spec.name));
                    return false;
                }
                continue;
            }
            const QString target = m_Staging.filePath(kUpdaterSection + QLatin1Char('/') + spec.name);
            if (!m_Staging.makeParents(kUpdaterSection + QLatin1Char('/') + spec.name, &error)
                || !writeFileReplacing(target, program, &error)) {
                printError(QStringLiteral("cannot copy %1 into the version folder").arg(spec.file));
                return false;
            }
            shipped.insert(spec.name, sha512);
            // The updater's line for a program holds its hash and size under the command name.
            updaterLines.insert(spec.name, joinFields({QString::fromLatin1(sha512), QString::number(size)}));
            m_CommandFilesSize += size;
        }
        if (!commands.isEmpty())
            clientIni->sections.insert(list.first, commands);
    }
    return true;
}

bool ProductIniWriter::writeSigned(const QString& name, const ProductIni& ini, const RsaKey& key)
{
    // The plain ini lives in the scratch space. Only the packed form and the signature go into the
    // staging folder.
    const QString plain = m_Scratch + QLatin1Char('/') + name;
    const QString packed = m_Staging.filePath(name + kPackedSuffix);
    const QString unpacked = m_Scratch + QLatin1Char('/') + name + QStringLiteral(".unpacked");
    QString error;
    QByteArray bytes, signature, unpackedBytes;
    if (!ini.write(plain, &error) || !readFileLimited(plain, 1 << 30, &bytes, &error)
        || !key.sign(bytes, &signature, &error)) {
        printError(QStringLiteral("%1: %2").arg(name, error));
        return false;
    }
    // Checks the new signature against the same key before anything is packed or placed.
    if (!key.verify(bytes, signature)) {
        printError(QStringLiteral("%1: the signature just made does not verify").arg(name));
        return false;
    }
    EngineErrors engine;
    // The packed file is unpacked again with its size bounded by the plain size, and compared byte
    // for byte, so that only a container that round-trips is kept.
    if (!binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(), false)
        || !binpatch::UnpackContainer(QFile::encodeName(packed).constData(), QFile::encodeName(unpacked).constData(),
                                      bytes.size())
        || !readFileLimited(unpacked, bytes.size(), &unpackedBytes, &error) || unpackedBytes != bytes) {
        printError(QStringLiteral("cannot pack %1: %2").arg(name, engine.reason(error)));
        return false;
    }
    if (!writeFileReplacing(m_Staging.filePath(name + kSignatureSuffix), signature, &error)) {
        printError(error);
        return false;
    }
    // Keeps the exact signed bytes for placement.
    m_SignedIniBytes.insert(name, bytes);
    // The download size counts the packed ini plus its signature.
    m_IniDownloadSize += QFileInfo(packed).size() + signature.size();
    return true;
}

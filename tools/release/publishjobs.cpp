// Does the work of a publish, several jobs at a time: packs or reuses each file's container and makes and
// checks each patch.
#include "publishjobs.h"

#include "binpatchcommand.h"
#include "console.h"
#include "container/container.h"
#include "jobrunner.h"
#include "progressline.h"
#include "treefiles.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A hard link when the tree allows it, else a copy; used only when its bytes are still the
// ones the signed ini lists.
bool reuseContainer(const PublishedContainer& published, const QString& container)
{
    QString error;
    struct stat st { };
    // lstat does not follow links, so a symbolic link or any non-regular entry at the published
    // path is refused rather than reused.
    if (::lstat(QFile::encodeName(published.path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The link is tried first and the copy is the fallback when it fails, for instance when the
    // two paths are on different file systems.
    const bool placed
        = ::link(QFile::encodeName(published.path).constData(), QFile::encodeName(container).constData()) == 0
          || QFile::copy(published.path, container);
    QByteArray sha512;
    qint64 size = 0;
    // The placed bytes are hashed, not the published ones. A container that changed after its ini
    // was signed is refused even when linked, and both the hash and the size must match.
    if (placed && hashFile(container, &sha512, &size, &error) && sha512 == published.sha512 && size == published.size)
        return true;
    // Removing the container lets packing create it again from scratch, so no half-copied or
    // mismatched file stays behind.
    QFile::remove(container);
    return false;
}

bool packJob(const PublishJobSettings& settings, FileWork& work, const QString& container, const QString& scratchName,
             QString* error)
{
    // An empty reuse path means no signed ini listed a container for this file's hash and size.
    if (!work.reuse.path.isEmpty()) {
        if (reuseContainer(work.reuse, container)) {
            // The packed figures are the published ones, which reuseContainer has just checked
            // against the placed bytes.
            work.packed = {work.reuse.sha512, work.reuse.size};
            work.reused = true;
            return true;
        }
        printWarning(work.reuse.path
                     + QStringLiteral(" is not a plain file with the bytes its ini lists; packed again"));
    }
    // scratchName is the job's number, so parallel jobs never share a scratch file. For example, a
    // first file with two patches gets jobs 0, 1 and 2, giving 0.unpacked, 1.patch, 1.rebuilt and
    // 2.patch.
    const QString roundTrip = settings.scratch + QLatin1Char('/') + scratchName + QStringLiteral(".unpacked");
    EngineErrors engine;
    if (!binpatch::PackContainer(QFile::encodeName(work.source->staged).constData(),
                                 QFile::encodeName(container).constData(), true)) {
        *error = QStringLiteral("cannot pack %1: %2").arg(work.source->path, engine.reason(QStringLiteral("failed")));
        return false;
    }
    // The engine is new; a container that does not give the file back is never published.
    QByteArray unpackedHash;
    QString reason;
    // The round trip unpacks to the source's recorded size and compares the result's hash with the
    // source's. Any failure along the chain counts as a mismatch.
    const bool same = binpatch::UnpackContainer(QFile::encodeName(container).constData(),
                                                QFile::encodeName(roundTrip).constData(), work.source->size)
                      && hashFile(roundTrip, &unpackedHash, nullptr, &reason) && unpackedHash == work.source->sha512;
    // The unpacked copy is removed whether or not it matched.
    QFile::remove(roundTrip);
    if (!same) {
        *error = QStringLiteral("the container of %1 does not unpack to the file: %2")
                     .arg(work.source->path, engine.reason(reason));
        return false;
    }
    // These are the figures of the container itself, not of the file it packs.
    return hashFile(container, &work.packed.sha512, &work.packed.size, error);
}

// Never fails itself: the outcome is left in the patch, with file set only on success. The caller
// decides whether a missing patch is an error.
void patchJob(const PublishJobSettings& settings, const FileWork& work, PatchWork* patch, const QString& scratchName)
{
    const QString file = settings.scratch + QLatin1Char('/') + scratchName + QStringLiteral(".patch");
    const QString rebuilt = settings.scratch + QLatin1Char('/') + scratchName + QStringLiteral(".rebuilt");
    QString reason;
    BinpatchCommand::Result result
        = settings.binpatch->generate(patch->old->staged, work.source->staged, file, &reason);
    // A generated patch is applied to the old file, and the rebuilt result must hash to the new
    // source. A patch that rebuilds other bytes is discarded.
    if (result == BinpatchCommand::Done)
        result = settings.binpatch->apply(patch->old->staged, file, rebuilt, &reason);
    QByteArray rebuiltHash;
    if (result == BinpatchCommand::Done && !hashFile(rebuilt, &rebuiltHash, nullptr, &reason))
        result = BinpatchCommand::Failed;
    QFile::remove(rebuilt);
    if (result == BinpatchCommand::Done && rebuiltHash != work.source->sha512) {
        reason = QStringLiteral("the patch does not rebuild the file");
        result = BinpatchCommand::Failed;
    }
    if (result == BinpatchCommand::Done && hashFile(file, &patch->sha512, &patch->size, &reason)) {
        patch->file = file;
        return;
    }
    QFile::remove(file);
    // Only a generator that reported Unavailable sets the flag. Every other failure leaves it
    // false, and both cases keep their reason in problem.
    patch->unavailable = result == BinpatchCommand::Unavailable;
    patch->problem = reason;
}

// Runs after every job, because a twin's container exists only once its own pack or reuse job has
// finished. Each duplicate is then linked or copied from it and checked against its packed hash.
bool placeTwins(const QList<Section*>& sections, QString* error)
{
    for (Section* section : sections) {
        for (FileWork& work : section->work) {
            if (!work.twin)
                continue;
            PublishedContainer twin;
            twin.path = work.twin->container;
            twin.sha512 = work.twin->packed.sha512;
            twin.size = work.twin->packed.size;
            if (!reuseContainer(twin, work.container)) {
                *error = QStringLiteral("cannot link %1 to %2").arg(work.container, twin.path);
                return false;
            }
            work.packed = work.twin->packed;
        }
    }
    return true;
}

} // namespace

bool runPublishJobs(const PublishJobSettings& settings, const QList<Section*>& sections, const PrivateFolder& staging,
                    QString* error)
{
    QList<Job> jobs;
    qint64 totalBytes = 0;
    // The client's folder holds the updater's files too: each is packed once.
    QHash<QByteArray, FileWork*> packedOnce;
    for (Section* section : sections) {
        for (FileWork& work : section->work) {
            const QString label = section->name + QLatin1Char('/') + work.relativePath;
            const QString relative = section->name + QLatin1Char('/') + containerKey(work.relativePath);
            // Each file's container lies at its section name plus its container key inside the
            // staging folder.
            const QString container = staging.filePath(relative);
            work.container = container;
            // Folders are made before the jobs start: a job only creates files.
            if (!staging.makeParents(relative, error))
                return false;
            const QByteArray identity = fileIdentity(work.source->sha512, work.source->size);
            // The first file with a given hash and size becomes the twin of every later one, and
            // only that first one gets a pack job.
            work.twin = packedOnce.value(identity);
            if (!work.twin)
                packedOnce.insert(identity, &work);
            // The job's index at insertion time is its number, which stays unique because the list
            // only grows.
            const int number = jobs.size();
            // A reused container is only linked and hashed again.
            const bool reuse = !work.reuse.path.isEmpty();
            if (!work.twin) {
                // A reused container weighs its published size and asks for no packing memory. A
                // packed one weighs the source size.
                jobs.append({(reuse ? QStringLiteral("reuse ") : QStringLiteral("pack ")) + label,
                             reuse ? work.reuse.size : work.source->size, reuse ? 0 : packMemory(work.source->size),
                             [&settings, &work, container, number](QString* reason) {
                                 return packJob(settings, work, container, QString::number(number), reason);
                             }});
            }
            // Twins still get their own patch jobs, since their earlier versions may differ.
            for (PatchWork& patch : work.patches) {
                const int patchNumber = jobs.size();
                jobs.append({QStringLiteral("patch %1 from version %2").arg(label).arg(patch.fromVersion),
                             patch.old->size + work.source->size, patchMemory(patch.old->size, work.source->size),
                             [&settings, &work, &patch, patchNumber, label](QString* error) {
                                 patchJob(settings, work, &patch, QString::number(patchNumber));
                                 // A missing patch fails the publish unless whole files are
                                 // accepted. When they are, patch.file stays empty and the caller
                                 // falls back to the whole container.
                                 if (!patch.file.isEmpty() || settings.acceptWholeFiles)
                                     return true;
                                 // Every user of that version would download the whole file instead.
                                 *error = QStringLiteral("cannot make the patch of %1 from version %2: %3 (give "
                                                         "--accept-whole-files to publish without it)")
                                              .arg(label)
                                              .arg(patch.fromVersion)
                                              .arg(patch.problem);
                                 return false;
                             }});
            }
        }
    }
    // The progress line is sized by the sum of the jobs' byte weights.
    for (const Job& job : jobs)
        totalBytes += job.bytes;
    ProgressLine progress(jobs.size(), totalBytes, standardErrorIsTerminal());
    JobRunner runner(settings.parallel, memoryBudget(), &progress);
    // placeTwins runs only when every job succeeded, because the && stops at the first failure.
    return runner.run(jobs, error) && placeTwins(sections, error);
}

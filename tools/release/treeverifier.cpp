/*
 * Checks one published version folder the way an updater would take it. For the updater's ini and
 * then the client's, it unpacks the container, checks its size bounds, signature and parse, and
 * walks every section. File lines are hashed and sized against their fields and their packed
 * contents unpacked; patches are applied to an earlier version's file when one matches; delete and
 * command sections are checked against the updater's rules. Problems are counted and printed,
 * warnings only printed, and `run` fails when any problem was found. `m_Listed` collects every
 * path the inis name for `checkUnlistedFiles`. The plain-key sets filled by `checkIniSections`
 * serve `checkCommandSection`, and `m_EarlierHashes` caches hashes of earlier files.
 */
#include "treeverifier.h"

#include "console.h"
#include "productinireader.h"
#include "container/container.h"
#include "sourcetree.h"
#include "treefiles.h"
#include "versionsanswer.h"
#include "versionsinfo.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <zlib.h>

#include <limits>

namespace {

constexpr int kExitSuccess = 0;
// Returned both when the check cannot start and when any problem was counted.
constexpr int kExitFailure = 1;
// As large as an updater takes one.
constexpr qint64 kMaxIniSize = qint64(ProductIniReader::s_MaxFileSize);
// The limit for both signature files, that of the product inis and that of the versions answer.
constexpr qint64 kMaxSignatureSize = 64 * 1024;

bool isSha512Hex(const QString& text)
{
    // 128 digits is the hex form of a 64-byte SHA-512. Upper case passes, and comparisons lower
    // the listed text.
    if (text.size() != 128)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

bool parseSize(const QString& text, qint64* size)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    // Values above the qint64 maximum are refused, so the cast never turns negative.
    if (!ok || value > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
        return false;
    *size = static_cast<qint64>(value);
    return true;
}

// The gzip reader of the updater's unpack task, bounded by the size the line promises.
bool gunzipHash(const QString& path, qint64 expectedSize, QByteArray* sha512, QString* error)
{
    // zlib's reader also reads a file that is not gzip data as it stands, so such a file is hashed
    // as its plain bytes.
    gzFile file = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!file) {
        *error = QStringLiteral("cannot open it with gzip");
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha512);
    qint64 total = 0;
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const int got = gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()));
        if (got < 0) {
            *error = QStringLiteral("gzip data is corrupt");
            ok = false;
            break;
        }
        if (got == 0)
            break;
        total += got;
        // Checked before the chunk is hashed, so a stream that inflates far past the listed size
        // stops early: listed 100, a first chunk of 65536 bytes stops at once.
        if (total > expectedSize) {
            *error = QStringLiteral("unpacks to more than the %1 bytes listed").arg(expectedSize);
            ok = false;
            break;
        }
        hash.addData(chunk.constData(), got);
    }
    gzclose(file);
    // Too few bytes are refused here, since the loop only guards against too many.
    if (ok && total != expectedSize) {
        *error = QStringLiteral("unpacks to %1 bytes, %2 listed").arg(total).arg(expectedSize);
        ok = false;
    }
    *sha512 = hash.result().toHex();
    return ok;
}

// The updater joins keys and installed paths to its own directories: "/x" or "a/../../x" would
// reach outside them.
bool leavesDirectory(const QString& path)
{
    // Only whole ".." components count, so "a/..b" and "a/./b" pass while "a/../b", "/x" and "" do
    // not.
    return path.isEmpty() || path.startsWith(QLatin1Char('/'))
           || path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

QString suffixAfterLastDot(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // "x.bin._lzma2_" gives "_lzma2_"; a name without a dot gives an empty string.
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// The version a patch was made from, by its name "<path>_from_<M>_patch_"; 0 when it has no such name.
int patchSourceVersion(const QString& relative)
{
    // One to ten digits without a leading zero, at the very end: "bin/app_from_41_patch_" gives
    // 41. A number too large for int makes toInt return 0, the same as no match.
    static const QRegularExpression name(QStringLiteral("_from_([1-9][0-9]{0,9})_patch_$"));
    const QRegularExpressionMatch match = name.match(relative);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Values of file and patch lines are one text; QSettings reads an unquoted comma as a list.
bool lineFields(const QVariant& value, QStringList* fields)
{
    // A value QSettings turned into a list is refused. "h::12::h2::34::bin/app" splits into 5
    // fields.
    if (value.type() != QVariant::String)
        return false;
    *fields = value.toString().split(QStringLiteral("::"));
    return true;
}

} // namespace

TreeVerifier::TreeVerifier(const VerifyOptions& options)
    : m_Options(options), m_Binpatch(BinpatchCommand::locate(options.binpatch))
{
}

void TreeVerifier::problem(const QString& where, const QString& what)
{
    // Each problem is counted so that `run` can report the total and fail.
    ++m_Problems;
    printError(where + QStringLiteral(": ") + what);
}

int TreeVerifier::run()
{
    QString error;
    if (!m_Scratch.isValid()) {
        printError(QStringLiteral("cannot create a temporary directory: ") + m_Scratch.errorString());
        return kExitFailure;
    }
    if (!m_Key.loadPublic(m_Options.publicKeyPath, &error)) {
        printError(error);
        return kExitFailure;
    }
    // The path is <tree>/<versions folder>/<version>. Other versions are found as siblings through
    // QFileInfo::path.
    m_VersionFolder = QFileInfo(m_Options.tree).absoluteFilePath() + QLatin1Char('/') + kVersionsFolder
                      + QStringLiteral("/%1").arg(m_Options.version);
    if (!QFileInfo(m_VersionFolder).isDir()) {
        printError(QStringLiteral("no version folder ") + m_VersionFolder);
        return kExitFailure;
    }

    // The updater's own ini first: it carries the install programs the client's ini names.
    ProductIni updaterIni, clientIni;
    // Both inis are read before either's sections are checked. Checking the updater's sections
    // first fills `m_UpdaterPlainKeys` before the client's command sections look programs up in
    // it.
    const bool updaterRead = checkIni(kUpdaterIniName, &updaterIni);
    const bool clientRead = checkIni(kClientIniName, &clientIni);
    if (updaterRead)
        checkIniSections(kUpdaterIniName, updaterIni, m_Options.updaterFrom);
    if (clientRead)
        checkIniSections(kClientIniName, clientIni, m_Options.clientFrom);
    // Comparing which files the client keeps or deletes needs both inis.
    if (updaterRead && clientRead)
        checkUpdaterKept(updaterIni, clientIni);
    if (updaterRead)
        checkLinksAndFolders(kUpdaterIniName, updaterIni);
    if (clientRead)
        checkLinksAndFolders(kClientIniName, clientIni);
    // These run even when this version's inis failed to read, since each earlier version is
    // checked against its own signed ini.
    checkEarlierFiles(kUpdaterIniName, QStringLiteral("--updater-from"), m_Options.updaterFrom);
    checkEarlierFiles(kClientIniName, QStringLiteral("--from"), m_Options.clientFrom);
    // Runs after every ini was walked, so `m_Listed` holds every path they name.
    checkUnlistedFiles();
    checkVersionsAnswer();

    const QString figures
        = QStringLiteral("%1 files checked, %2 patches applied, %3 patches checked by their hash only "
                         "(not applied)")
              .arg(m_FilesChecked)
              .arg(m_PatchesApplied)
              .arg(m_PatchesByHash);
    if (m_Problems > 0) {
        printResult(QStringLiteral("verify: version %1 has %2 problem(s); %3.")
                        .arg(m_Options.version)
                        .arg(m_Problems)
                        .arg(figures));
        return kExitFailure;
    }
    printResult(QStringLiteral("verify: version %1 is good; %2.").arg(m_Options.version).arg(figures));
    return kExitSuccess;
}

// The files given for an earlier version must be the ones that version installs, as its signed
// product ini in the tree records them; patches are applied to them.
void TreeVerifier::checkEarlierFiles(const QString& name, const QString& option, const QList<EarlierVersion>& earlier)
{
    for (const EarlierVersion& version : earlier) {
        // For example "--from 41=/srv/old", used as the label of every message about that version.
        const QString where = QStringLiteral("%1 %2=%3").arg(option).arg(version.number).arg(version.dir);
        // The earlier version's folder is a sibling of this one's.
        const QString folder = QFileInfo(m_VersionFolder).path() + QStringLiteral("/%1").arg(version.number);
        ProductIni ini;
        if (!QFileInfo(folder).isDir()) {
            printWarning(where
                         + QStringLiteral(": version %1 is not in the tree; its files are checked only against "
                                          "the old files the patches name")
                               .arg(version.number));
            continue;
        }
        if (!readSignedIni(folder, name, QStringLiteral("version %1: ").arg(version.number), &ini))
            continue;
        QSet<QString> recorded;
        for (auto section = ini.sections.cbegin(); section != ini.sections.cend(); ++section) {
            for (auto line = section.value().cbegin(); line != section.value().cend(); ++line) {
                QStringList fields;
                // Only 5-field file lines install a file. Field 4, the installed path, is
                // recorded, and patch lines and malformed lines are passed over here.
                if (line.key().endsWith(kPatchSuffix) || !lineFields(line.value(), &fields) || fields.size() != 5
                    || leavesDirectory(fields.at(4)))
                    continue;
                recorded.insert(fields.at(4));
                const QString path = version.dir + QLatin1Char('/') + fields.at(4);
                if (!QFileInfo(path).isFile())
                    problem(
                        where,
                        QStringLiteral("%1 is missing; version %2 installs it").arg(fields.at(4)).arg(version.number));
                else if (QString::fromLatin1(earlierFileHash(path)) != fields.at(2).toLower())
                    problem(where, QStringLiteral("%1 differs from the file version %2 installs")
                                       .arg(fields.at(4))
                                       .arg(version.number));
            }
        }
        SourceTree files;
        QStringList warnings;
        QString error;
        // Scanned without a staging folder. Any file found that no line of that version records is
        // a problem, so the folder must hold exactly that version's files.
        if (!scanSourceTree(version.dir, &files, &warnings, &error)) {
            problem(where, error);
            continue;
        }
        for (const QString& relative : files.files.keys()) {
            if (!recorded.contains(relative))
                problem(where, QStringLiteral("%1 is not a file of version %2").arg(relative).arg(version.number));
        }
    }
}

bool TreeVerifier::checkIni(const QString& name, ProductIni* ini)
{
    // The container and signature names are marked as listed even when reading fails, so
    // `checkUnlistedFiles` does not also warn about them.
    m_Listed.insert(name + kPackedSuffix);
    m_Listed.insert(name + kSignatureSuffix);
    if (!readSignedIni(m_VersionFolder, name, QString(), ini))
        return false;
    if (ini->keyCount() == 0)
        problem(name, QStringLiteral("no files in product ini: the updater fails"));
    const QString recorded = ini->outsideSections.value(kVersionKey).toString();
    if (recorded.isEmpty())
        printWarning(QStringLiteral("%1: no version key; it could be served as any other version").arg(name));
    else if (recorded != QString::number(m_Options.version))
        problem(name, QStringLiteral("records version %1: the updater refuses it as version %2")
                          .arg(recorded)
                          .arg(m_Options.version));
    const QStringList unknown = unknownKeysOutsideSections(*ini);
    if (!unknown.isEmpty())
        printWarning(QStringLiteral("%1: keys outside any section that the updater does not know: %2")
                         .arg(name, unknown.join(QStringLiteral(", "))));
    return true;
}

bool TreeVerifier::readSignedIni(const QString& folder, const QString& name, const QString& label, ProductIni* ini)
{
    const QString packed = folder + QLatin1Char('/') + name + kPackedSuffix;
    const QString signaturePath = folder + QLatin1Char('/') + name + kSignatureSuffix;
    const QString plain = m_Scratch.path() + QLatin1Char('/') + name;
    // Without the container nothing else of this ini can be checked, and the caller skips its
    // sections.
    if (!QFileInfo(packed).isFile()) {
        problem(label + name + kPackedSuffix, QStringLiteral("missing"));
        return false;
    }
    {
        EngineErrors engine;
        if (!binpatch::UnpackContainer(QFile::encodeName(packed).constData(), QFile::encodeName(plain).constData())) {
            problem(label + name + kPackedSuffix,
                    QStringLiteral("does not unpack: ") + engine.reason(QStringLiteral("failed")));
            return false;
        }
    }
    // Runs on the unpacked bytes before the signature and parse, whatever those later steps find.
    checkClientTakesIni(label + name, packed, plain);
    QString error;
    QByteArray bytes, signature;
    if (!readFileLimited(plain, kMaxIniSize, &bytes, &error)) {
        problem(label + name, error);
        return false;
    }
    // A signature problem is counted but the ini is still parsed, so its sections are checked too.
    if (!QFileInfo(signaturePath).isFile())
        problem(label + name + kSignatureSuffix, QStringLiteral("missing: the updater refuses the version"));
    else if (!readFileLimited(signaturePath, kMaxSignatureSize, &signature, &error))
        problem(label + name + kSignatureSuffix, error);
    else if (!m_Key.verify(bytes, signature))
        problem(label + name + kSignatureSuffix,
                QStringLiteral("the signature does not match the product ini with the key %1 (changed ini, "
                               "damaged signature or another key)")
                    .arg(m_Options.publicKeyPath));

    const bool read = ini->read(plain, &error);
    // Removed whether or not the read worked: the next ini of the same name, for an earlier
    // version, unpacks to the same scratch path.
    QFile::remove(plain);
    if (!read)
        problem(label + name, error);
    return read;
}

// The bounds and the reader of the updater itself: what it would refuse, every installation would.
void TreeVerifier::checkClientTakesIni(const QString& label, const QString& packed, const QString& plain)
{
    const quint64 packedSize = quint64(QFileInfo(packed).size());
    const quint64 size = quint64(QFileInfo(plain).size());
    if (size > ProductIniReader::s_MaxFileSize)
        problem(label, QStringLiteral("%1 bytes: the updater refuses a product ini of more than %2 bytes")
                           .arg(size)
                           .arg(ProductIniReader::s_MaxFileSize));
    // With a packed size P, the unpacked size may be at most P times `s_MaxExpansion`. The message
    // divides by at least 1, so an empty container does not divide by zero.
    if (size > packedSize * ProductIniReader::s_MaxExpansion)
        problem(label, QStringLiteral("unpacks to %1 times its packed size: the updater refuses more than %2 times")
                           .arg(size / std::max<quint64>(packedSize, 1))
                           .arg(ProductIniReader::s_MaxExpansion));
    ProductIniReader reader;
    if (!reader.open(plain))
        problem(label, QStringLiteral("the updater cannot read it: %1").arg(reader.errorString()));
}

void TreeVerifier::checkIniSections(const QString& name, const ProductIni& ini, const QList<EarlierVersion>& earlier)
{
    // Every section except delete, preinstall and postinstall holds file lines.
    const auto isFileSection = [](const QString& section) {
        return section != kDeleteSection && section != kPreinstallSection && section != kPostinstallSection;
    };
    // A first pass over all file sections collects keys of 2-field non-patch lines:
    // `checkCommandSection` accepts only programs among them.
    QSet<QString>& plainKeys = name == kUpdaterIniName ? m_UpdaterPlainKeys : m_ClientPlainKeys;
    for (auto section = ini.sections.cbegin(); section != ini.sections.cend(); ++section) {
        if (!isFileSection(section.key()))
            continue;
        for (auto line = section.value().cbegin(); line != section.value().cend(); ++line) {
            QStringList fields;
            if (!line.key().endsWith(kPatchSuffix) && lineFields(line.value(), &fields) && fields.size() == 2)
                plainKeys.insert(line.key());
        }
    }
    for (auto section = ini.sections.cbegin(); section != ini.sections.cend(); ++section) {
        const QString where = name + QStringLiteral(" [") + section.key() + QStringLiteral("]");
        if (section.key() == kDeleteSection)
            checkDeleteSection(where, section.value());
        else if (!isFileSection(section.key()))
            checkCommandSection(where, section.value());
        else
            checkFileSection(where, section.key(), section.value(), earlier);
    }
}

void TreeVerifier::checkFileSection(const QString& where, const QString& section, const QMap<QString, QVariant>& lines,
                                    const QList<EarlierVersion>& earlier)
{
    // Filled only from lines that `checkListedFile` accepted, so a patch whose target line failed
    // is reported as lacking one.
    QHash<QString, QString> resultByTarget; // installed path -> SHA-512 of the 5-field line
    QList<FileLine> patches;
    for (auto line = lines.cbegin(); line != lines.cend(); ++line) {
        const QString relative = section + QLatin1Char('/') + line.key();
        const QString lineWhere = where + QLatin1Char(' ') + line.key();
        QStringList fields;
        if (!lineFields(line.value(), &fields)) {
            problem(lineWhere, QStringLiteral("the value is not one text"));
            continue;
        }
        if (leavesDirectory(line.key()) || (fields.size() == 5 && leavesDirectory(fields.at(4)))) {
            problem(lineWhere, QStringLiteral("the name or installed path leaves its directory"));
            continue;
        }
        // Patches wait until every file line is seen, because a patch may name a target installed
        // by a line that sorts after it.
        if (line.key().endsWith(kPatchSuffix)) {
            if (fields.size() != 5)
                problem(lineWhere,
                        QStringLiteral("a patch line needs 5 fields, not %1: the updater fails").arg(fields.size()));
            else
                patches.append({line.key(), fields});
            continue;
        }
        // Two fields are the file's hash and size. Five add the installed file's hash, size and
        // path, as `checkUnpacked` reads them.
        if (fields.size() != 2 && fields.size() != 5) {
            problem(lineWhere,
                    QStringLiteral("a file line needs 2 or 5 fields, not %1: the updater skips it").arg(fields.size()));
            continue;
        }
        // Marked listed before it is checked, so a broken file is not also reported as unlisted.
        m_Listed.insert(relative);
        if (!checkListedFile(lineWhere, relative, fields))
            continue;
        if (fields.size() == 5) {
            resultByTarget.insert(fields.at(4), fields.at(2).toLower());
            checkUnpacked(lineWhere, relative, fields);
        }
    }
    for (const FileLine& patch : patches) {
        const QString relative = section + QLatin1Char('/') + patch.key;
        const QString lineWhere = where + QLatin1Char(' ') + patch.key;
        m_Listed.insert(relative);
        if (!resultByTarget.contains(patch.fields.at(4))) {
            problem(lineWhere, QStringLiteral("patches %1, which no packed file line of the section installs")
                                   .arg(patch.fields.at(4)));
            continue;
        }
        // In a patch line, field 2 is the old file's hash. Fields 0 and 1, the patch's own hash
        // and size, are checked by `checkListedFile`.
        if (!isSha512Hex(patch.fields.at(2)))
            problem(lineWhere, QStringLiteral("the old file's SHA-512 is not 128 hexadecimal digits"));
        else if (checkListedFile(lineWhere, relative, patch.fields))
            checkPatch(lineWhere, relative, patch.fields, resultByTarget.value(patch.fields.at(4)), earlier);
    }
}

bool TreeVerifier::checkListedFile(const QString& where, const QString& relative, const QStringList& fields)
{
    // Counted even when the line turns out malformed.
    ++m_FilesChecked;
    qint64 listedSize = 0;
    if (!isSha512Hex(fields.at(0)) || !parseSize(fields.at(1), &listedSize)) {
        problem(where, QStringLiteral("the SHA-512 or size field is malformed"));
        return false;
    }
    const QString path = m_VersionFolder + QLatin1Char('/') + relative;
    const QFileInfo info(path);
    if (!info.isFile()) {
        problem(where, QStringLiteral("the listed file %1 is missing").arg(relative));
        return false;
    }
    QByteArray sha512;
    qint64 size = 0;
    QString error;
    if (!hashFile(path, &sha512, &size, &error)) {
        problem(where, error);
        return false;
    }
    if (size != listedSize) {
        problem(where, QStringLiteral("%1 has %2 bytes, %3 listed").arg(relative).arg(size).arg(listedSize));
        return false;
    }
    // `hashFile` gives lowercase hex, while the listed hash may be upper case.
    if (QString::fromLatin1(sha512) != fields.at(0).toLower()) {
        problem(where, QStringLiteral("the SHA-512 of %1 differs from the listed one").arg(relative));
        return false;
    }
    return true;
}

void TreeVerifier::checkUnpacked(const QString& where, const QString& relative, const QStringList& fields)
{
    qint64 resultSize = 0;
    if (!isSha512Hex(fields.at(2)) || !parseSize(fields.at(3), &resultSize)) {
        problem(where, QStringLiteral("the installed file's SHA-512 or size field is malformed"));
        return;
    }
    const QString path = m_VersionFolder + QLatin1Char('/') + relative;
    const QString unpacked = m_Scratch.path() + QStringLiteral("/unpacked");
    QByteArray sha512;
    QString error;
    // Containers named "..._lzma2_" are unpacked with the listed size as a bound; every other
    // packed file is read as gzip.
    if (suffixAfterLastDot(relative) == QLatin1String("_lzma2_")) {
        EngineErrors engine;
        if (!binpatch::UnpackContainer(QFile::encodeName(path).constData(), QFile::encodeName(unpacked).constData(),
                                       resultSize)) {
            problem(where, QStringLiteral("the container does not unpack: ") + engine.reason(QStringLiteral("failed")));
            return;
        }
        // Only the hash is needed. The unpacked copy is removed before any problem is reported.
        const bool hashed = hashFile(unpacked, &sha512, nullptr, &error);
        QFile::remove(unpacked);
        if (!hashed) {
            problem(where, error);
            return;
        }
    } else if (!gunzipHash(path, resultSize, &sha512, &error)) {
        problem(where, error);
        return;
    }
    if (QString::fromLatin1(sha512) != fields.at(2).toLower())
        problem(where, QStringLiteral("unpacks to a file whose SHA-512 differs from the listed one"));
}

QByteArray TreeVerifier::earlierFileHash(const QString& path)
{
    // Cached by path. A failure is cached as empty, so a missing file is not hashed again for
    // every patch, and empty never matches a 128-digit hash.
    const auto known = m_EarlierHashes.constFind(path);
    if (known != m_EarlierHashes.cend())
        return known.value();
    QByteArray sha512;
    QString error;
    if (!QFileInfo(path).isFile() || !hashFile(path, &sha512, nullptr, &error))
        sha512.clear();
    m_EarlierHashes.insert(path, sha512);
    return sha512;
}

void TreeVerifier::checkPatch(const QString& where, const QString& relative, const QStringList& fields,
                              const QString& resultSha512, const QList<EarlierVersion>& earlier)
{
    const QString oldSha512 = fields.at(2).toLower();
    const int madeFrom = patchSourceVersion(relative);
    QString oldPath;
    // Earlier versions are tried in the order given, and the first whose file has the old hash is
    // used. With --from 40 and 41 for a patch made from 41, a matching file of 40 is used and 41
    // is never examined.
    for (const EarlierVersion& version : earlier) {
        const QString candidate = version.dir + QLatin1Char('/') + fields.at(4);
        const bool matches = QString::fromLatin1(earlierFileHash(candidate)) == oldSha512;
        if (version.number == madeFrom && !matches) {
            problem(where, QStringLiteral("%1 is not the file of version %2 this patch was made from")
                               .arg(candidate)
                               .arg(madeFrom));
            return;
        }
        if (matches) {
            oldPath = candidate;
            break;
        }
    }
    // No earlier file matched. The patch's own bytes were already checked against its line, so it
    // counts as checked by hash.
    if (oldPath.isEmpty()) {
        ++m_PatchesByHash;
        printWarning(
            where
            + QStringLiteral(": checked by its hash only, not applied (no --from files of version %1)").arg(madeFrom));
        return;
    }
    const QString rebuilt = m_Scratch.path() + QStringLiteral("/patched");
    QString reason;
    const BinpatchCommand::Result result
        = m_Binpatch.apply(oldPath, m_VersionFolder + QLatin1Char('/') + relative, rebuilt, &reason);
    if (result == BinpatchCommand::Unavailable) {
        // Warns once per run; later patches are counted silently.
        if (!m_ApplyUnavailableTold)
            printWarning(QStringLiteral("patches are checked by their hash only: ") + reason);
        m_ApplyUnavailableTold = true;
        ++m_PatchesByHash;
        return;
    }
    if (result != BinpatchCommand::Done) {
        problem(where, QStringLiteral("does not apply to %1: %2").arg(oldPath, reason));
        return;
    }
    QByteArray sha512;
    QString error;
    const bool hashed = hashFile(rebuilt, &sha512, nullptr, &error);
    QFile::remove(rebuilt);
    // `resultSha512` is the lowered field 2 of the target's 5-field line.
    if (!hashed || QString::fromLatin1(sha512) != resultSha512)
        problem(where, QStringLiteral("applied to %1 it does not give the listed file").arg(oldPath));
    else
        ++m_PatchesApplied;
}

// The second step deletes after it installs: a delete line for the updater's program, or for a folder above
// one of its files, leaves installations that can never update again.
void TreeVerifier::checkUpdaterKept(const ProductIni& updaterIni, const ProductIni& clientIni)
{
    // "update" is always counted as the updater's file, even when no line installs it.
    QSet<QString> updaterFiles{QStringLiteral("update")};
    for (const QMap<QString, QVariant>& lines : updaterIni.sections) {
        for (auto line = lines.cbegin(); line != lines.cend(); ++line) {
            QStringList fields;
            if (!line.key().endsWith(kPatchSuffix) && lineFields(line.value(), &fields) && fields.size() == 5)
                updaterFiles.insert(fields.at(4));
        }
    }
    QSet<QString> installedByClient;
    for (auto section = clientIni.sections.cbegin(); section != clientIni.sections.cend(); ++section) {
        for (auto line = section.value().cbegin(); line != section.value().cend(); ++line) {
            QStringList fields;
            if (!line.key().endsWith(kPatchSuffix) && lineFields(line.value(), &fields) && fields.size() == 5)
                installedByClient.insert(fields.at(4));
        }
    }
    const QMap<QString, QVariant> deletes = clientIni.sections.value(kDeleteSection);
    for (const QString& file : updaterFiles) {
        for (auto line = deletes.cbegin(); line != deletes.cend(); ++line) {
            bool number = false;
            const int value = line.value().toString().toInt(&number);
            // A non-number, a value below 10, or 12 removes. These are the values
            // `checkDeleteSection` does not warn are ignored.
            const bool removes = !number || value < 10 || value == 12;
            // The key itself or a folder above the file: "bin" matches "bin/update" but not
            // "binx/update".
            if (removes && (file == line.key() || file.startsWith(line.key() + QLatin1Char('/'))))
                problem(kClientIniName + QStringLiteral(" [delete] ") + line.key(),
                        QStringLiteral("deletes the updater's file %1: installations updated to this version can "
                                       "never update again")
                            .arg(file));
        }
        // Warned only when the updater's ini has lines at all.
        if (!installedByClient.contains(file) && updaterIni.keyCount() > 0)
            printWarning(QStringLiteral("%1: does not install the updater's file %2: installations keep the one "
                                        "they have")
                             .arg(kClientIniName, file));
    }
}

// A link is installed where a file line installs its target's bytes (what updaters without the key keep),
// and its target must resolve inside the installation by its names.
void TreeVerifier::checkLinksAndFolders(const QString& name, const ProductIni& ini)
{
    QSet<QString> installed;
    for (const QMap<QString, QVariant>& lines : ini.sections) {
        for (auto line = lines.cbegin(); line != lines.cend(); ++line) {
            QStringList fields;
            if (!line.key().endsWith(kPatchSuffix) && lineFields(line.value(), &fields) && fields.size() == 5)
                installed.insert(fields.at(4));
        }
    }
    // Each entry is "PATH::TARGET", with the target relative to PATH's folder.
    for (const QString& entry : ini.outsideSections.value(kLinksKey).toStringList()) {
        const QString where = name + QStringLiteral(" links ") + entry;
        const QStringList fields = entry.split(QStringLiteral("::"));
        if (fields.size() != 2 || leavesDirectory(fields.at(0)) || fields.at(1).isEmpty()
            || fields.at(1).startsWith(QLatin1Char('/'))) {
            problem(where, QStringLiteral("not PATH::TARGET with a relative path and a relative target"));
            continue;
        }
        const int slash = fields.at(0).lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : fields.at(0).left(slash);
        // "lib/libx.so::../lib2/libx.so.1" resolves to "lib2/libx.so.1"; "a::../x" gives "../x",
        // which leaves. "d/a::.." gives ".", the installation root itself, which is refused too.
        const QString resolved
            = QDir::cleanPath(folder.isEmpty() ? fields.at(1) : folder + QLatin1Char('/') + fields.at(1));
        if (leavesDirectory(resolved) || resolved == QLatin1String("."))
            problem(where, QStringLiteral("the target leaves the installation"));
        if (!installed.contains(fields.at(0)))
            problem(where,
                    QStringLiteral("no file line installs %1, so updaters without links lack it").arg(fields.at(0)));
    }
    // Folder entries only have to stay inside the installation.
    for (const QString& folder : ini.outsideSections.value(kFoldersKey).toStringList()) {
        if (leavesDirectory(folder))
            problem(name + QStringLiteral(" folders ") + folder, QStringLiteral("the path leaves the installation"));
    }
}

void TreeVerifier::checkDeleteSection(const QString& where, const QMap<QString, QVariant>& lines)
{
    for (auto line = lines.cbegin(); line != lines.cend(); ++line) {
        const QString lineWhere = where + QLatin1Char(' ') + line.key();
        if (leavesDirectory(line.key()))
            problem(lineWhere, QStringLiteral("the path leaves the installation directory"));
        bool number = false;
        // Any text that is not a number leaves `number` false.
        const int value = line.value().toString().toInt(&number);
        if (!number)
            printWarning(lineWhere + QStringLiteral(": the value is not a number; the updater takes it as 0"));
        else if (value >= 10 && value != 12)
            printWarning(lineWhere + QStringLiteral(": the value %1 makes the updater ignore the line").arg(value));
    }
}

void TreeVerifier::checkCommandSection(const QString& where, const QMap<QString, QVariant>& lines)
{
    for (auto line = lines.cbegin(); line != lines.cend(); ++line) {
        const QString lineWhere = where + QLatin1Char(' ') + line.key();
        // toStringList gives a value with an unquoted comma as several items. The first item is
        // the OS list, split on "::".
        const QStringList items = line.value().toStringList();
        if (leavesDirectory(line.key())) {
            problem(lineWhere, QStringLiteral("the program's name leaves the temporary directory"));
            continue;
        }
        if (items.isEmpty()) {
            printWarning(lineWhere + QStringLiteral(": an empty value records nothing"));
            continue;
        }
        bool linux32 = false;
        // Matched without regard to case.
        for (const QString& os : items.first().split(QStringLiteral("::")))
            linux32 = linux32 || os.toLower() == QLatin1String("linux32");
        if (!linux32) {
            printWarning(lineWhere + QStringLiteral(": the OS list names no linux32; this updater never runs it"));
            continue;
        }
        // The updater starts the program from its temporary directory.
        if (m_UpdaterPlainKeys.contains(line.key()))
            continue;
        // Reached only for a program that no updater plain line names.
        if (m_ClientPlainKeys.contains(line.key()))
            printWarning(lineWhere
                         + QStringLiteral(": the program is a plain client file: it is installed too, and once "
                                          "installed later updates do not download it"));
        else
            problem(lineWhere, QStringLiteral("the program is not a plain file of the product inis, so the updater "
                                              "would not find it in its temporary directory"));
    }
}

void TreeVerifier::checkUnlistedFiles()
{
    const QDir base(m_VersionFolder);
    // Only files are walked, hidden ones included; empty folders are never reported.
    QDirIterator it(m_VersionFolder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        if (!m_Listed.contains(relative))
            printWarning(QStringLiteral("%1: not listed in any product ini").arg(relative));
    }
}

void TreeVerifier::checkVersionsAnswer()
{
    // The answer lies at the root of the tree, not in the versions folder.
    const QString path = QFileInfo(m_Options.tree).absoluteFilePath() + QLatin1Char('/') + kVersionsAnswerName;
    if (!QFileInfo::exists(path)) {
        printWarning(kVersionsAnswerName + QStringLiteral(": missing; no channel names a version"));
        return;
    }
    QByteArray bytes;
    QString error;
    quillcast::VersionsInfo info;
    if (!readFileLimited(path, kMaxVersionsAnswerSize, &bytes, &error)) {
        problem(kVersionsAnswerName, error);
        return;
    }
    if (quillcast::parseVersions(bytes.constData(), static_cast<std::size_t>(bytes.size()), &info)
        != quillcast::ParseVersions_Ok) {
        problem(kVersionsAnswerName, QStringLiteral("not a complete Versions message; the updater gets no answer"));
        return;
    }
    // Signature problems are counted but do not stop the channel checks.
    checkVersionsAnswerSignature(path, bytes, info);
    bool named = false;
    for (auto channel = info.channels.cbegin(); channel != info.channels.cend(); ++channel) {
        const int number = channel->second.versionNumber;
        named = named || number == m_Options.version;
        // Each version a channel names must have a folder beside this version's.
        const QString folder = QFileInfo(m_VersionFolder).path() + QStringLiteral("/%1").arg(number);
        if (!QFileInfo(folder).isDir())
            problem(kVersionsAnswerName, QStringLiteral("channel %1 names version %2, which has no folder")
                                             .arg(QString::fromStdString(channel->first))
                                             .arg(number));
    }
    // This version not being named is only a warning.
    if (!named)
        printWarning(QStringLiteral("no channel names version %1").arg(m_Options.version));
}

// Updaters built with QC3_REQUIRE_SIGNED_VERSIONS use only a signed, current answer.
void TreeVerifier::checkVersionsAnswerSignature(const QString& path, const QByteArray& bytes,
                                                const quillcast::VersionsInfo& info)
{
    const QString signatureName = kVersionsAnswerName + kSignatureSuffix;
    QByteArray signature;
    QString error;
    // A missing signature is only a warning; an unreadable or mismatching one is a problem.
    if (!QFileInfo(path + kSignatureSuffix).isFile()) {
        printWarning(signatureName + QStringLiteral(": missing; updaters that require signed answers refuse it"));
        return;
    }
    if (!readFileLimited(path + kSignatureSuffix, kMaxSignatureSize, &signature, &error))
        problem(signatureName, error);
    else if (!m_Key.verify(bytes, signature))
        problem(signatureName,
                QStringLiteral("the signature does not match the answer with the key %1").arg(m_Options.publicKeyPath));
    // Both times are seconds since the epoch, and zero or below counts as absent. Expiry is
    // compared with the current time.
    if (info.issued <= 0 || info.expires <= 0)
        printWarning(kVersionsAnswerName
                     + QStringLiteral(": no issue time or expiry; updaters that require signed "
                                      "answers refuse it (qc3-release refresh adds them)"));
    else if (QDateTime::currentSecsSinceEpoch() > info.expires)
        problem(kVersionsAnswerName,
                QStringLiteral("expired at %1; qc3-release refresh renews it")
                    .arg(QDateTime::fromSecsSinceEpoch(info.expires, Qt::UTC).toString(Qt::ISODate)));
}

/*
 * Helpers for the release tests that run external programs and handle files. runProgram is the
 * base of most of them: runRelease, copyTree, the openssl key and signature helpers, and the
 * binpatchGenerates probe all call it and judge success by its exit code. writeFile, readFile,
 * sha512Of and snapshot let tests build input folders and compare whole trees.
 */
#include "releasetestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

// The child's standard input is the null device, so a program that reads input gets end of file
// instead of waiting. If it fails to start or runs past 120 s it is killed, and the result comes
// back with empty output.
RunResult runProgram(const QString& program, const QStringList& arguments)
{
    RunResult result;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    // After a crash exitCode stays as RunResult sets it, so a crashed child is not reported with
    // its exit status.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

RunResult runRelease(const QStringList& arguments)
{
    return runProgram(QStringLiteral(QC3_RELEASE_TOOL), arguments);
}

// Creates the parent folders first. A file that cannot be opened is skipped without an error.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Returns an empty array when the file cannot be opened, the same as for an empty file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha512Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

bool copyTree(const QString& from, const QString& to)
{
    return runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}).exitCode == 0;
}

// Maps each path relative to dir to "directory" or to the hex SHA-512 of its bytes. Hidden and
// system entries are included, and QMap keeps the keys sorted, so two snapshots compare with ==.
QMap<QString, QByteArray> snapshot(const QString& dir)
{
    QMap<QString, QByteArray> entries;
    const QDir base(dir);
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.insert(base.relativeFilePath(path),
                       it.fileInfo().isDir() ? QByteArray("directory") : sha512Of(readFile(path)));
    }
    return entries;
}

// Makes a 1024-bit RSA key. -traditional writes PKCS#1 PEM instead of PKCS#8. The public key is
// written both as PEM and as a DER RSAPublicKey. openssl's exit codes are not checked.
KeyPair makeKeyPair(const QString& dir, const QString& name, bool pkcs8)
{
    KeyPair keys;
    keys.privatePem = dir + QLatin1Char('/') + name + QStringLiteral("-private.pem");
    keys.publicPem = dir + QLatin1Char('/') + name + QStringLiteral("-public.pem");
    keys.publicDer = dir + QLatin1Char('/') + name + QStringLiteral("-public.der");
    QStringList generate{QStringLiteral("genrsa"), QStringLiteral("-out"), keys.privatePem};
    if (!pkcs8)
        generate.append(QStringLiteral("-traditional"));
    generate.append(QStringLiteral("1024"));
    runProgram(QStringLiteral("openssl"), generate);
    runProgram(QStringLiteral("openssl"), {QStringLiteral("rsa"), QStringLiteral("-in"), keys.privatePem,
                                           QStringLiteral("-pubout"), QStringLiteral("-out"), keys.publicPem});
    runProgram(QStringLiteral("openssl"),
               {QStringLiteral("rsa"), QStringLiteral("-in"), keys.privatePem, QStringLiteral("-RSAPublicKey_out"),
                QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), keys.publicDer});
    return keys;
}

// SHA-1 with PSS padding and an 8-byte salt, the same settings opensslSign uses, so the two
// helpers agree with each other.
bool opensslVerifies(const QString& publicPem, const QString& signature, const QString& file)
{
    return runProgram(QStringLiteral("openssl"),
                      {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sigopt"),
                       QStringLiteral("rsa_padding_mode:pss"), QStringLiteral("-sigopt"),
                       QStringLiteral("rsa_pss_saltlen:8"), QStringLiteral("-verify"), publicPem,
                       QStringLiteral("-signature"), signature, file})
               .exitCode
           == 0;
}

bool opensslSign(const QString& privatePem, const QString& file, const QString& signature)
{
    return runProgram(QStringLiteral("openssl"),
                      {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-sigopt"),
                       QStringLiteral("rsa_padding_mode:pss"), QStringLiteral("-sigopt"),
                       QStringLiteral("rsa_pss_saltlen:8"), QStringLiteral("-sign"), privatePem,
                       QStringLiteral("-out"), signature, file})
               .exitCode
           == 0;
}

// Reports whether the binpatch tool can make a patch between two 4096-byte files that differ in
// every byte.
bool binpatchGenerates()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("old")), QByteArray(4096, 'a'));
    writeFile(dir.filePath(QStringLiteral("new")), QByteArray(4096, 'b'));
    return runProgram(QStringLiteral(BINPATCH_TOOL),
                      {QStringLiteral("gen"), dir.filePath(QStringLiteral("old")), dir.filePath(QStringLiteral("new")),
                       dir.filePath(QStringLiteral("patch"))})
               .exitCode
           == 0;
}

#ifndef QC3_RELEASE_TESTS_SUPPORT_H
#define QC3_RELEASE_TESTS_SUPPORT_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

struct RunResult {
    int exitCode = -1; // -1 when the program did not start, crashed or ran too long
    QString out;
    QString err;
};

RunResult runProgram(const QString& program, const QStringList& arguments);
RunResult runRelease(const QStringList& arguments);

void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
QByteArray sha512Of(const QByteArray& bytes);
bool copyTree(const QString& from, const QString& to);

// Every file and directory below `dir` (hidden ones too), files with their content's SHA-512.
QMap<QString, QByteArray> snapshot(const QString& dir);

// A throwaway RSA key pair made by OpenSSL in `dir`.
struct KeyPair {
    QString privatePem;
    QString publicPem;
    QString publicDer; // RSAPublicKey, as the updater embeds it
};
KeyPair makeKeyPair(const QString& dir, const QString& name, bool pkcs8 = true);

bool opensslVerifies(const QString& publicPem, const QString& signature, const QString& file);
bool opensslSign(const QString& privatePem, const QString& file, const QString& signature);

// Whether this binpatch makes ensemble patches yet.
bool binpatchGenerates();

#endif

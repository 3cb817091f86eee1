#ifndef CHECKSIGNATURETASKSPECIFICATION_H
#define CHECKSIGNATURETASKSPECIFICATION_H

#include "asynctaskspecification.h"

#include <QByteArray>
#include <QString>

// Checks one file in a pool thread: against an expected SHA-512 (hexadecimal, any case) or, when no
// hash is given, against the RSA signature in the ".sig" file beside it. Also usable synchronously:
// construct it and call run().
class CheckSigFunc : public ASyncFunc {
    Q_OBJECT
public:
    CheckSigFunc(const QString& filePath, const QString& expectedHash);

    bool run() override;
    bool checkSHA512();
    bool checkRSA();
    bool signedDigest(unsigned char* digest);
    // Reads the whole file; a file larger than maxSize counts as unreadable.
    bool readFile(const QString& path, QByteArray& data, qint64 maxSize);
    // The file's SHA-512 as lowercase hexadecimal, read in pieces; empty when it cannot be read.
    static QString fileSha512(const QString& path, bool* opened = nullptr);

    // The product ini is read whole for its RSA check; no real one comes near this.
    // The product ini of a million files with a patch line each stays below it.
    static constexpr qint64 s_MaxSignedFileSize = qint64(1) << 30;

private:
    QString m_FilePath;
    QString m_ExpectedHash;
};

class CheckSignatureTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    CheckSignatureTaskSpecification(const QString& filePath, const QString& expectedHash, bool failOnMismatch,
                                    QObject* parent, double weight);

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

    QString filePath() const { return m_FilePath; }
    // How the checked file is named in what the user reads; its path unless set.
    void setDisplayName(const QString& name) { m_DisplayName = name; }

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QString m_FilePath;
    QString m_DisplayName;
    QString m_ExpectedHash;
    bool m_FailOnMismatch;
};

#endif

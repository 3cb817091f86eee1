#ifndef QC3_RELEASE_COMMANDLINE_H
#define QC3_RELEASE_COMMANDLINE_H

#include <QList>
#include <QString>
#include <QStringList>

// An earlier version still in the field and the directory holding its files.
struct EarlierVersion {
    int number = 0;
    QString dir;
};

// One --preinstall or --postinstall option: FILE:OS-LIST[:ARGS][:optional].
struct InstallCommandSpec {
    QString file; // the local program file
    QString name; // its file name: the command's key in the product ini
    QString osList; // OS names joined by "::"
    QString arguments; // arguments joined by "::", empty for none
    bool optional = false;
};

struct PublishOptions {
    QString tree;
    int version = 0;
    QString versionText;
    QStringList channels;
    QString clientDir;
    QList<EarlierVersion> clientFrom;
    QString updaterDir;
    QList<EarlierVersion> updaterFrom;
    QList<InstallCommandSpec> preinstall;
    QList<InstallCommandSpec> postinstall;
    QString keyPath;
    bool developmentKey = false; // --development: a key of keys/ may sign
    QString binpatch;
    bool allowDowngrade = false;
    bool acceptWholeFiles = false; // a patch that cannot be made leaves its file to be downloaded whole
    int jobs = 0; // 0: one per processor
    int answerDays = 0; // the expiry of the version answer, in days after its issue
};

struct RefreshOptions {
    QString tree;
    QString keyPath;
    bool developmentKey = false;
    int answerDays = 0;
    bool reissue = false; // date an answer issued ahead of the clock now
};

struct VerifyOptions {
    QString tree;
    int version = 0;
    QString publicKeyPath;
    QList<EarlierVersion> clientFrom;
    QList<EarlierVersion> updaterFrom;
    QString binpatch;
};

extern const char kUsage[];

// Each parser returns false with a one-line reason in `error`.
bool parseInstallCommand(const QString& text, InstallCommandSpec* spec, QString* error);
bool parsePublishArguments(const QStringList& arguments, PublishOptions* options, QString* error);
bool parseVerifyArguments(const QStringList& arguments, VerifyOptions* options, QString* error);
bool parseRefreshArguments(const QStringList& arguments, RefreshOptions* options, QString* error);

#endif

#include "refresh.h"

#include "console.h"
#include "productini.h"
#include "rsakey.h"
#include "signingkey.h"
#include "treefiles.h"
#include "versionsanswer.h"

#include <QDateTime>
#include <QFileInfo>

int refreshVersionsAnswer(const RefreshOptions& options)
{
    const QString tree = QFileInfo(options.tree).absoluteFilePath();
    const QString path = tree + QLatin1Char('/') + kVersionsAnswerName;
    RsaKey key;
    DirectoryLock lock;
    QByteArray answer;
    QString error;
    if (!loadSigningKey(options.keyPath, options.developmentKey, &key, &error) || !checkOwnDirectory(tree, true, &error)
        || !lock.lock(tree, &error)) {
        printError(error);
        return 1;
    }
    if (!QFileInfo(path).isFile()) {
        printError(path + QStringLiteral(" does not exist: publish a version with --channel first"));
        return 1;
    }
    QString warning;
    if (!readFileLimited(path, kMaxVersionsAnswerSize, &answer, &error)
        || !stampVersionsAnswer(answer, QDateTime::currentSecsSinceEpoch(), options.answerDays, options.reissue,
                                &answer, &warning, &error)
        || !writeSignedVersionsAnswer(path, answer, key, &error)) {
        printError(QStringLiteral("%1: %2").arg(path, error));
        return 1;
    }
    if (!warning.isEmpty())
        printWarning(QStringLiteral("%1: %2").arg(path, warning));
    printResult(QStringLiteral("%1 signed again; it expires in %2 days.").arg(path).arg(options.answerDays));
    return 0;
}

/*
 * Picks publish, verify or refresh from the first argument, hands the rest to that command's
 * parser, and returns the command's status as the exit code. A parse failure or unknown command
 * prints the reason and a hint and exits with 2; --help or -h as the command, or --help anywhere
 * after it, prints the usage and exits with 0.
 */
#include "commandline.h"
#include "console.h"
#include "publisher.h"
#include "refresh.h"
#include "stopguard.h"
#include "treeverifier.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

constexpr int kExitUsage = 2;

int usageError(const QString& text)
{
    printError(text);
    std::fputs("Try 'qc3-release --help'.\n", stderr);
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Drops the program name, so the first entry is the command.
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return usageError(QStringLiteral("missing command: publish, verify or refresh"));
    const QString command = arguments.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h")
        || arguments.contains(QStringLiteral("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QString error;
    if (command == QLatin1String("publish")) {
        PublishOptions options;
        if (!parsePublishArguments(arguments, &options, &error))
            return usageError(error);
        const int status = Publisher(options).run();
        // The publish status is kept and returned only after StopGuard::waitForStop returns.
        StopGuard::waitForStop();
        return status;
    }
    if (command == QLatin1String("verify")) {
        VerifyOptions options;
        if (!parseVerifyArguments(arguments, &options, &error))
            return usageError(error);
        return TreeVerifier(options).run();
    }
    if (command == QLatin1String("refresh")) {
        RefreshOptions options;
        if (!parseRefreshArguments(arguments, &options, &error))
            return usageError(error);
        return refreshVersionsAnswer(options);
    }
    // Reached for any first argument that names no command, including a misspelt option.
    return usageError(QStringLiteral("unknown command: ") + command);
}

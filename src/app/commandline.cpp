/*
 * Sorts an argument list into run, help, version or invalid before the updater does anything. Help
 * and version count only as the sole argument, and no arguments means a default run. A run naming
 * a client type takes it either after --clientupdate or --nouser, or as the first of exactly two
 * arguments, and accepts it only if it equals one of the configuration's two default client types.
 * Any other leading dash, count or type is Invalid, with the reason written through problem.
 */
#include "commandline.h"

#include "configuration.h"

namespace {

const QString kClientUpdate = QStringLiteral("--clientupdate");
const QString kNoUser = QStringLiteral("--nouser");

bool knownClientType(const QString& type)
{
    // The two accepted names are the configuration's default client type for each value of its
    // flag.
    return type == Configuration::defaultClientType(false) || type == Configuration::defaultClientType(true);
}

} // namespace

CommandLine::Request CommandLine::classify(const QStringList& args, QString* problem)
{
    // value returns an empty string past the end, so a bare program name is handled.
    const QString first = args.value(1);
    if (args.size() == 2 && (first == QLatin1String("--help") || first == QLatin1String("-h")))
        return Help;
    if (args.size() == 2 && first == QLatin1String("--version"))
        return Version;
    // Only the program name means a run with defaults.
    if (args.size() <= 1)
        return Run;
    QString type;
    if (first == kClientUpdate || first == kNoUser) {
        // Without a version number the option takes the defaults, and a type beside it is ignored.
        if (args.size() <= 3)
            return Run;
        // For example, "update --nouser update_linux_x86 7" has four entries, so args[2] is the
        // type to check.
        type = args[2];
    } else if (first.startsWith(QLatin1Char('-'))) {
        *problem = QStringLiteral("unknown option '%1'").arg(first);
        return Invalid;
    } else if (args.size() == 3) {
        type = first;
    } else {
        *problem = QStringLiteral("wrong number of arguments");
        return Invalid;
    }
    if (!knownClientType(type)) {
        *problem = QStringLiteral("unknown client type '%1'").arg(type);
        return Invalid;
    }
    return Run;
}

QString CommandLine::usage()
{
    // The exit statuses are listed here only; this class does not return them.
    return QStringLiteral("Usage:\n"
                          "  update                                     step one: ask the version server, then update\n"
                          "  update --nouser update_linux_x86 N [TEXT]  step one for version N without asking\n"
                          "  update --clientupdate client_linux_x86 N [TEXT]\n"
                          "                                             step two (started by step one)\n"
                          "  update --help | --version\n"
                          "\n"
                          "Environment:\n"
                          "  QC3_UNATTENDED=1     no questions; messages and errors on standard error\n"
                          "  QT_QPA_PLATFORM=offscreen  run without a display\n"
                          "  QC3_VERSION_URL      address of the version query\n"
                          "  QC3_UPDATE_URL       base address of the update file tree\n"
                          "  QC3_CONFIG_DIR       folder of the user's update.ini (default ~/.qc3client)\n"
                          "  TMPDIR               where the session folder is made\n"
                          "\n"
                          "Exit status: 0 done (or handed over to step two); 1 the update failed or was\n"
                          "cancelled (unattended); 2 a wrong command line, or an error that stops the updater\n"
                          "before it starts (an invalid proxy setting); 3 another updater is at work on this\n"
                          "installation and this run did nothing (unattended).\n");
}

QString CommandLine::version()
{
    // QC3_KEYS_NOTE joins the literal at compile time, so it and the two arg macros must be string
    // literals defined by the build.
    return QStringLiteral("Quillcast 3 updater %1 (build %2)" QC3_KEYS_NOTE "\n")
        .arg(QStringLiteral(QC3_PROGRAM_VERSION), QStringLiteral(QC3_BUILD_COMMIT));
}

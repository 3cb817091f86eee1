#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QString>
#include <QStringList>

// What a command line asks for, decided before anything else happens: a run of one of the forms
// the client and step one use, the usage, the version, or nothing (an unknown option, a wrong
// number of arguments, an unknown client type), which must never start an update.
class CommandLine {
public:
    enum Request { Run, Help, Version, Invalid };

    static Request classify(const QStringList& args, QString* problem);
    static QString usage();
    static QString version();
};

#endif

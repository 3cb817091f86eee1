#ifndef QC3_RELEASE_CONSOLE_H
#define QC3_RELEASE_CONSOLE_H

#include "log.h"

#include <QString>
#include <QStringList>

// Progress, warnings and errors go to standard error; results to standard output.
void printProgress(const QString& text);
void printWarning(const QString& text);
void printError(const QString& text);
void printResult(const QString& text);

// Collects the patch engine's error messages while it lives, so that a failure can be told.
class EngineErrors : public castlog::LogBase {
public:
    void Write(const std::string& message, int level, const std::string&, const std::string&, const std::string&,
               const std::string&) override;
    QString reason(const QString& fallback) const;

private:
    QStringList m_Messages;
};

#endif

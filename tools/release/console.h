#ifndef QC3_RELEASE_CONSOLE_H
#define QC3_RELEASE_CONSOLE_H

#include "log.h"

#include <QString>
#include <QStringList>

#include <thread>

// Progress, warnings and errors go to standard error; results to standard output.
void printProgress(const QString& text);
void printWarning(const QString& text);
void printError(const QString& text);
void printResult(const QString& text);

// A line on a terminal's standard error that the next call redraws in place; lines printed
// meanwhile appear above it. An empty text removes it.
void showStatusLine(const QString& text);
bool standardErrorIsTerminal();
// The columns of the terminal on standard error (80 when it tells none).
int terminalColumns();

// Collects the patch engine's error messages while it lives, so that a failure can be told.
class EngineErrors : public castlog::LogBase {
public:
    void Write(const std::string& message, int level, const std::string&, const std::string&, const std::string&,
               const std::string&) override;
    QString reason(const QString& fallback) const;

private:
    // Jobs run the engine on several threads at once: each collects only its own thread's.
    std::thread::id m_Thread = std::this_thread::get_id();
    QStringList m_Messages;
};

#endif

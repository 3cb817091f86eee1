#ifndef TERMINATIONSIGNALS_H
#define TERMINATIONSIGNALS_H

// SIGTERM, SIGINT and SIGHUP as a Qt signal, so that the updater can end the way a cancel ends.
#include <QObject>

class QSocketNotifier;

// Handlers write the signal's number to a pipe; the event loop reads it and emits received().
// One per process; the default dispositions come back when it goes.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void onReadable();

    QSocketNotifier* m_Notifier = nullptr;
};

#endif

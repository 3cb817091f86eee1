/*
 * Builds and runs the update's chain of stages, all sharing one set of lists: the planning stage
 * fills them and the later stages read them through pointers. For a client update it first opens
 * the session's journal and gathers every file change in a rollback list. When the chain fails
 * after changes were made, the rollback runs on its own, and the composed task completes only once
 * it reports back. Success clears the rollback list and ends the journal; reset and destruction
 * roll back whatever is still listed.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "journal.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "updateselfunziptaskspecification.h"

#include <QDebug>

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* manager, Configuration* configuration,
                                             QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent), m_Manager(manager), m_Configuration(configuration)
{
    // Second half of the failure path in subtasksDone, which returned without completing:
    // completion happens here, after the journal is ended or kept according to restored.
    connect(&m_RollbackRun, &RollbackRun::finished, this, [this](bool restored) {
        endJournal(restored, this);
        ComposedTaskSpecification::subtasksDone();
    });
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ") +
                 (m_Configuration->m_ClientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    if (m_Configuration->m_ClientUpdate) {
        // Whatever killed runs of this session changed comes back with a failure of this one.
        RollbackDataList earlier;
        QString error;
        if (!Journal::begin(m_Configuration->m_TempDir, &earlier, &error)) {
            emit message(QStringLiteral("Cannot keep the session's journal: %1").arg(error));
            // Moves to Running as the normal path does, then fails with no stage added.
            m_State = Running;
            setFailed();
            return;
        }
        if (!earlier.isEmpty())
            qDebug() << "Continuing a session with" << earlier.size() << "journal entries";
        // The rollback list is given the count of entries the journal already holds from earlier
        // runs.
        m_Rollback.keepInJournal(earlier.size());
    }
    // Stages run in this order, and each later stage reads the part of m_Lists that planning
    // wrote, so planning must come before them.
    addSubTask(new IniDownloadTaskSpecification(m_Manager, m_Configuration, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Configuration, &m_Lists, this, 0.05));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloads, m_Manager, m_Configuration, this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.preInstalls, m_Configuration, this, 0.1));
    if (m_Configuration->m_ClientUpdate) {
        addSubTask(new FileReplaceListTaskSpecification(&m_Lists.replaces, &m_Rollback, m_Configuration, this, 0.4));
        addSubTask(new FileDeleteListTaskSpecification(&m_Lists.deletes, &m_Rollback, m_Configuration, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaces, m_Configuration, this, 0.4));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.postInstalls, m_Configuration, this, 0.1));
    m_State = Running;
    startSubTasks();
}

MainTaskSpecification::~MainTaskSpecification()
{
    // A rollback still running on its own would otherwise work on m_Rollback after it is gone.
    m_RollbackRun.wait();
    // The stages refer to the lists and the log; they go first.
    deleteSubTasksNow();
    // No message target, since nothing is left to receive texts; after a success the list was
    // already cleared.
    rollBack(nullptr);
}

void MainTaskSpecification::subtasksDone()
{
    if (subTasksResult() == Finished) {
        m_Rollback.clear();
        Journal::end(false);
    } else if (m_Rollback.hasChanges()) {
        // A failure after the files were replaced (a deletion, a required install command) puts
        // the installation back as it was; the chain ends once it is.
        emit message(QStringLiteral("rolling back file updates"));
        m_RollbackRun.start(&m_Rollback, this);
        return;
    } else {
        Journal::end(false);
    }
    ComposedTaskSpecification::subtasksDone();
}

void MainTaskSpecification::reset()
{
    // Same order as the destructor, but messages go to this task and the lists start empty for the
    // next run.
    m_RollbackRun.wait();
    clearSubTasks();
    rollBack(this);
    m_Lists = DownloadReplaceLists();
    TaskSpecification::reset();
}

// The journal goes only once everything it names is back; otherwise it stays, with the kept
// originals, so that the next start tries again.
void MainTaskSpecification::rollBack(QObject* messageTarget)
{
    endJournal(m_Rollback.rollback(messageTarget), messageTarget);
}

void MainTaskSpecification::endJournal(bool restored, QObject* messageTarget)
{
    if (restored) {
        Journal::end(false);
        return;
    }
    Journal::end(true);
    RollbackData::message(messageTarget, QStringLiteral("Not every file could be restored; the kept originals and "
                                                        "the session's journal stay for the next start"));
}

#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDir>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteData>* deletes,
                                                                 Configuration* configuration, QObject* parent,
                                                                 double weight)
    : ComposedTaskSpecification(1, weight, parent), m_Deletes(deletes), m_Configuration(configuration)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    const double weight = m_Deletes->isEmpty() ? 0.0 : 1.0 / m_Deletes->size();
    for (const DeleteData& entry : qAsConst(*m_Deletes)) {
        const QString path = QDir(m_Configuration->m_InstallDir).filePath(entry.path);
        addSubTask(new FileDeleteTaskSpecification(false, path, entry.recursive, this, weight));
    }
    m_State = Running;
    startSubTasks();
}

void FileDeleteListTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}

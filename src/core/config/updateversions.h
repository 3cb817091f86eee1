#ifndef UPDATEVERSIONS_H
#define UPDATEVERSIONS_H

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

// Channel name to (version number as decimal text, version text). Empty: no usable answer.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

#endif

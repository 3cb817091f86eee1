#ifndef QC3_RELEASE_VERSIONSANSWER_H
#define QC3_RELEASE_VERSIONSANSWER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// The version server's answer (protobuf Versions) with `version` and `text` named on each of
// `channels`; entries of other channels, the agreement identifiers and the order are kept. A new
// answer starts with the agreement identifier 1. `previous` is the existing answer, empty when
// there is none yet. `notes` receives a line for every channel moved to an older version.
bool updateVersionsAnswer(const QByteArray& previous, int version, const QString& text, const QStringList& channels,
                          QByteArray* answer, QStringList* notes, QString* error);

constexpr qint64 kMaxVersionsAnswerSize = 1024 * 1024;

#endif

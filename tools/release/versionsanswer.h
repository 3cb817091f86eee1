#ifndef QC3_RELEASE_VERSIONSANSWER_H
#define QC3_RELEASE_VERSIONSANSWER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class RsaKey;

// The version server's answer (protobuf Versions) with `version` and `text` named on each of
// `channels`; entries of other channels, the agreement identifiers and the order are kept. A new
// answer starts with the agreement identifier 1. `previous` is the existing answer, empty when
// there is none yet. `notes` receives a line for every channel moved to an older version.
bool updateVersionsAnswer(const QByteArray& previous, int version, const QString& text, const QStringList& channels,
                          QByteArray* answer, QStringList* notes, QString* error);

// The answer with its issue time set to `now` (seconds since 1970 UTC), or to one second after
// the issue time it carried when the clock reads earlier (so that updaters that accepted it do not
// refuse its successor), and its expiry `days` after that. An answer issued more than a day ahead
// of `now` (a clock that was wrong) is refused, since updaters refuse it too; with `reissue` it is
// dated `now` instead and `warning` says what that means.
bool stampVersionsAnswer(const QByteArray& answer, qint64 now, int days, bool reissue, QByteArray* stamped,
                         QString* warning, QString* error);

// Signs the answer and writes its signature (`answerPath` + ".sig") and then the answer, each
// beside itself and renamed into place.
bool writeSignedVersionsAnswer(const QString& answerPath, const QByteArray& answer, const RsaKey& key, QString* error);

constexpr qint64 kMaxVersionsAnswerSize = 1024 * 1024;
// The expiry of an answer when none is given, and the longest allowed.
constexpr int kDefaultAnswerDays = 30;
constexpr int kMaxAnswerDays = 3650;
// How far ahead of the clock an answer may be dated: clocks differ, but not by days.
constexpr qint64 kMaxIssuedAheadSeconds = 24 * 3600;

#endif

// The closing report of a publish: per file its size, its container's and its patches' sizes, and what each
// installation downloads.
#include "publishreport.h"

#include "console.h"

#include <QSet>

#include <algorithm>

// What an installation of version `number` (0: a new installation) downloads: the updater's
// files in the first step, then the client's, where a download the first step left in the session
// folder under the same name and hash is not fetched again. A new installation is this version's
// `update` alone, which both steps find current.
qint64 PublishReport::downloadFor(int number) const
{
    QSet<QByteArray> fetched;
    qint64 total = iniDownloadSize + commandFilesSize;
    for (const Section* section : {updater, client}) {
        for (const PublishedFile& file : section->files) {
            if (number == 0 && file.relativePath == QLatin1String("update"))
                continue;
            const qint64 state = number == 0 ? Absent : file.fromEarlier.value(number, Absent);
            if (state == Unchanged)
                continue;
            const Download& download = state >= 0 ? file.patches[number] : file.packed;
            const QByteArray identity = download.key.toUtf8() + '\n' + download.sha512;
            if (!fetched.contains(identity))
                total += download.size;
            fetched.insert(identity);
        }
    }
    return total;
}

void PublishReport::print() const
{
    QList<int> earlierNumbers = client->earlierNumbers + updater->earlierNumbers;
    std::sort(earlierNumbers.begin(), earlierNumbers.end());
    earlierNumbers.erase(std::unique(earlierNumbers.begin(), earlierNumbers.end()), earlierNumbers.end());

    struct Row {
        QString name;
        QStringList cells;
    };
    QList<Row> rows;
    QStringList header{QStringLiteral("size"), QStringLiteral("packed")};
    for (int number : earlierNumbers)
        header.append(QStringLiteral("from %1").arg(number));
    rows.append({QStringLiteral("file"), header});

    const auto cellFor = [](const QMap<int, qint64>& fromEarlier, int number) {
        if (!fromEarlier.contains(number))
            return QStringLiteral(".");
        const qint64 value = fromEarlier.value(number);
        if (value == Unchanged)
            return QStringLiteral("same");
        if (value == Absent)
            return QStringLiteral("new");
        if (value == NoPatch)
            return QStringLiteral("-");
        return QString::number(value);
    };
    // What a user of an earlier version downloads for a section: nothing for an unchanged file,
    // the patch where there is one, else the packed file.
    const auto sectionDownload = [](const Section& section, int number) {
        qint64 total = 0;
        for (const PublishedFile& file : section.files) {
            const qint64 state = file.fromEarlier.value(number, Absent);
            total += state == Unchanged ? 0 : state >= 0 ? state : file.packed.size;
        }
        return total;
    };
    for (const Section* section : {client, updater}) {
        qint64 size = 0, packed = 0;
        for (const PublishedFile& file : section->files) {
            QStringList cells{QString::number(file.size), QString::number(file.packed.size)};
            for (int number : earlierNumbers)
                cells.append(cellFor(file.fromEarlier, number));
            rows.append({section->name + QLatin1Char('/') + file.relativePath, cells});
            size += file.size;
            packed += file.packed.size;
        }
        QStringList totals{QString::number(size), QString::number(packed)};
        for (int number : earlierNumbers)
            totals.append(QString::number(sectionDownload(*section, number)));
        rows.append({section->name + QStringLiteral(" total (download)"), totals});
    }

    int nameWidth = 0;
    QList<int> widths;
    for (const Row& row : rows) {
        nameWidth = std::max(nameWidth, row.name.size());
        for (int i = 0; i < row.cells.size(); ++i) {
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row.cells.at(i).size());
        }
    }
    const QString channels
        = options->channels.isEmpty() ? QStringLiteral("no channel") : options->channels.join(QStringLiteral(", "));
    printResult(QStringLiteral("Version %1 (\"%2\") %3 %4; announced on %5.")
                    .arg(options->version)
                    .arg(options->versionText,
                         alreadyPublished ? QStringLiteral("was already in") : QStringLiteral("published to"),
                         versionFolder, channels));
    printResult(QString());
    for (const Row& row : rows) {
        QString line = row.name.leftJustified(nameWidth);
        for (int i = 0; i < row.cells.size(); ++i)
            line += QStringLiteral("  ") + row.cells.at(i).rightJustified(widths.at(i));
        printResult(line);
    }
    printResult(QString());
    printResult(QStringLiteral("Product inis, signatures and install programs: %1 bytes, downloaded by everyone.")
                    .arg(iniDownloadSize + commandFilesSize));
    if (reusedContainers > 0)
        printResult(QStringLiteral("Containers reused from versions already in the tree: %1.").arg(reusedContainers));
    if (!wholeFiles.isEmpty())
        printResult(QStringLiteral("Without a patch (--accept-whole-files), downloaded whole: %1.")
                        .arg(wholeFiles.join(QStringLiteral("; "))));
    printResult(QStringLiteral("Download for a new installation: %1 bytes.").arg(downloadFor(0)));
    for (int number : earlierNumbers) {
        QString note;
        if (!client->earlierNumbers.contains(number))
            note = QStringLiteral(" (client files of version %1 not given: counted in full)").arg(number);
        else if (!updater->earlierNumbers.contains(number))
            note = QStringLiteral(" (updater files of version %1 not given: counted in full)").arg(number);
        printResult(QStringLiteral("Download for a user of version %1: %2 bytes%3.")
                        .arg(number)
                        .arg(downloadFor(number))
                        .arg(note));
    }
}

/*
 * Checks the German translations of the updater: the compiled catalogue is loaded through
 * QTranslator and probed for known texts, the German .ts source is parsed to demand that each
 * entry is finished and present with the same placeholders, and lupdate is run over the sources to
 * require a German entry for every marked text. A last test checks Qt's own German catalogue when
 * it is installed.
 */
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

// Both folders come from build-time definitions.
const QString kQmDir = QStringLiteral(QC3_TRANSLATIONS_DIR);
const QString kGermanTs = QStringLiteral(QC3_SOURCE_DIR "/app/translations/update_de.ts");

struct Message {
    QString context;
    QString source;
    bool unfinished = false;
};

// Each message takes its context from the most recent name element, and its source and unfinished
// flag from the child elements that follow it.
QList<Message> readTs(const QString& path)
{
    QList<Message> messages;
    QFile file(path);
    // A file that cannot be opened yields an empty list, which the callers reject.
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    while (!xml.atEnd()) {
        if (!xml.readNext() || !xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            messages.append({context, {}});
        } else if (xml.name() == QLatin1String("source") && !messages.isEmpty()) {
            messages.last().source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation") && !messages.isEmpty()) {
            // Only a type attribute of exactly "unfinished" marks the entry; a translation without
            // one stays finished.
            messages.last().unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
        }
    }
    // A parse error fails the calling test but still returns whatever was read before it.
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return messages;
}

// The program asks for "update_" plus the locale's name; Qt's search falls back to the language.
TEST(Translations, GermanLocaleFindsTheGermanCatalogue)
{
    QTranslator translator;
    // QTranslator drops the "_DE" suffix when update_de_DE is not found and loads update_de.
    ASSERT_TRUE(translator.load(kQmDir + "/update_de_DE"));
    struct Case {
        const char* context;
        const char* source;
        const char* german;
    };
    const Case cases[] = {
        {"MainWindow", "Details", "Details"},
        {"MainWindow", "Stable", "Stabil"},
        {"MainWindow", "Update to Quillcast %1", "Aktualisierung auf Quillcast %1"},
        {"MainWindow", "You are currently on <strong>%1 channel</strong>.",
         "Sie nutzen derzeit den <strong>Kanal %1</strong>."},
        {"MainWindow", "Update cancelled. Push \"Details\" to check reasons.",
         "Aktualisierung abgebrochen. Klicken Sie auf \xe2\x80\x9e" "Details\xe2\x80\x9c, um die Gr\xc3\xbc" "nde zu sehen."},
        {"QObject", "Error", "Fehler"},
        {"QObject", "Failed to query latest client\nversion from update server.",
         "Die aktuelle Client-Version konnte nicht\nvom Update-Server abgefragt werden."},
        {"QObject", "Invalid version nr (%1)", "Ung\xc3\xbcltige Versionsnummer (%1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translator.translate(c.context, c.source), QString::fromUtf8(c.german)) << c.source;
    // Lookups depend on the context: "Details" is translated under MainWindow only.
    EXPECT_TRUE(translator.translate("QObject", "Details").isEmpty());
}

TEST(Translations, EveryGermanTextIsFinishedAndInTheCatalogue)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(kQmDir + "/update_de"));
    const QList<Message> messages = readTs(kGermanTs);
    ASSERT_FALSE(messages.isEmpty());
    for (const Message& m : messages) {
        EXPECT_FALSE(m.unfinished) << m.source.toStdString();
        const QString german = translator.translate(m.context.toUtf8().constData(), m.source.toUtf8().constData());
        EXPECT_FALSE(german.isEmpty()) << m.context.toStdString() << ": " << m.source.toStdString();
        // A translation must keep %1 and %2 exactly where the source has them, neither dropping
        // nor adding one.
        for (const QString& placeholder : {QStringLiteral("%1"), QStringLiteral("%2")})
            EXPECT_EQ(german.contains(placeholder), m.source.contains(placeholder)) << m.source.toStdString();
    }
}

// Every text the sources mark for translation has its German text.
TEST(Translations, GermanCoversEveryTextOfTheSources)
{
    QTemporaryDir temp;
    const QString extracted = temp.filePath("extracted.ts");
    QProcess lupdate;
    lupdate.start(QStringLiteral(QC3_LUPDATE), {"-silent", "-no-obsolete", QStringLiteral(QC3_SOURCE_DIR), "-ts", extracted});
    // The extraction gets two minutes before the test gives up.
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

    QSet<QString> german;
    for (const Message& m : readTs(kGermanTs))
        german.insert(m.context + QLatin1Char('\x1f') + m.source);
    const QList<Message> used = readTs(extracted);
    EXPECT_FALSE(used.isEmpty());
    for (const Message& m : used)
        EXPECT_TRUE(german.contains(m.context + QLatin1Char('\x1f') + m.source))
            << m.context.toStdString() << ": " << m.source.toStdString();
}

TEST(Translations, QtStandardButtonsSpeakGerman)
{
    if (!QFileInfo::exists(kQmDir + "/qt_de.qm"))
        GTEST_SKIP() << "Qt's German catalogue is not installed";
    QTranslator translator;
    ASSERT_TRUE(translator.load(kQmDir + "/qt_de_DE"));
    EXPECT_EQ(translator.translate("QPlatformTheme", "&Yes"), QStringLiteral("&Ja"));
}

}

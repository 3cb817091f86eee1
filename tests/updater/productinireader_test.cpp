#include "productinireader.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const char* const kRootKeys[] = {"version", "executables", "links", "folders", "General"};

// Everything the plan asks of an ini, as one text: groups, their keys in order, each value as a
// text and as a list, and the keys outside any group.
QString viewOfSettings(const QString& path)
{
    QSettings ini(path, QSettings::IniFormat);
    QStringList lines;
    for (const QString& group : ini.childGroups()) {
        ini.beginGroup(group);
        for (const QString& key : ini.allKeys())
            lines << group + " | " + key + " = " + ini.value(key).toString() + " | " +
                         ini.value(key).toStringList().join(QChar(0x1f));
        ini.endGroup();
    }
    for (const char* key : kRootKeys) {
        if (ini.contains(key))
            lines << QString("root %1 = %2 | %3")
                         .arg(key, ini.value(key).toString(), ini.value(key).toStringList().join(QChar(0x1f)));
    }
    return lines.join('\n');
}

QString viewOfReader(const QString& path)
{
    ProductIniReader reader;
    if (!reader.open(path))
        return "cannot open: " + reader.errorString();
    QStringList lines;
    for (int group = 0; group < reader.groups().size(); ++group) {
        for (int i = 0; i < reader.keyCount(group); ++i) {
            const ProductIniReader::Entry entry = reader.entry(group, i);
            lines << reader.groups().at(group) + " | " + reader.key(entry) + " = " + reader.valueString(entry) +
                         " | " + reader.valueList(entry).join(QChar(0x1f));
        }
    }
    for (const char* key : kRootKeys) {
        ProductIniReader::Entry entry;
        if (reader.rootEntry(key, &entry))
            lines << QString("root %1 = %2 | %3")
                         .arg(key, reader.valueString(entry), reader.valueList(entry).join(QChar(0x1f)));
    }
    return lines.join('\n');
}

class ProductIniReaderTest : public ::testing::Test {
protected:
    // A new name each time: QSettings caches what it read by path.
    QString write(const QByteArray& text)
    {
        const QString path = m_Dir.filePath(QString("ini%1.ini").arg(m_Count++));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }
    void expectSameAsSettings(const QByteArray& text)
    {
        const QString path = write(text);
        EXPECT_EQ(viewOfReader(path).toStdString(), viewOfSettings(path).toStdString()) << "ini:\n" << text.toStdString();
    }

    QTemporaryDir m_Dir;
    int m_Count = 0;
};

TEST_F(ProductIniReaderTest, ReadsWhatQtsReaderReadsFromHandWrittenFiles)
{
    const QByteArray cases[] = {
        "[client]\nb.txt=H1::10\na.txt=H2::20\n[delete]\nold=2\n",
        // Sections in any order, given twice, keys given twice (the last wins), groups sorted.
        "[zeta]\nk=1\n[alpha]\nk=2\n[zeta]\nj=3\nk=4\n",
        // Keys outside any section, [General] and [%General], the version and list keys.
        "version=7\nexecutables=bin/a, bin/b\n[General]\nlinks=x::y\n[%General]\ninner=1\n[GENERAL]\nfolders=e\n",
        // Escaped keys: a backslash is a slash, %XX and %UXXXX characters, a stray %.
        "[client]\nsub\\file.txt=1\nsp%20ace=2\numl%U00FCt=3\nodd%=4\nhalf%4=5\n",
        // Comments, blank lines, white space around keys and values, CRLF line ends, a BOM-less file.
        "; head\r\n\r\n[client]\r\n  key one  =  value  \r\n;c=1\r\nx=\"quoted ; not a comment\"\r\ny=a;cut\r\n",
        // Quotes, escapes, commas: lists, quoted commas, escaped quotes, hex and octal characters.
        "[s]\na=one, two ,three\nb=\"one, two\"\nc=\\\"q\\\"\nd=\\x41\\102C\ne=tab\\there\nf= \"  padded  \" \ng=trail\\\n",
        // A value continued on the next line by a backslash, and a quote spanning lines.
        "[s]\na=first\\\nsecond\nb=\"line\nbreak\"\nc=3\n",
        // @ forms: escaped @, @String, @ByteArray, a geometry value, @Invalid, in lists too.
        "[s]\na=@@at\nb=@String(text)\nc=@ByteArray(bytes)\nd=@Rect(1 2 3 4)\ne=@Invalid()\nf=@x, @@y\ng=a, @Rect(1 2 3 4)\n",
        // Lines without "=", a section without a closing bracket, an empty key, an empty value.
        "[s]\nnot a line\n[broken\nk=v\n=empty key\nempty=\n",
        // Keys with a slash outside any section make groups; paths inside sections stay keys.
        "root/key=1\n[client]\ndeep/er/file=2\n",
        // A BOM: values are UTF-8, keys stay bytes.
        "\xef\xbb\xbf[s]\nname=gr\xc3\xbc\xc3\x9f\n",
        // Without a BOM, bytes are Latin-1.
        "[s]\nname=gr\xc3\xbc\xc3\x9f\nk\xc3\xa9y=1\n",
        // Keys that differ only where UTF-16 and UTF-8 order disagree.
        "[s]\n%UE000=bmp\n%UD83D%UDE00=pair\na=ascii\n",
    };
    for (const QByteArray& text : cases)
        expectSameAsSettings(text);
}

TEST_F(ProductIniReaderTest, ReadsWhatQtsWriterWritesForAwkwardNamesAndValues)
{
    const QString path = m_Dir.filePath("written.ini");
    {
        QSettings ini(path, QSettings::IniFormat);
        const QStringList names{"plain.txt",     "with space.txt", "hash#mark.txt", "what?.txt",     "100%.txt",
                                "semi;colon",    "eq=uals",        "com,ma",        "quote\"d",      "brack[et]",
                                "amp&plus+",     "ümlaut/äöü.txt", "日本語.txt",    "emoji😀.txt",  " lead and trail ",
                                "[client]",      "deep/a/b/c/d",   "back\\slash",   "tab\there",     "@at"};
        int i = 0;
        for (const QString& name : names) {
            ini.setValue("client/" + name, QString("H%1::%2::H::3::%3").arg(i).arg(i * 10).arg(name));
            ini.setValue("postinstall/" + name, QStringList{"linux32::win32", "a::__QC3_DIR__/x", "optional"});
            ++i;
        }
        ini.setValue("version", "12");
        ini.setValue("executables", QStringList{"bin/a b", "bin/ü", "bin/c,d"});
        ini.setValue("links", QStringList{"one"});
        ini.setValue("folders", QStringList{});
    }
    EXPECT_EQ(viewOfReader(path).toStdString(), viewOfSettings(path).toStdString());
}

// Random inis over the characters that mean something to the format.
TEST_F(ProductIniReaderTest, ReadsWhatQtsReaderReadsFromRandomFiles)
{
    const QList<QByteArray> pieces{"[",   "]",  "=",  "\n", "\r\n", ";",  "\"", "\\", ",",  " ",  "\t", "%",
                                   "%41", "%U", "@",  "@@", "a",    "b",  "/",  "x",  "\\x4", "\\0", "[s]\n",
                                   "[t]\n", "k=", "version=", "general", "\xc3\xa9"};
    QRandomGenerator random(20261214);
    for (int round = 0; round < 3000; ++round) {
        QByteArray text;
        const int length = random.bounded(1, 40);
        for (int i = 0; i < length; ++i)
            text += pieces.at(random.bounded(pieces.size()));
        const QString path = write(text);
        const QString expected = viewOfSettings(path);
        const QString actual = viewOfReader(path);
        // Refused: Qt's reader would list every key of the file again under an empty group.
        if (actual.startsWith("cannot open: a key or section that begins with a slash") &&
            QSettings(path, QSettings::IniFormat).childGroups().contains(QString()))
            continue;
        if (actual != expected) {
            ADD_FAILURE() << "ini:\n" << text.toStdString() << "\nreader:\n" << actual.toStdString()
                          << "\nQSettings:\n" << expected.toStdString();
            return;
        }
    }
}

TEST_F(ProductIniReaderTest, LinesAcrossChunksAndAFileOfManyKeys)
{
    QByteArray text = "version=3\n[client]\n";
    for (int i = 0; i < 60000; ++i)
        text += "data/d" + QByteArray::number(i % 97) + "/file" + QByteArray::number(i) + ".txt=" +
                QByteArray(i % 50, 'h') + "::" + QByteArray::number(i) + "\n";
    text += "[delete]\nold/" + QByteArray(3000, 'p') + "=2\n";
    expectSameAsSettings(text);
}

TEST_F(ProductIniReaderTest, ALineBeyondTheBoundAndAKeyQtsReaderMisreadsAreRefused)
{
    // Qt's reader lists every key of the file again under the empty group such a key makes.
    for (const QByteArray& text : {QByteArray("\\lead=2\n[s]\nk=1\n"), QByteArray("[/s]\nk=1\n")}) {
        ProductIniReader reader;
        EXPECT_FALSE(reader.open(write(text))) << text.toStdString();
        EXPECT_TRUE(reader.errorString().contains("begins with a slash")) << reader.errorString().toStdString();
    }

    const int saved = ProductIniReader::s_MaxLineLength;
    ProductIniReader::s_MaxLineLength = 1000;
    ProductIniReader reader;
    EXPECT_FALSE(reader.open(write("[s]\nk=\"" + QByteArray(5000, 'x') + "\n")));
    EXPECT_TRUE(reader.errorString().contains("line longer")) << reader.errorString().toStdString();
    EXPECT_TRUE(reader.open(write("[s]\nk=" + QByteArray(900, 'x') + "\n")));
    EXPECT_FALSE(reader.open(m_Dir.filePath("missing.ini")));
    ProductIniReader::s_MaxLineLength = saved;
}

} // namespace

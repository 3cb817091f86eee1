#ifndef PRODUCTINIREADER_H
#define PRODUCTINIREADER_H

// Reads a product ini as Qt's INI settings format does, but with a cursor: one pass indexes where
// each key's value lies, and values are read from the file when asked for.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

// The groups, keys and values QSettings(path, QSettings::IniFormat) would give, for a file of any
// size: only the keys (UTF-8, in one block) and each value's place in the file stay in memory, so an
// ini of a hundred thousand files costs a few megabytes instead of several times its size.
class ProductIniReader {
public:
    struct Entry {
        Entry() : keyLength(0), untidy(0) {}
        quint64 valueOffset = 0;
        quint32 valueLength = 0;
        quint32 keyOffset = 0;
        quint32 keyLength : 31;
        // The key has empty path parts (a leading, trailing or double slash).
        quint32 untidy : 1;
        // Index of the group; s_NoGroup for keys outside any group.
        quint32 group = 0;
    };

    static const quint32 s_NoGroup = 0xffffffffu;
    // What an updater accepts as a product ini: at most s_MaxFileSize bytes (a million files with a
    // patch line each), and at most s_MaxExpansion times the size of its packed download, since
    // product inis (names and SHA-512 digests in hexadecimal) pack at about 2:1.
    static constexpr quint64 s_MaxFileSize = quint64(1) << 30;
    static constexpr quint64 s_MaxExpansion = 16;
    // A logical line (a quoted value may span lines) longer than this is no line of a product ini.
    static int s_MaxLineLength;

    // False when the file cannot be read, a line is too long, or the index would exceed its bounds.
    // With onlyRootKey, only that key outside any group is indexed: a check of one value costs no
    // memory for the file's other keys.
    bool open(const QString& path, const QString& onlyRootKey = QString());
    QString errorString() const { return m_Error; }

    // Sorted, as QSettings::childGroups() lists them.
    const QStringList& groups() const { return m_Groups; }
    // The keys of a group are sorted as QSettings::allKeys() lists them within beginGroup(group).
    int keyCount(int group) const;
    // The index-th key of a group, 0 <= index < keyCount(group).
    Entry entry(int group, int index) const { return m_Entries[m_GroupStarts[size_t(group)] + size_t(index)]; }
    QString key(const Entry& entry) const;
    bool keyEndsWith(const Entry& entry, const char* suffix) const;

    // QSettings::value(key).toString() and .toStringList(); an entry of a key outside any group
    // comes from rootEntry().
    QString valueString(const Entry& entry);
    QStringList valueList(const Entry& entry);
    bool rootEntry(const QString& key, Entry* entry) const;

private:
    class Parser;
    friend class Parser;

    bool readValue(const Entry& entry, QString* text, QStringList* list);
    // The entry of exactly this group and key, as the file spells it.
    bool find(const QString& fullKey, Entry* entry) const;
    void addEntry(const QString& fullKey, quint64 valueOffset, quint32 valueLength);
    bool finishIndex();

    QFile m_File;
    QString m_Error;
    QStringList m_Groups;
    QByteArray m_Keys;
    // Sorted by group, then key; a key given twice keeps its last value, as QSettings does.
    std::vector<Entry> m_Entries;
    std::vector<quint32> m_GroupStarts;
    // While indexing: group names in order of appearance.
    QStringList m_SeenGroups;
    QHash<QString, int> m_GroupIndex;
    QString m_OnlyRootKey;
    // A file that starts with a UTF-8 byte order mark has UTF-8 values; others are Latin-1.
    bool m_Utf8 = false;
};

#endif

// Reads a product ini as Qt's INI settings format does, but with a cursor: one pass indexes where
// each key's value lies, and values are read from the file when asked for.
#include "productinireader.h"

#include <algorithm>
#include <limits>

// nextLine() fails the whole read on a logical line longer than this many bytes (1 MiB),
// continuation lines included.
int ProductIniReader::s_MaxLineLength = 1 << 20;

namespace {

// Bytes read per refill; unconsumed buffer may grow to s_MaxLineLength plus one chunk before a
// line counts as too long.
const int kChunk = 1 << 20;
// Keys of every line of an ini a million files long fit many times over.
const quint64 kMaxKeyBytes = quint64(1) << 30;
// run() stops with an error once the index holds more than 16 Mi entries (16 << 20).
const size_t kMaxEntries = 16u << 20;

// White space of the C locale; used for the white space that begins a line and for the white space
// around a key escape's number.
bool isSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

// The only bytes scan() must look at; it skips every other byte in a tight loop.
bool isSpecial(char ch)
{
    return ch == '\n' || ch == '\r' || ch == '"' || ch == ';' || ch == '=' || ch == '\\';
}

// -1 marks a byte that is no hex digit; callers use it to stop or to fail.
int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// A number of a key's escape as QByteArray::toInt(&ok, 16) reads it: white space around it, a sign and
// "0x" allowed.
bool keyNumber(const char* text, int length, int* value)
{
    int from = 0;
    int to = length;
    while (from < to && isSpace(text[from]))
        ++from;
    while (to > from && isSpace(text[to - 1]))
        --to;
    bool negative = false;
    if (from < to && (text[from] == '+' || text[from] == '-'))
        negative = text[from++] == '-';
    // "0x" is skipped only when digits follow it, so "0x" alone is read as digits and fails on the
    // 'x'.
    if (to - from > 2 && text[from] == '0' && (text[from + 1] == 'x' || text[from + 1] == 'X'))
        from += 2;
    // A sign or "0x" with nothing after it is no number.
    if (from == to)
        return false;
    int result = 0;
    for (int i = from; i < to; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return false;
        // At most four hex digits reach this loop, so the result stays within 0..0xFFFF before the
        // sign.
        result = result * 16 + digit;
    }
    *value = negative ? -result : result;
    return true;
}

// Keys are bytes taken as Latin-1, "\" a group separator, "%XX" and "%UXXXX" characters.
QString unescapedKey(const char* data, int from, int to)
{
    QString result;
    result.reserve(to - from);
    int i = from;
    while (i < to) {
        const char ch = data[i];
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        // A '%' that is the last byte stays a literal '%'.
        if (ch != '%' || i == to - 1) {
            result += QLatin1Char(ch);
            ++i;
            continue;
        }
        int digits = 2;
        int first = i + 1;
        // "%U" takes four hex digits and "%" two: "%41" gives 'A', "%U00e9" gives 'é'.
        if (data[first] == 'U') {
            ++first;
            digits = 4;
        }
        int value = 0;
        // Too few bytes left, or digits that do not parse: the '%' is kept and the scan goes on at
        // the next byte, so "%zz" stays "%zz".
        if (first + digits > to || !keyNumber(data + first, digits, &value)) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(ushort(value));
        i = first + digits;
    }
    return result;
}

// Only spaces and tabs beyond position limit go, so text that came from an escape or a closing
// quote keeps its spaces.
void chopTrailingSpaces(QString& text, int limit)
{
    int n = text.size();
    while (n > limit && (text.at(n - 1) == QLatin1Char(' ') || text.at(n - 1) == QLatin1Char('\t')))
        --n;
    text.truncate(n);
}

// A value's text: quotes, C escapes and commas that make a list; false when it is one string.
bool unescapedValue(const QByteArray& raw, bool utf8, QString* text, QStringList* list)
{
    static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                      {'v', '\v'}, {'"', '"'},  {'?', '?'},   {'\'', '\''}, {'\\', '\\'}};
    const char* str = raw.constData();
    const int to = raw.size();
    bool isList = false;
    // Cleared when the value ends in a lone backslash; trailing spaces are then kept.
    bool chop = true;
    bool inQuotes = false;
    bool quoted = false;
    int i = 0;
    auto skipSpaces = [&] {
        while (i < to && (str[i] == ' ' || str[i] == '\t'))
            ++i;
    };
    skipSpaces();
    // chopLimit marks where trailing-space removal must stop: the end of the last escape or quoted
    // part.
    int chopLimit = text->size();
    while (i < to) {
        const char ch = str[i];
        if (ch == '\\') {
            ++i;
            // A backslash as the last byte adds nothing and ends the value.
            if (i >= to) {
                chop = false;
                break;
            }
            const char code = str[i++];
            bool done = false;
            for (const auto& escape : escapes) {
                if (code == escape[0]) {
                    *text += QLatin1Char(escape[1]);
                    done = true;
                    break;
                }
            }
            if (done) {
                chopLimit = text->size();
                continue;
            }
            // An octal escape counts its first digit: "\101" runs 1, 8, 65 and gives 'A'; a hex
            // escape reads every hex digit that follows it.
            if (code == 'x' || (code >= '0' && code <= '7')) {
                const int base = code == 'x' ? 16 : 8;
                uint value = code == 'x' ? 0 : uint(code - '0');
                // "\x" with no hex digit after it adds nothing.
                if (code == 'x' && (i >= to || hexValue(str[i]) < 0)) {
                    chopLimit = text->size();
                    continue;
                }
                while (i < to) {
                    const int digit = base == 16 ? hexValue(str[i]) : (str[i] >= '0' && str[i] <= '7' ? str[i] - '0' : -1);
                    if (digit < 0)
                        break;
                    value = value * base + uint(digit);
                    ++i;
                }
                *text += QChar(ushort(value));
            } else if (code == '\n' || code == '\r') {
                // An escaped line break adds nothing, and the other half of a CR LF or LF CR pair
                // goes with it, so the value runs on into the next line.
                if (i < to && (str[i] == '\n' || str[i] == '\r') && str[i] != code)
                    ++i;
            }
            chopLimit = text->size();
            continue;
        }
        // Quotes are dropped and only toggle comma handling; after a closing quote the spaces are
        // skipped, so '" a " ' gives " a ".
        if (ch == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipSpaces();
                chopLimit = text->size();
            }
            continue;
        }
        // A comma outside quotes ends a list item: "a, b" gives ["a", "b"]; the first comma clears
        // whatever the caller's list held.
        if (ch == ',' && !inQuotes) {
            // Unquoted items lose trailing spaces; quoted ones keep them.
            if (!quoted)
                chopTrailingSpaces(*text, chopLimit);
            if (!isList) {
                isList = true;
                list->clear();
            }
            list->append(*text);
            text->clear();
            quoted = false;
            ++i;
            skipSpaces();
            chopLimit = 0;
            continue;
        }
        // A plain run lasts up to the next backslash, quote or comma; it is decoded as UTF-8 after
        // a BOM, else as Latin-1.
        int j = i + 1;
        while (j < to && str[j] != '\\' && str[j] != '"' && str[j] != ',')
            ++j;
        *text += utf8 ? QString::fromUtf8(str + i, j - i) : QString::fromLatin1(str + i, j - i);
        i = j;
    }
    if (!quoted && chop)
        chopTrailingSpaces(*text, chopLimit);
    // The text after the last comma is an item too, so "a," gives ["a", ""].
    if (isList)
        list->append(*text);
    return isList;
}

enum class Kind { String, Bytes, Other, Invalid };

// What QSettings makes of a stored text: "@@" escapes an "@", "@String(…)" is a text, "@ByteArray(…)"
// bytes (a text, but no list), other "@…(…)" forms are values that are no text.
Kind variantOf(const QString& stored, QString* text)
{
    if (stored.startsWith(QLatin1Char('@'))) {
        if (stored.endsWith(QLatin1Char(')'))) {
            if (stored.startsWith(QLatin1String("@ByteArray("))) {
                // Strips "@ByteArray(" (11 characters) and ")"; decoding from constData() ends at
                // the first NUL byte.
                const QByteArray bytes = stored.mid(11, stored.size() - 12).toLatin1();
                *text = QString::fromUtf8(bytes.constData());
                return Kind::Bytes;
            }
            if (stored.startsWith(QLatin1String("@String("))) {
                *text = stored.mid(8, stored.size() - 9);
                return Kind::String;
            }
            for (const char* prefix : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
                if (stored.startsWith(QLatin1String(prefix)))
                    return Kind::Other;
            }
            if (stored == QLatin1String("@Invalid()"))
                return Kind::Invalid;
        }
        // "@@x" gives "@x"; any other text that begins with '@' falls through and is kept whole,
        // '@' included.
        if (stored.startsWith(QLatin1String("@@"))) {
            *text = stored.mid(1);
            return Kind::String;
        }
    }
    *text = stored;
    return Kind::String;
}

// Order of QString's operator< (UTF-16 code units) on UTF-8 keys.
bool utf16Less(const char* a, int aLength, const char* b, int bLength)
{
    const int common = std::min(aLength, bLength);
    int i = 0;
    while (i < common && a[i] == b[i])
        ++i;
    // Equal up to the shorter length: the shorter key sorts first.
    if (i == common)
        return aLength < bLength;
    // Bytes order as code points do; UTF-16 differs only where a character beyond U+FFFF (a surrogate
    // pair, 0xd800 up) meets one of U+E000 to U+FFFF, which it then precedes.
    const uchar first = uchar(a[i]);
    const uchar second = uchar(b[i]);
    // A lead byte of 0xF0 or more begins a four-byte sequence, a character from U+10000 up;
    // continuation bytes stay below 0xC0, so only lead bytes can trigger the exception below.
    const bool pairA = first >= 0xf0;
    const bool pairB = second >= 0xf0;
    // Example: U+10000 (F0 ...) against U+E000 (EE ...): by bytes F0 is larger, but in UTF-16 the
    // pair's 0xD800 comes first, so pairA wins.
    if (pairA != pairB && (pairA ? second : first) >= 0xee)
        return pairA;
    return first < second;
}

bool isNormalizedKey(const QString& key)
{
    return !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/')) &&
           !key.contains(QLatin1String("//"));
}

// The key QSettings looks a value up by: no empty path parts.
QString normalizedKey(const QString& key)
{
    // "a//b/" becomes "a/b".
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

} // namespace

// Holds a window of the file in m_Buffer; buffer offsets plus m_Base give the file offsets that
// keyLine() records.
class ProductIniReader::Parser {
public:
    Parser(ProductIniReader& reader) : m_Reader(reader) {}

    bool run();

private:
    enum Result { Line, End, Failure };
    Result nextLine(int& lineStart, int& lineLength, int& equalsPos);
    bool scan(int& lineStart, int& i, int& equalsPos) const;
    bool refill();
    void sectionLine(int lineStart, int lineLength);
    void keyLine(int lineStart, int lineLength, int equalsPos);

    ProductIniReader& m_Reader;
    QByteArray m_Buffer;
    // File offset of m_Buffer's first byte.
    qint64 m_Base = 0;
    // Start of the unconsumed part of m_Buffer; a scan always begins here.
    int m_Pos = 0;
    bool m_Eof = false;
    // Current section with a trailing '/', empty before the first section and inside [general].
    QString m_Section;
};

bool ProductIniReader::Parser::refill()
{
    // Consumed bytes go first, so the buffer holds only the pending line and new data; m_Base
    // moves by the same amount, so offsets still map to file positions.
    if (m_Pos > 0) {
        m_Buffer.remove(0, m_Pos);
        m_Base += m_Pos;
        m_Pos = 0;
    }
    const QByteArray chunk = m_Reader.m_File.read(kChunk);
    // An empty read is either end of file or a read error; only the error fails the parse.
    if (chunk.isEmpty()) {
        m_Eof = true;
        if (m_Reader.m_File.error() != QFileDevice::NoError) {
            m_Reader.m_Error = m_Reader.m_File.errorString();
            return false;
        }
        return true;
    }
    m_Buffer += chunk;
    return true;
}

// One logical line as QSettings finds it: leading white space and ";" comment lines skipped, a
// backslash escapes the next character (a line break too), quotes span lines. True when the scan
// stopped at the buffer's end, where more of the file may change the line.
bool ProductIniReader::Parser::scan(int& lineStart, int& i, int& equalsPos) const
{
    const char* data = m_Buffer.constData();
    const int length = m_Buffer.size();
    bool inQuotes = false;
    equalsPos = -1;
    lineStart = m_Pos;
    // White space before a line, empty lines included, is not part of it.
    while (lineStart < length && isSpace(data[lineStart]))
        ++lineStart;
    i = lineStart;
    while (i < length) {
        char ch = data[i];
        while (!isSpecial(ch)) {
            // The buffer ended inside the line; the caller refills and scans the line again from
            // m_Pos.
            if (++i == length)
                return true;
            ch = data[i];
        }
        ++i;
        if (ch == '=') {
            // Only the first '=' outside quotes splits key from value.
            if (!inQuotes && equalsPos == -1)
                equalsPos = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            // A line break at the very start moves the line start past it.
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                // A line break outside quotes ends the line; i stays on the break, which the next
                // scan skips as white space.
                --i;
                return false;
            }
        } else if (ch == '\\') {
            // The escaped byte is passed over whatever it is, so an escaped '=', quote or line
            // break neither splits nor ends the line; CR LF and LF CR count as one break.
            if (i < length) {
                const char escaped = data[i++];
                if (i < length) {
                    const char next = data[i];
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (i == lineStart + 1) {
            while (i < length && data[i] != '\n' && data[i] != '\r')
                ++i;
            while (i < length && isSpace(data[i]))
                ++i;
            lineStart = i;
        } else if (!inQuotes) {
            --i;
            return false;
        }
    }
    // Ending exactly at the buffer's end (after a backslash, or inside quotes) means more data may
    // change the line.
    return i == length;
}

ProductIniReader::Parser::Result ProductIniReader::Parser::nextLine(int& lineStart, int& lineLength, int& equalsPos)
{
    int end = 0;
    // Each refill scans the line again from its start; at end of file the last scan's result
    // stands.
    while (scan(lineStart, end, equalsPos) && !m_Eof) {
        // Bounds the buffer: no line may keep more than s_MaxLineLength plus one chunk unconsumed.
        if (m_Buffer.size() - m_Pos > s_MaxLineLength + kChunk) {
            m_Reader.m_Error = QStringLiteral("a line longer than %1 bytes").arg(s_MaxLineLength);
            return Failure;
        }
        if (!refill())
            return Failure;
    }
    // The next scan starts at the line break that ended this line.
    m_Pos = end;
    lineLength = end - lineStart;
    if (lineLength > s_MaxLineLength) {
        m_Reader.m_Error = QStringLiteral("a line longer than %1 bytes").arg(s_MaxLineLength);
        return Failure;
    }
    // A line that holds anything is at least one byte long, so zero length only happens when the
    // data is used up.
    return lineLength > 0 ? Line : End;
}

void ProductIniReader::Parser::sectionLine(int lineStart, int lineLength)
{
    // The name runs to the first ']' within the line, or to the line's end when there is none.
    const int close = m_Buffer.indexOf(']', lineStart);
    const int end = close == -1 || close >= lineStart + lineLength ? lineStart + lineLength : close;
    const QByteArray name = m_Buffer.mid(lineStart + 1, end - lineStart - 1).trimmed();
    // [general], in any case, is the root; [%general] names a group called "general".
    if (qstricmp(name.constData(), "general") == 0) {
        m_Section.clear();
        return;
    }
    if (qstricmp(name.constData(), "%general") == 0)
        m_Section = QLatin1String(name.constData() + 1);
    else
        m_Section = unescapedKey(name.constData(), 0, name.size());
    m_Section += QLatin1Char('/');
}

void ProductIniReader::Parser::keyLine(int lineStart, int lineLength, int equalsPos)
{
    const char* data = m_Buffer.constData();
    int keyEnd = equalsPos;
    // Spaces and tabs before '=' are dropped; white space at the line's start was already skipped
    // by scan().
    while (keyEnd > lineStart && (data[keyEnd - 1] == ' ' || data[keyEnd - 1] == '\t'))
        --keyEnd;
    const int valueStart = equalsPos + 1;
    // Only where the raw value lies is kept: from just after '=' to the line's end. For "[a]" and
    // "name = x", key "a/name" records the bytes " x".
    m_Reader.addEntry(m_Section + unescapedKey(data, lineStart, keyEnd), quint64(m_Base + valueStart),
                      quint32(lineStart + lineLength - valueStart));
}

bool ProductIniReader::Parser::run()
{
    if (!refill())
        return false;
    // A UTF-8 BOM makes values decode as UTF-8 and is skipped; without it values are read as
    // Latin-1.
    if (m_Buffer.startsWith("\xef\xbb\xbf")) {
        m_Reader.m_Utf8 = true;
        m_Pos = 3;
    }
    int lineStart = 0;
    int lineLength = 0;
    int equalsPos = -1;
    for (;;) {
        const Result result = nextLine(lineStart, lineLength, equalsPos);
        if (result == Failure)
            return false;
        if (result == End)
            return true;
        // A line without '=' that is no section is ignored.
        if (m_Buffer.at(lineStart) == '[')
            sectionLine(lineStart, lineLength);
        else if (equalsPos != -1)
            keyLine(lineStart, lineLength, equalsPos);
        // addEntry() reports a bad key through m_Error.
        if (!m_Reader.m_Error.isEmpty())
            return false;
        if (m_Reader.m_Entries.size() > kMaxEntries || quint64(m_Reader.m_Keys.size()) > kMaxKeyBytes) {
            m_Reader.m_Error = QStringLiteral("more keys than a product ini holds");
            return false;
        }
    }
}

bool ProductIniReader::open(const QString& path, const QString& onlyRootKey)
{
    // Every index is reset, so the same reader can open another file.
    m_OnlyRootKey = onlyRootKey;
    m_Utf8 = false;
    m_Error.clear();
    m_Groups.clear();
    m_SeenGroups.clear();
    m_GroupIndex.clear();
    m_Keys.clear();
    m_Entries.clear();
    m_GroupStarts.clear();
    m_File.close();
    m_File.setFileName(path);
    if (!m_File.open(QIODevice::ReadOnly)) {
        m_Error = m_File.errorString();
        return false;
    }
    // The file stays open after indexing: readValue() seeks into it for each value.
    if (!Parser(*this).run())
        return false;
    return finishIndex();
}

void ProductIniReader::addEntry(const QString& fullKey, quint64 valueOffset, quint32 valueLength)
{
    // With onlyRootKey set, only that exact key is indexed, and no groups are made.
    if (!m_OnlyRootKey.isEmpty() && fullKey != m_OnlyRootKey)
        return;
    Entry entry;
    entry.valueOffset = valueOffset;
    entry.valueLength = valueLength;
    const int slash = fullKey.indexOf(QLatin1Char('/'));
    QString key = fullKey;
    entry.group = s_NoGroup;
    // Qt's reader takes the empty group such a key makes for all keys of the file at once.
    if (slash == 0) {
        m_Error = QStringLiteral("a key or section that begins with a slash: '%1'").arg(fullKey.left(200));
        return;
    }
    if (slash > 0) {
        const QString group = fullKey.left(slash);
        // Groups are numbered in the order first seen; finishIndex() renumbers them in sorted
        // order.
        int index = m_GroupIndex.value(group, -1);
        if (index < 0) {
            index = m_SeenGroups.size();
            m_SeenGroups.append(group);
            m_GroupIndex.insert(group, index);
        }
        entry.group = quint32(index);
        key = fullKey.mid(slash + 1);
    }
    // QSettings looks a value up by the group and the tidied key: such a key reads another's value.
    entry.untidy = key.isEmpty() || !isNormalizedKey(key) ? 1 : 0;
    const QByteArray utf8 = key.toUtf8();
    // Keys, without their group, are stored back to back as UTF-8 in m_Keys; an entry holds offset
    // and length.
    entry.keyOffset = quint32(m_Keys.size());
    entry.keyLength = quint32(utf8.size());
    m_Keys += utf8;
    m_Entries.push_back(entry);
}

// Groups in QString order, keys in QString order within each, the last of equal keys kept.
bool ProductIniReader::finishIndex()
{
    QStringList sorted = m_SeenGroups;
    std::sort(sorted.begin(), sorted.end());
    // rank maps a group's first-seen number to its position in sorted order.
    std::vector<quint32> rank(size_t(m_SeenGroups.size()));
    for (int i = 0; i < m_SeenGroups.size(); ++i)
        rank[size_t(i)] = quint32(sorted.indexOf(m_SeenGroups.at(i)));
    for (Entry& entry : m_Entries) {
        if (entry.group != s_NoGroup)
            entry.group = rank[entry.group];
    }
    m_Groups = sorted;
    m_SeenGroups.clear();
    m_GroupIndex.clear();
    const char* keys = m_Keys.constData();
    // A stable sort keeps file order among equal keys, so the dedup below keeps the one that comes
    // last in the file.
    std::stable_sort(m_Entries.begin(), m_Entries.end(), [keys](const Entry& a, const Entry& b) {
        if (a.group != b.group)
            return a.group < b.group;
        return utf16Less(keys + a.keyOffset, int(a.keyLength), keys + b.keyOffset, int(b.keyLength));
    });
    std::vector<Entry> unique;
    unique.reserve(m_Entries.size());
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        const Entry& entry = m_Entries[i];
        // An entry goes when the next has the same group and key: for "x=1" then "x=2" only the
        // offset of "x=2" stays.
        const bool sameAsNext = i + 1 < m_Entries.size() && m_Entries[i + 1].group == entry.group &&
                                m_Entries[i + 1].keyLength == entry.keyLength &&
                                memcmp(keys + m_Entries[i + 1].keyOffset, keys + entry.keyOffset, entry.keyLength) == 0;
        if (!sameAsNext)
            unique.push_back(entry);
    }
    m_Entries.swap(unique);
    m_Entries.shrink_to_fit();
    // Keys outside any group sort last; the last group ends where they begin.
    quint32 grouped = quint32(m_Entries.size());
    while (grouped > 0 && m_Entries[grouped - 1].group == s_NoGroup)
        --grouped;
    // One slot more than there are groups; every slot starts at the end of the grouped entries.
    m_GroupStarts.assign(size_t(m_Groups.size()) + 1, grouped);
    // Walking backwards leaves each group's slot at its first entry.
    for (size_t i = m_Entries.size(); i-- > 0;) {
        if (m_Entries[i].group != s_NoGroup)
            m_GroupStarts[m_Entries[i].group] = quint32(i);
    }
    // A group without entries takes the next group's start, so its range is empty: starts {0, 5,
    // 3} become {0, 3, 3}.
    for (size_t g = m_Groups.size(); g-- > 0;)
        m_GroupStarts[g] = std::min(m_GroupStarts[g], m_GroupStarts[g + 1]);
    return true;
}

int ProductIniReader::keyCount(int group) const
{
    // An unknown group has no keys.
    if (group < 0 || group >= m_Groups.size())
        return 0;
    return int(m_GroupStarts[size_t(group) + 1] - m_GroupStarts[size_t(group)]);
}

QString ProductIniReader::key(const Entry& entry) const
{
    return QString::fromUtf8(m_Keys.constData() + entry.keyOffset, int(entry.keyLength));
}

bool ProductIniReader::keyEndsWith(const Entry& entry, const char* suffix) const
{
    // Compares UTF-8 bytes of the stored key with the suffix.
    const quint32 length = quint32(qstrlen(suffix));
    return entry.keyLength >= length &&
           memcmp(m_Keys.constData() + entry.keyOffset + entry.keyLength - length, suffix, length) == 0;
}

bool ProductIniReader::rootEntry(const QString& key, Entry* entry) const
{
    const QByteArray utf8 = key.toUtf8();
    // Keys outside any group sort last.
    for (auto it = m_Entries.rbegin(); it != m_Entries.rend() && it->group == s_NoGroup; ++it) {
        if (it->keyLength == quint32(utf8.size()) &&
            memcmp(m_Keys.constData() + it->keyOffset, utf8.constData(), size_t(utf8.size())) == 0) {
            *entry = *it;
            return true;
        }
    }
    return false;
}

bool ProductIniReader::find(const QString& fullKey, Entry* entry) const
{
    const int slash = fullKey.indexOf(QLatin1Char('/'));
    // A key without '/' is a root key, which only rootEntry() finds.
    if (slash < 0)
        return false;
    // m_Groups is sorted, so a binary search finds the group.
    const int group = int(std::lower_bound(m_Groups.begin(), m_Groups.end(), fullKey.left(slash)) - m_Groups.begin());
    if (group >= m_Groups.size() || m_Groups.at(group) != fullKey.left(slash))
        return false;
    const QByteArray key = fullKey.mid(slash + 1).toUtf8();
    const char* keys = m_Keys.constData();
    const auto begin = m_Entries.begin() + m_GroupStarts[size_t(group)];
    const auto end = m_Entries.begin() + m_GroupStarts[size_t(group) + 1];
    // The same order as the sort in finishIndex(); an exact byte compare then confirms the match.
    const auto found = std::lower_bound(begin, end, key, [keys](const Entry& e, const QByteArray& k) {
        return utf16Less(keys + e.keyOffset, int(e.keyLength), k.constData(), k.size());
    });
    if (found == end || found->keyLength != quint32(key.size()) ||
        memcmp(keys + found->keyOffset, key.constData(), size_t(key.size())) != 0)
        return false;
    *entry = *found;
    return true;
}

bool ProductIniReader::readValue(const Entry& entry, QString* text, QStringList* list)
{
    // An untidy key reads the value of the key its tidied name gives in the same group: key "b//c"
    // in group "a" reads "a/b/c". Untidy root keys give nothing.
    if (entry.untidy) {
        // An empty key finds nothing at all.
        Entry twin;
        if (entry.keyLength == 0 || entry.group == s_NoGroup ||
            !find(m_Groups.at(int(entry.group)) + QLatin1Char('/') + normalizedKey(key(entry)), &twin))
            return false;
        // Cleared so the recursion reads the twin's bytes and stops, even when the twin is untidy
        // itself (key "/" tidies to an empty key).
        twin.untidy = 0;
        return readValue(twin, text, list);
    }
    // A failed seek or a short read fails, as happens when the file changed since it was indexed.
    if (!m_File.seek(qint64(entry.valueOffset)))
        return false;
    const QByteArray raw = m_File.read(entry.valueLength);
    if (raw.size() != int(entry.valueLength))
        return false;
    // Exactly one of text and list is filled; the other is cleared.
    if (unescapedValue(raw, m_Utf8, text, list))
        text->clear();
    else
        list->clear();
    return true;
}

QString ProductIniReader::valueString(const Entry& entry)
{
    QString stored;
    QStringList list;
    // A list value has no single text.
    if (!readValue(entry, &stored, &list) || !list.isEmpty())
        return QString();
    QString text;
    const Kind kind = variantOf(stored, &text);
    // "@Variant(...)" and the other forms that are no text give an empty string.
    return kind == Kind::String || kind == Kind::Bytes ? text : QString();
}

QStringList ProductIniReader::valueList(const Entry& entry)
{
    QString stored;
    QStringList list;
    if (!readValue(entry, &stored, &list))
        return {};
    QStringList result;
    if (list.isEmpty()) {
        QString text;
        const Kind kind = variantOf(stored, &text);
        // A single "@ByteArray(...)" value makes no list.
        if (kind == Kind::String)
            result << text;
        return result;
    }
    // The kind of each item is ignored; items variantOf() gives no text for, such as "@Rect(...)",
    // become empty strings.
    for (const QString& item : qAsConst(list)) {
        QString text;
        variantOf(item, &text);
        result << text;
    }
    return result;
}

/*
 * Sums the sizes of an ELF file's debug sections by reading its header fields directly. ElfReader
 * checks the identification bytes, records word width and byte order, and reads unsigned fields
 * with bounds checks. elfDebugSectionBytes uses it to find the section header table and the
 * section-name table, then walks every header and adds the size of each section named .debug* or
 * .zdebug*. A failed read of the ELF header, the names header or the names table gives 0; a single
 * unreadable or implausible header is skipped.
 */
#include "debugsections.h"

#include <QByteArray>
#include <QFile>

#include <cstring>

namespace {

constexpr int kMaxSections = 65535;
// The section type whose contents take no bytes in the file, so its size must not be counted.
constexpr quint32 kSectionNoBits = 8;

// Reads little- or big-endian fields of an ELF file, each read checked against the file's size.
class ElfReader {
public:
    explicit ElfReader(QFile* file) : m_File(file) { }

    bool open()
    {
        const QByteArray ident = read(0, 16);
        if (ident.size() != 16
            || !ident.startsWith("\x7f"
                                 "ELF"))
            return false;
        // Byte 4 is the ELF class (2 for 64-bit) and byte 5 the data encoding (2 for big-endian).
        m_Wide = ident.at(4) == 2;
        m_BigEndian = ident.at(5) == 2;
        // Only class 1 or 2 is accepted; any other value makes the whole file count as unreadable.
        return ident.at(4) == 1 || ident.at(4) == 2;
    }

    bool wide() const { return m_Wide; }

    QByteArray read(qint64 offset, qint64 length)
    {
        // Comparing length with size minus offset, rather than adding them, keeps the check from
        // overflowing on huge header values.
        if (offset < 0 || length < 0 || offset > m_File->size() || length > m_File->size() - offset
            || !m_File->seek(offset))
            return QByteArray();
        return m_File->read(length);
    }

    // An unsigned field of `size` bytes (2, 4 or 8) at `offset`; false when it lies outside.
    bool number(qint64 offset, int size, quint64* value)
    {
        const QByteArray bytes = read(offset, size);
        if (bytes.size() != size)
            return false;
        *value = 0;
        for (int i = 0; i < size; ++i) {
            // Bytes are combined most significant first; little-endian 34 12 takes index 1 then 0,
            // giving 0x1234.
            const int index = m_BigEndian ? i : size - 1 - i;
            *value = (*value << 8) | static_cast<unsigned char>(bytes.at(index));
        }
        return true;
    }

private:
    QFile* m_File;
    bool m_Wide = false;
    bool m_BigEndian = false;
};

} // namespace

qint64 elfDebugSectionBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    ElfReader elf(&file);
    if (!elf.open())
        return 0;
    const bool wide = elf.wide();
    const int word = wide ? 8 : 4;
    quint64 sectionsAt = 0, entrySize = 0, count = 0, namesIndex = 0;
    // Reads the section-table position, entry size, entry count and names-section index from the
    // 64- or 32-bit header layout; an entry smaller than the header's own layout is rejected so
    // that field reads stay inside the entry.
    if (!elf.number(wide ? 0x28 : 0x20, word, &sectionsAt) || !elf.number(wide ? 0x3a : 0x2e, 2, &entrySize)
        || !elf.number(wide ? 0x3c : 0x30, 2, &count) || !elf.number(wide ? 0x3e : 0x32, 2, &namesIndex) || count == 0
        || count > kMaxSections || namesIndex >= count || entrySize < quint64(wide ? 64 : 40)
        || sectionsAt > quint64(file.size()))
        return 0;
    // A section header: name offset at 0, type at 4, file offset and size after the flags and address.
    const auto header = [&](quint64 index, quint32* name, quint32* type, quint64* offset, quint64* size) {
        // Entry address, for example table at 0x1000 with 64-byte entries: index 3 lies at 0x10c0.
        const qint64 at = static_cast<qint64>(sectionsAt + index * entrySize);
        quint64 nameValue = 0, typeValue = 0;
        const bool read = elf.number(at, 4, &nameValue) && elf.number(at + 4, 4, &typeValue)
                          && elf.number(at + (wide ? 0x18 : 0x10), word, offset)
                          && elf.number(at + (wide ? 0x20 : 0x14), word, size);
        *name = static_cast<quint32>(nameValue);
        *type = static_cast<quint32>(typeValue);
        return read;
    };
    quint32 name = 0, type = 0;
    quint64 namesOffset = 0, namesSize = 0;
    if (!header(namesIndex, &name, &type, &namesOffset, &namesSize))
        return 0;
    const QByteArray names = elf.read(static_cast<qint64>(namesOffset), static_cast<qint64>(namesSize));
    // A names table that is short of its stated size makes the result 0 rather than reading names
    // from the wrong place.
    if (names.size() != static_cast<int>(namesSize))
        return 0;
    qint64 total = 0;
    for (quint64 index = 0; index < count; ++index) {
        quint64 offset = 0, size = 0;
        // A name offset past the table, a no-bits section, or a size larger than the file skips
        // just that section.
        if (!header(index, &name, &type, &offset, &size) || name >= quint32(names.size()) || type == kSectionNoBits
            || size > quint64(file.size()))
            continue;
        const char* sectionName = names.constData() + name;
        // The length is bounded by the bytes left in the table, so an unterminated last name stops
        // at its end.
        const int length = static_cast<int>(qstrnlen(sectionName, static_cast<uint>(names.size() - int(name))));
        const QByteArray text(sectionName, length);
        if (text.startsWith(".debug") || text.startsWith(".zdebug"))
            total += static_cast<qint64>(size);
    }
    return total;
}

#ifndef UPDATETREE_H
#define UPDATETREE_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

// An update server tree for one target version, built the way a maker publishes one: product
// inis written with Qt's INI writer, packed as engine containers and signed with OpenSSL.
class UpdateTree {
public:
    UpdateTree(const QString& root, int version);

    // The base address path below the server root ("/updater-images/client/").
    static QString basePath();
    QString versionDir() const;

    // A file of the client's (clientStep) or the updater's own product ini, in section's folder.
    // Packed files become engine containers (key relative + "._lzma2_"), others stay plain.
    void addFile(bool clientStep, const QString& section, const QString& relative, const QByteArray& content,
                 bool packed = true);
    void addLine(bool clientStep, const QString& section, const QString& key, const QVariant& value);
    // Writes, packs and signs both product inis with the PEM private key; false on any failure.
    bool publish(const QString& privateKeyPem);
    // The inis name their version (the key "version" outside any section) unless told to be as
    // inis were before they did.
    void setNamesVersion(bool names) { m_NamesVersion = names; }

private:
    struct Line {
        bool clientStep;
        QString section;
        QString key;
        QVariant value;
    };
    bool publishIni(bool clientStep, const QString& privateKeyPem);

    QString m_Root;
    int m_Version;
    bool m_NamesVersion = true;
    QList<Line> m_Lines;
};

QString sha512Hex(const QByteArray& content);

#endif

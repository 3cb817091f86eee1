// Loads the private key that signs a tree, refusing the project's development keys unless asked for.
#include "signingkey.h"

#include "developmentkeys.h"
#include "rsakey.h"

QString developmentKeyName(const RsaKey& key)
{
    const QByteArray candidate = key.publicDer();
    if (candidate.isEmpty())
        return QString();
    for (const DevelopmentKey& development : kDevelopmentKeys) {
        RsaKey known;
        QString error;
        if (known.loadPublicDer(
                QByteArray(reinterpret_cast<const char*>(development.der), static_cast<int>(development.size)), &error)
            && known.publicDer() == candidate)
            return QString::fromLatin1(development.name);
    }
    return QString();
}

bool loadSigningKey(const QString& path, bool development, RsaKey* key, QString* error)
{
    if (!key->loadPrivatePem(path, error))
        return false;
    const QString name = developmentKeyName(*key);
    if (name.isEmpty() || development)
        return true;
    *error = QStringLiteral("%1 is the development key %2, whose private half anyone can read in the repository: "
                            "updaters that trust it install whatever anyone signs with it. Sign with your own key, "
                            "or give --development for a test tree")
                 .arg(path, name);
    return false;
}

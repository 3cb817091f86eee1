// Loads the private key that signs a tree, refusing the project's development keys unless asked for.
#ifndef QC3_RELEASE_SIGNINGKEY_H
#define QC3_RELEASE_SIGNINGKEY_H

#include <QString>

class RsaKey;

// The name (keys/dev-...der) of the development key whose public half `key` has, else an empty text.
// Compared by the public key itself, so a copy under another name or in another PEM form is found too.
QString developmentKeyName(const RsaKey& key);

// Loads `path` into `key`; a development key only with `development`.
bool loadSigningKey(const QString& path, bool development, RsaKey* key, QString* error);

#endif

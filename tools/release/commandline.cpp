/*
 * Parses the argument lists of the publish, verify and refresh commands of qc3-release into
 * PublishOptions, VerifyOptions and RefreshOptions, with kUsage as the help text. Each parser
 * walks its arguments with OptionReader, branches on the option name, checks values with the
 * shared helpers, and checks required options only after every argument is read. It stops at the
 * first problem, sets error to a one-line reason and leaves the output struct untouched, which is
 * written only after every check passes. A repeated single-valued option replaces the earlier
 * value, while --from, --updater-from, --channel and the install options add to their lists.
 */
#include "commandline.h"

#include "versionsanswer.h"

#include <QFileInfo>
#include <QSet>

#include <climits>

// The default and the upper limit of --expires are written out in this text, not taken from
// kDefaultAnswerDays and kMaxAnswerDays, so a change to those constants needs the text changed
// too.
const char kUsage[]
    = "Usage:\n"
      "  qc3-release publish --tree TREE --version N --version-text TEXT [--channel stable|beta|alpha]...\n"
      "                      --client DIR [--from M=DIR]... --updater DIR [--updater-from M=DIR]...\n"
      "                      [--preinstall FILE:OS-LIST[:ARGS][:optional]]... [--postinstall ...]...\n"
      "                      --key PEM [--development] [--binpatch PATH] [--jobs N] [--allow-downgrade]\n"
      "                      [--accept-whole-files] [--expires DAYS]\n"
      "  qc3-release verify --tree TREE --version N [--public-key DER] [--from M=DIR]...\n"
      "                     [--updater-from M=DIR]... [--binpatch PATH]\n"
      "  qc3-release refresh --tree TREE --key PEM [--development] [--expires DAYS] [--reissue]\n"
      "\n"
      "publish writes TREE/updater-images/client/N/ (packed files, patches from the earlier versions M,\n"
      "the two signed product inis) and names N on the given channels in TREE/qc3-client-2, signed\n"
      "(TREE/qc3-client-2.sig) with a new issue time and an expiry.\n"
      "An existing version folder is never changed: publishing N again succeeds only when the result\n"
      "is identical (then only the channels are updated).\n"
      "  --client DIR        the client's files of version N (section \"client\")\n"
      "  --from M=DIR        the client's files of the earlier version M: patches and delete lines\n"
      "  --updater DIR       the updater's own files of version N (section \"update\")\n"
      "  --updater-from M=DIR  the updater's files of the earlier version M: patches\n"
      "  --preinstall, --postinstall FILE:OS-LIST[:ARGS][:optional]\n"
      "                      run FILE before or after the client's files are replaced; OS-LIST and\n"
      "                      ARGS are joined by \"::\" (for example post.sh:linux32::linux64:--dir::__QC3_DIR__)\n"
      "  --key PEM           the RSA private key that signs, PKCS#1 or PKCS#8, unencrypted: the one whose\n"
      "                      public half the updaters are built with\n"
      "  --development       let a development key of keys/ sign (anyone can sign with it: test trees only)\n"
      "  --binpatch PATH     the binpatch command that makes and applies patches (default: $QC3_BINPATCH,\n"
      "                      else binpatch beside qc3-release)\n"
      "  --jobs N            pack and make patches N at a time (default: one per processor), as many\n"
      "                      as the available memory holds\n"
      "  --allow-downgrade   let --channel name a version lower than the one it names now; installations\n"
      "                      that record their version refuse it: to withdraw a release, publish the\n"
      "                      good files as a new, higher version\n"
      "  --accept-whole-files  publish even when a patch cannot be made (users of that earlier version then\n"
      "                      download the whole file; the summary names each); otherwise that is an error\n"
      "  --expires DAYS      the version answer expires DAYS after it is written (default 30, at most\n"
      "                      3650); updaters that require signed answers refuse it after that\n"
      "\n"
      "verify checks a published version the way the updater will: signatures, every listed file's\n"
      "SHA-512 and size, that containers unpack and patches apply to the earlier versions given with\n"
      "--from / --updater-from (otherwise patches are checked by their hash only).\n"
      "  --public-key DER    RSAPublicKey, DER or PEM (default keys/dev-public.der)\n"
      "\n"
      "refresh signs TREE/qc3-client-2 again with a new issue time and expiry, publishing nothing:\n"
      "run it before the answer expires. --key and --development as for publish. An answer issued more\n"
      "than a day ahead of this machine's clock (published with a wrong clock) is refused by updaters,\n"
      "and by publish and refresh.\n"
      "  --reissue           date such an answer now (updaters of earlier builds that accepted it keep\n"
      "                      refusing answers issued before it)\n"
      "\n"
      "Exit status: 0 success, 1 failure or problems found, 2 usage error.\n";

namespace {

constexpr int kMaxJobs = 256;
// Channel names must match exactly, including case, unlike OS names, which are lower-cased before
// the check.
const QSet<QString> kChannels = {QStringLiteral("stable"), QStringLiteral("beta"), QStringLiteral("alpha")};
const QSet<QString> kOsNames = {QStringLiteral("win32"), QStringLiteral("win64"), QStringLiteral("linux32"),
                                QStringLiteral("linux64"), QStringLiteral("mac")};

// Accepts only whole numbers from 1 to INT_MAX: "7" gives 7, while "0", "-3", "+7", "2147483648"
// and non-numbers fail and leave number unchanged; a leading plus is refused by its own check.
bool parsePositiveNumber(const QString& text, int* number)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 1 || value > INT_MAX || text.startsWith(QLatin1Char('+')))
        return false;
    *number = static_cast<int>(value);
    return true;
}

// Every code unit below 0x20, tab and newline included, and DEL (0x7f) count as control
// characters.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// Splits at the first '=', so the directory may itself contain '='; "977=/old" gives number 977
// and dir "/old", while "=x", "977=" and text without '=' fail. A number already in this list is
// refused, but the client and updater lists are checked separately, so the same M may appear in
// both.
bool parseEarlierVersion(const QString& option, const QString& text, QList<EarlierVersion>* list, QString* error)
{
    const int equals = text.indexOf(QLatin1Char('='));
    EarlierVersion earlier;
    if (equals <= 0 || !parsePositiveNumber(text.left(equals), &earlier.number) || equals + 1 == text.size()) {
        *error = option + QStringLiteral(" wants M=DIR with a version number M from 1: ") + text;
        return false;
    }
    earlier.dir = text.mid(equals + 1);
    for (const EarlierVersion& known : *list) {
        if (known.number == earlier.number) {
            *error = option + QStringLiteral(" names version %1 twice").arg(earlier.number);
            return false;
        }
    }
    list->append(earlier);
    return true;
}

// Reads options of the form --name VALUE or --name=VALUE, and flags without a value.
class OptionReader {
public:
    // Keeps a reference to arguments, so the list must outlive the reader; flags names the options
    // that never take a value.
    explicit OptionReader(const QStringList& arguments, const QSet<QString>& flags = {})
        : m_Arguments(arguments), m_Flags(flags)
    {
    }

    bool atEnd() const { return m_Index >= m_Arguments.size(); }

    // Takes the next option and its value; false with a reason on a malformed option.
    bool next(QString* name, QString* value, QString* error)
    {
        // Requires atEnd() to be false. "--jobs=4" and "--jobs 4" both give name --jobs and value
        // 4; the argument after a space is taken whatever it is, so "--tree --version" sets the
        // value to "--version".
        const QString argument = m_Arguments.at(m_Index++);
        // A bare "--" and any argument not starting with "--" are refused, so no positional
        // arguments are accepted.
        if (!argument.startsWith(QLatin1String("--")) || argument.size() == 2) {
            *error = QStringLiteral("unexpected argument: ") + argument;
            return false;
        }
        const int equals = argument.indexOf(QLatin1Char('='));
        // A flag written as "--development=yes" is refused instead of having its value dropped.
        if (equals > 0 && m_Flags.contains(argument.left(equals))) {
            *error = argument.left(equals) + QStringLiteral(" takes no value");
            return false;
        }
        if (equals > 0) {
            *name = argument.left(equals);
            *value = argument.mid(equals + 1);
            return true;
        }
        *name = argument;
        value->clear();
        // A flag consumes no further argument; any other option takes the next argument as its
        // value.
        if (m_Flags.contains(argument))
            return true;
        if (atEnd()) {
            *error = argument + QStringLiteral(" needs a value");
            return false;
        }
        *value = m_Arguments.at(m_Index++);
        return true;
    }

private:
    const QStringList& m_Arguments;
    const QSet<QString> m_Flags;
    // Index of the next argument to read; next advances it by one or by two.
    int m_Index = 0;
};

// Accepts 1 to kMaxAnswerDays days, and the message quotes the limit from the constant.
bool parseAnswerDays(const QString& value, int* days, QString* error)
{
    if (!parsePositiveNumber(value, days) || *days > kMaxAnswerDays) {
        *error = QStringLiteral("--expires wants a number of days from 1 to %1: %2").arg(kMaxAnswerDays).arg(value);
        return false;
    }
    return true;
}

// An empty value counts as missing, so "--tree=" also reports "--tree is required".
bool requireSet(const QString& value, const char* option, QString* error)
{
    if (!value.isEmpty())
        return true;
    *error = QStringLiteral("%1 is required").arg(QLatin1String(option));
    return false;
}

} // namespace

bool parseInstallCommand(const QString& text, InstallCommandSpec* spec, QString* error)
{
    // The file ends at the first ':', so a file path cannot contain ':', and an empty file part
    // fails.
    const int fileEnd = text.indexOf(QLatin1Char(':'));
    if (fileEnd <= 0) {
        *error = QStringLiteral("install command wants FILE:OS-LIST[:ARGS][:optional]: ") + text;
        return false;
    }
    InstallCommandSpec result;
    result.file = text.left(fileEnd);
    const QString rest = text.mid(fileEnd + 1);

    // "::" joins items of a list; a single ":" ends the OS list.
    int osEnd = 0;
    // For "post.sh:linux32::linux64:--dir::__QC3_DIR__", rest is
    // "linux32::linux64:--dir::__QC3_DIR__": the "::" after linux32 is skipped, the lone ':' after
    // linux64 ends the OS list "linux32::linux64", and "--dir::__QC3_DIR__" becomes the arguments.
    while (osEnd < rest.size()) {
        if (rest.at(osEnd) == QLatin1Char(':')) {
            if (osEnd + 1 < rest.size() && rest.at(osEnd + 1) == QLatin1Char(':')) {
                osEnd += 2;
                continue;
            }
            break;
        }
        ++osEnd;
    }
    result.osList = rest.left(osEnd);
    // Without a lone ':' the whole rest is the OS list and the tail is empty.
    QString tail = osEnd < rest.size() ? rest.mid(osEnd + 1) : QString();
    const QLatin1String optional(":optional");
    // A trailing optional is recognised alone or after ':': "pre.sh:linux32:optional" has no
    // arguments, and "pre.sh:linux32:--x:optional" has the arguments "--x".
    if (tail == QLatin1String("optional")) {
        result.optional = true;
        tail.clear();
    } else if (tail.endsWith(optional)) {
        result.optional = true;
        tail.chop(optional.size());
    }
    result.arguments = tail;

    if (result.osList.isEmpty()) {
        *error = QStringLiteral("install command has no OS list: ") + text;
        return false;
    }
    bool linux32 = false;
    // OS names are compared lower-cased, so "Linux32" passes; an empty item, as in "linux32::", is
    // unknown and fails.
    for (const QString& os : result.osList.split(QStringLiteral("::"))) {
        if (!kOsNames.contains(os.toLower())) {
            *error = QStringLiteral("unknown OS name \"%1\" (win32, win64, linux32, linux64, mac): %2").arg(os, text);
            return false;
        }
        linux32 = linux32 || os.toLower() == QLatin1String("linux32");
    }
    // Each install command must include linux32 in its list, whatever other systems it names.
    if (!linux32) {
        *error = QStringLiteral("the OS list names no linux32, so the updater would never run it: ") + text;
        return false;
    }
    if (hasControlCharacter(result.arguments)) {
        *error = QStringLiteral("install command arguments contain a control character: ") + text;
        return false;
    }

    // The name is the last path component, so "scripts/post.sh" gives "post.sh".
    result.name = QFileInfo(result.file).fileName();
    if (result.name.isEmpty() || result.name.endsWith(QLatin1String("_patch_"))
        || result.name.contains(QStringLiteral("::")) || result.name.contains(QLatin1Char('\\'))
        || hasControlCharacter(result.name)) {
        // A key ending in "_patch_" would be read as a patch line.
        *error = QStringLiteral("unusable install command file name: ") + result.file;
        return false;
    }
    *spec = result;
    return true;
}

bool parsePublishArguments(const QStringList& arguments, PublishOptions* options, QString* error)
{
    PublishOptions result;
    // The default expiry holds unless --expires is given; the three options listed next are flags
    // and take no value.
    result.answerDays = kDefaultAnswerDays;
    OptionReader reader(arguments, {QStringLiteral("--allow-downgrade"), QStringLiteral("--development"),
                                    QStringLiteral("--accept-whole-files")});
    while (!reader.atEnd()) {
        QString name, value;
        if (!reader.next(&name, &value, error))
            return false;
        if (name == QLatin1String("--tree")) {
            result.tree = value;
        } else if (name == QLatin1String("--version")) {
            if (!parsePositiveNumber(value, &result.version)) {
                *error = QStringLiteral("--version wants a number from 1: ") + value;
                return false;
            }
        } else if (name == QLatin1String("--allow-downgrade")) {
            result.allowDowngrade = true;
        } else if (name == QLatin1String("--accept-whole-files")) {
            result.acceptWholeFiles = true;
        } else if (name == QLatin1String("--expires")) {
            if (!parseAnswerDays(value, &result.answerDays, error))
                return false;
        } else if (name == QLatin1String("--jobs")) {
            if (!parsePositiveNumber(value, &result.jobs) || result.jobs > kMaxJobs) {
                *error = QStringLiteral("--jobs wants a number from 1 to %1: %2").arg(kMaxJobs).arg(value);
                return false;
            }
        } else if (name == QLatin1String("--version-text")) {
            result.versionText = value;
        } else if (name == QLatin1String("--channel")) {
            if (!kChannels.contains(value)) {
                *error = QStringLiteral("--channel wants stable, beta or alpha: ") + value;
                return false;
            }
            // A repeated --channel is kept once, in the order it was first given.
            if (!result.channels.contains(value))
                result.channels.append(value);
        } else if (name == QLatin1String("--client")) {
            result.clientDir = value;
        } else if (name == QLatin1String("--from")) {
            if (!parseEarlierVersion(name, value, &result.clientFrom, error))
                return false;
        } else if (name == QLatin1String("--updater")) {
            result.updaterDir = value;
        } else if (name == QLatin1String("--updater-from")) {
            if (!parseEarlierVersion(name, value, &result.updaterFrom, error))
                return false;
        } else if (name == QLatin1String("--preinstall") || name == QLatin1String("--postinstall")) {
            InstallCommandSpec spec;
            if (!parseInstallCommand(value, &spec, error))
                return false;
            (name == QLatin1String("--preinstall") ? result.preinstall : result.postinstall).append(spec);
        } else if (name == QLatin1String("--key")) {
            result.keyPath = value;
        } else if (name == QLatin1String("--development")) {
            result.developmentKey = true;
        } else if (name == QLatin1String("--binpatch")) {
            result.binpatch = value;
        } else {
            *error = QStringLiteral("unknown option for publish: ") + name;
            return false;
        }
    }
    // Required options are checked in this order, and the first missing one is reported.
    if (!requireSet(result.tree, "--tree", error) || !requireSet(result.versionText, "--version-text", error)
        || !requireSet(result.clientDir, "--client", error) || !requireSet(result.updaterDir, "--updater", error)
        || !requireSet(result.keyPath, "--key", error))
        return false;
    // parsePositiveNumber never yields 0, so 0 here means --version was never given.
    if (result.version == 0) {
        *error = QStringLiteral("--version is required");
        return false;
    }
    // An earlier version equal to the published one is refused in both lists: "--version 977
    // --from 977=/old" fails.
    for (const QList<EarlierVersion>* list : {&result.clientFrom, &result.updaterFrom}) {
        for (const EarlierVersion& earlier : *list) {
            if (earlier.number == result.version) {
                *error = QStringLiteral("an earlier version cannot be the published version %1").arg(result.version);
                return false;
            }
        }
    }
    *options = result;
    return true;
}

bool parseVerifyArguments(const QStringList& arguments, VerifyOptions* options, QString* error)
{
    VerifyOptions result;
    // A relative path used when --public-key is not given.
    result.publicKeyPath = QStringLiteral("keys/dev-public.der");
    // Without flags, every verify option needs a value.
    OptionReader reader(arguments);
    while (!reader.atEnd()) {
        QString name, value;
        if (!reader.next(&name, &value, error))
            return false;
        if (name == QLatin1String("--tree")) {
            result.tree = value;
        } else if (name == QLatin1String("--version")) {
            if (!parsePositiveNumber(value, &result.version)) {
                *error = QStringLiteral("--version wants a number from 1: ") + value;
                return false;
            }
        } else if (name == QLatin1String("--public-key")) {
            result.publicKeyPath = value;
        } else if (name == QLatin1String("--from")) {
            if (!parseEarlierVersion(name, value, &result.clientFrom, error))
                return false;
        } else if (name == QLatin1String("--updater-from")) {
            if (!parseEarlierVersion(name, value, &result.updaterFrom, error))
                return false;
        } else if (name == QLatin1String("--binpatch")) {
            result.binpatch = value;
        } else {
            *error = QStringLiteral("unknown option for verify: ") + name;
            return false;
        }
    }
    // Only --tree and --version are required; the key, the earlier versions and binpatch are
    // optional.
    if (!requireSet(result.tree, "--tree", error))
        return false;
    if (result.version == 0) {
        *error = QStringLiteral("--version is required");
        return false;
    }
    *options = result;
    return true;
}

bool parseRefreshArguments(const QStringList& arguments, RefreshOptions* options, QString* error)
{
    RefreshOptions result;
    result.answerDays = kDefaultAnswerDays;
    // --development and --reissue are the only flags; the expiry defaults as for publish.
    OptionReader reader(arguments, {QStringLiteral("--development"), QStringLiteral("--reissue")});
    while (!reader.atEnd()) {
        QString name, value;
        if (!reader.next(&name, &value, error))
            return false;
        if (name == QLatin1String("--tree")) {
            result.tree = value;
        } else if (name == QLatin1String("--reissue")) {
            result.reissue = true;
        } else if (name == QLatin1String("--expires")) {
            if (!parseAnswerDays(value, &result.answerDays, error))
                return false;
        } else if (name == QLatin1String("--key")) {
            result.keyPath = value;
        } else if (name == QLatin1String("--development")) {
            result.developmentKey = true;
        } else {
            *error = QStringLiteral("unknown option for refresh: ") + name;
            return false;
        }
    }
    // refresh requires only --tree and --key, in that order.
    if (!requireSet(result.tree, "--tree", error) || !requireSet(result.keyPath, "--key", error))
        return false;
    *options = result;
    return true;
}

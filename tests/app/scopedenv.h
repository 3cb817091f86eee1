#ifndef SCOPEDENV_H
#define SCOPEDENV_H

#include <QByteArray>
#include <QtGlobal>

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_Name(name), m_WasSet(qEnvironmentVariableIsSet(name)), m_Old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_WasSet)
            qputenv(m_Name, m_Old);
        else
            qunsetenv(m_Name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_Name;
    bool m_WasSet;
    QByteArray m_Old;
};

#endif

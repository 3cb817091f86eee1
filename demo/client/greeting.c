/* The demo client's library; the demo builds it twice, with GREETING_VERSION 1 and 2, so that the
   second version of the client differs from the first by a real recompilation. */
#include <string.h>

#ifndef GREETING_VERSION
#define GREETING_VERSION 1
#endif

static const char* const greetings[] = {
    "hello", "bonjour", "hallo", "ciao",
#if GREETING_VERSION >= 2
    "hola", "hej", "ahoj",
#endif
};

const char* greeting_version(void)
{
    return GREETING_VERSION >= 2 ? "2.0" : "1.0";
}

int greeting_count(void)
{
    int count = 0;
    for (unsigned i = 0; i < sizeof greetings / sizeof greetings[0]; ++i)
        count += strlen(greetings[i]) > 0;
    return count;
}

/* The demo client's program: prints its version, which it takes from its library. */
#include <stdio.h>

const char* greeting_version(void);
int greeting_count(void);

int main(void)
{
    printf("Quillcast demo client %s (%d greetings)\n", greeting_version(), greeting_count());
    return 0;
}

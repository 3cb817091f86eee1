/*
 * Small program used as executable test data: it fills a table of four function pointers, folds
 * the numbers 1 to n through them in turn, and prints one result for each name, then a bounded
 * copy of the second argument.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static const char* names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
static int (*ops[4])(int, int);
static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
static int mul(int a, int b) { return a * b; }
static int dvd(int a, int b) { return b ? a / b : 0; }
int table[64];
int compute(int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        /* i & 3 cycles through add, sub, mul and dvd; the %= 977 step keeps s small. */
        s = ops[i & 3](s, i + 1);
        if (s > 100000) s %= 977;
        table[i & 63] = s;
    }
    return s;
}
int main(int argc, char** argv) {
    ops[0] = add; ops[1] = sub; ops[2] = mul; ops[3] = dvd;
    int n = argc > 1 ? atoi(argv[1]) : 10;
    for (int i = 0; i < 5; ++i) printf("%s %d\n", names[i], compute(n + i));
    char buf[64]; strncpy(buf, argc > 2 ? argv[2] : "none", sizeof buf - 1); buf[63] = 0;
    puts(buf);
    return 0;
}

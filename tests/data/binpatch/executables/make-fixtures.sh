#!/usr/bin/env bash
# Rebuilds the small executables the disassembler tests read, from sample.c, with Debian's
# compilers: gcc-multilib, gcc-arm-linux-gnueabihf with libc6-dev-armhf-cross, and
# gcc-mingw-w64-i686 / gcc-mingw-w64-x86-64. The tests use the committed files, not this script.
set -euo pipefail
cd "$(dirname "$0")"
gcc -m32 -O2 -fPIE -pie -s sample.c -o elf32-x86
gcc -O2 -s sample.c -o elf64-x64
arm-linux-gnueabihf-gcc -O2 -s -fPIE -pie sample.c -o elf32-arm-thumb
arm-linux-gnueabihf-gcc -O2 -s -marm -fPIE -pie sample.c -o elf32-arm
i686-w64-mingw32-gcc -O2 -s -Wl,--dynamicbase sample.c -o pe32.exe
x86_64-w64-mingw32-gcc -O2 -s -Wl,--dynamicbase sample.c -o pe64.exe

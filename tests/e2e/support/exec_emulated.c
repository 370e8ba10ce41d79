/* Starts one program built for another processor under qemu's user-mode
 * emulation, passing the arguments and the environment on exactly as given:
 * a shell script in its place would reorder the environment and add PWD,
 * which rook's save command would show. qemu hands the environment to the
 * program in reverse order (it builds its list by prepending), so it gets
 * the environment reversed here, and the program sees the original order. Built by scripts/test-arm with
 *   -DEMULATOR="\"/usr/bin/qemu-arm-static\"" -DSYSROOT="\"/\"" -DPROGRAM="\"...\"" */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern char** environ;

enum { LEADING_ARGS = 6 }; /* emulator, -L, sysroot, -0, argv[0], program */

int main(int argc, char** argv) {
    char** args = calloc((size_t)argc + LEADING_ARGS, sizeof *args);
    if (args == NULL) {
        perror("exec_emulated");
        return 127;
    }
    args[0] = EMULATOR;
    args[1] = "-L";
    args[2] = SYSROOT;
    /* The program sees the name it was started by, as it would natively. */
    args[3] = "-0";
    args[4] = argv[0];
    args[5] = PROGRAM;
    for (int i = 1; i < argc; i++) args[LEADING_ARGS + i - 1] = argv[i];
    size_t count = 0;
    while (environ[count] != NULL) count++;
    char** reversed = calloc(count + 1, sizeof *reversed);
    if (reversed == NULL) {
        perror("exec_emulated");
        return 127;
    }
    for (size_t i = 0; i < count; i++) reversed[i] = environ[count - 1 - i];
    execve(EMULATOR, args, reversed);
    perror(EMULATOR);
    return 127;
}

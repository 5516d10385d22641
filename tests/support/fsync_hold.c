/* Preloaded into the tool by the interrupted-write tests. The first fsync of
 * a regular file inside the folder TIMBRE_HOLD_FOLDER (a canonical path)
 * creates the file TIMBRE_HOLD_SIGNAL and never returns: the output's bytes
 * are all written and not yet renamed into place, and the test kills the
 * process there. Any other fsync is the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int inside_held_folder(int fd) {
    const char* folder = getenv("TIMBRE_HOLD_FOLDER");
    struct stat status;
    if (folder == NULL || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return 0;
    }
    path[length] = '\0';
    const size_t folder_length = strlen(folder);
    return strncmp(path, folder, folder_length) == 0 && path[folder_length] == '/';
}

int fsync(int fd) {
    const char* signal_path = getenv("TIMBRE_HOLD_SIGNAL");
    if (signal_path != NULL && inside_held_folder(fd)) {
        const int made = open(signal_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made >= 0) {
            close(made);
        }
        for (;;) {
            pause();
        }
    }
    int (*const system_fsync)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return system_fsync(fd);
}

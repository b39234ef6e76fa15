/* A card that stays slow: preloaded into the controller and the store baselines, it makes every data sync
 * (fsync, fdatasync) take a fixed time longer while the control file named by HX4471_SYNC_DELAY_FILE holds
 * a number of milliseconds; without the file, syncs are as the disk makes them. The file is looked at on
 * each sync, so the bench turns the delay on and off without restarting anything. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long delay_ms(void)
{
    const char* path = getenv("HX4471_SYNC_DELAY_FILE");
    if (path == NULL)
        return 0;
    FILE* file = fopen(path, "re");
    if (file == NULL)
        return 0;
    long ms = 0;
    if (fscanf(file, "%ld", &ms) != 1)
        ms = 0;
    fclose(file);
    return ms;
}

static void wait_ms(long ms)
{
    struct timespec left = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&left, &left) != 0) { }
}

int fsync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const int result = real(fd);
    wait_ms(delay_ms());
    return result;
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const int result = real(fd);
    wait_ms(delay_ms());
    return result;
}

/* Preloaded into the launcher: one thread, created and joined before main.
 * The C library skips its heap and stream locks for as long as a process has
 * never had a second thread; after this they are taken for real, so a signal
 * handler that re-entered malloc or stdio would deadlock instead of passing
 * by luck. */
#include <pthread.h>
#include <stddef.h>

static void* Nothing(void* arg) {
  return arg;
}

__attribute__((constructor)) static void StartAndJoinOneThread(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, Nothing, NULL) == 0)
    pthread_join(thread, NULL);
}

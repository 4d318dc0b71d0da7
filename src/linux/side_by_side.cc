/*
 * Under a finite address-space limit, holds malloc to one arena and lowers the process-wide
 * default stack size, which std::thread takes up for threads started afterwards.
 */
#include "side_by_side.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

void fit_threads_into_the_address_space() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t small_stacks;
  if (pthread_attr_init(&small_stacks) != 0) return;
  constexpr size_t kStack = 256 * 1024;
  if (pthread_attr_setstacksize(&small_stacks, kStack) == 0) {
    pthread_setattr_default_np(&small_stacks);
  }
  pthread_attr_destroy(&small_stacks);
}

/* A client that knows Pipelane only as a shared library: it loads it with dlopen, finds
 * the exports by name, asks the server one question, answers the server's questions
 * until the server says good-bye (type 72), and stops.
 * argv: library path, server pipe path (ASCII), session value. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#pragma pack(push, 1)
/* Has to match PIPE_MSG byte for byte: the fields lie at offsets 0, 4, 6, 7 and 9. Without
   packing, dataLength would move from 7 to 8 and the pointer to 16. */
typedef struct {
  uint32_t sessionId;
  uint16_t type;
  uint8_t wantsReply;
  uint16_t dataLength;
  unsigned char* data;
} pipe_msg;
#pragma pack(pop)

typedef int (*callback_fn)(void*, pipe_msg*, pipe_msg*);
typedef void* (*start_free_client_fn)(uint32_t, void*, callback_fn, const wchar_t*);
typedef bool (*stop_client_fn)(void*);
typedef unsigned char* (*allocate_fn)(uint16_t);
typedef void (*free_fn)(void*);
typedef bool (*send_to_server_fn)(void*, pipe_msg*, pipe_msg*);

/* Both pointers are set in main before the client starts, because on_message uses the allocator on
   the library's listener thread. */
static allocate_fn allocate_data;
static free_fn free_data;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
/* Guarded by the lock. Since the good-bye is counted, one that arrives before main begins to wait
   is not lost. */
static int byes;

static int on_message(void* context, pipe_msg* message, pipe_msg* reply) {
  (void)context;
  /* The data has no terminator, so its length bounds the print. The flush matters because standard
     output is a pipe that the test reads line by line while this program runs. */
  printf("got %u %.*s\n", message->type, (int)message->dataLength, (const char*)message->data);
  fflush(stdout);
  if (message->type == 72) {
    /* The server's last word: every earlier answer has been written by now. */
    pthread_mutex_lock(&lock);
    ++byes;
    pthread_cond_signal(&finished);
    pthread_mutex_unlock(&lock);
    return 0;
  }
  if (message->wantsReply != 1) return 0;
  reply->type = 71;
  reply->wantsReply = 0;
  /* Two bytes more for the "c:" prefix: "to-c" has 4, so the reply has 6. */
  reply->dataLength = (uint16_t)(message->dataLength + 2);
  reply->data = allocate_data(reply->dataLength);
  memcpy(reply->data, "c:", 2);
  memcpy(reply->data + 2, message->data, message->dataLength);
  /* Exactly 1 tells the library to send the reply record; the other paths return 0 and send
     nothing. */
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 1;
  }
  static const char* const names[] = {
      "StartTrayServer", "StartFreeServer", "StopServer", "StartTrayClient", "StartFreeClient",
      "StopClient", "AllocatePipeData", "FreePipeData", "SendMsgToServer", "SendMsgToTrayClient",
      "SendMsgToFreeClient", "FlushMessagesToFreeClient", "_Z23SendMsgToAllTrayClientsPvR8PIPE_MSGPS0_"};
  /* Looks up each export before anything is started, so a missing one ends the program with its
     name and code 2. */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (dlsym(library, names[i]) == NULL) {
      printf("missing %s\n", names[i]);
      return 2;
    }
  }
  start_free_client_fn start_free_client = (start_free_client_fn)dlsym(library, "StartFreeClient");
  stop_client_fn stop_client = (stop_client_fn)dlsym(library, "StopClient");
  send_to_server_fn send_to_server = (send_to_server_fn)dlsym(library, "SendMsgToServer");
  allocate_data = (allocate_fn)dlsym(library, "AllocatePipeData");
  free_data = (free_fn)dlsym(library, "FreePipeData");

  wchar_t server[128];
  if (mbstowcs(server, argv[2], 128) == (size_t)-1) return 3;
  void* client = start_free_client((uint32_t)strtoul(argv[3], NULL, 10), NULL, on_message, server);
  if (client == NULL) {
    printf("start failed\n");
    return 4;
  }
  printf("started\n");
  fflush(stdout);

  /* The session field may stay 0, as the library overwrites it when sending. The six data bytes
     carry no terminator. */
  pipe_msg question = {0, 70, 1, 6, allocate_data(6)};
  memcpy(question.data, "from-c", 6);
  pipe_msg reply;
  memset(&reply, 0, sizeof reply);
  if (send_to_server(client, &question, &reply)) {
    printf("reply %u %.*s\n", reply.type, (int)reply.dataLength, (const char*)reply.data);
    free_data(reply.data);
  } else {
    printf("no reply\n");
  }
  fflush(stdout);
  free_data(question.data);

  /* A server that never says good-bye: give up after 30 seconds. */
  struct timespec deadline;
  /* The condition variable has default attributes and so measures its timeout on the realtime
     clock; the deadline must come from the same one. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&lock);
  /* Waking without a good-bye leads to another wait. The deadline is a fixed point in time, so
     such wake-ups don't lengthen the 30 seconds. */
  while (byes == 0 && pthread_cond_timedwait(&finished, &lock, &deadline) == 0) {
  }
  const int said_bye = byes;
  pthread_mutex_unlock(&lock);
  if (!said_bye) {
    printf("no good-bye\n");
    return 5;
  }
  /* The client is stopped before dlclose, since its listener thread runs code of the library that
     is about to be unloaded. */
  printf("stopped %d\n", stop_client(client) ? 1 : 0);
  fflush(stdout);
  dlclose(library);
  return 0;
}

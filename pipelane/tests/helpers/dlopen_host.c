/* A host program that loads Pipelane with dlopen and starts a tray server and a tray
 * client, saying on standard output what each call gave: "loaded", then "server <null
 * or started>" and "client <null or started>", each on its own line. The library's own
 * lines go to standard error as they are.
 * argv: library path, pipe path (ASCII). */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

typedef int (*callback_fn)(void*, void*, void*);
typedef void* (*start_tray_server_fn)(const wchar_t*, void*, callback_fn);
typedef void* (*start_tray_client_fn)(void*, callback_fn, const wchar_t*);
typedef bool (*stop_fn)(void*);

static int on_message(void* context, void* message, void* reply) {
  (void)context;
  (void)message;
  (void)reply;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 1;
  }
  printf("loaded\n");
  fflush(stdout);
  start_tray_server_fn start_server = (start_tray_server_fn)dlsym(library, "StartTrayServer");
  start_tray_client_fn start_client = (start_tray_client_fn)dlsym(library, "StartTrayClient");
  stop_fn stop_server = (stop_fn)dlsym(library, "StopServer");
  stop_fn stop_client = (stop_fn)dlsym(library, "StopClient");
  if (!start_server || !start_client || !stop_server || !stop_client) return 2;
  wchar_t pipe[256];
  if (mbstowcs(pipe, argv[2], 255) == (size_t)-1) return 64;
  pipe[255] = L'\0';
  void* server = start_server(pipe, NULL, on_message);
  printf("server %s\n", server ? "started" : "null");
  void* client = start_client(NULL, on_message, pipe);
  printf("client %s\n", client ? "started" : "null");
  fflush(stdout);
  if (client) stop_client(client);
  if (server) stop_server(server);
  return dlclose(library) == 0 ? 0 : 3;
}

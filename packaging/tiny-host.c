/*
 * The smallest host of the L-Dravik plug-in: it loads L-Dravik.so from the
 * plug-in directory, asks it for its identity and prints what it says.
 *
 *   cc tiny-host.c $(pkg-config --cflags --libs dravik) \
 *      -DDRAVIK_PLUGINDIR="\"$(pkg-config --variable=plugindir dravik)\"" -ldl
 *   ./tiny-host [PLUGIN_DIR]
 *
 * Prints "<name> (<short name>), library <number>" and exits 0, or a reason
 * on standard error and exits 1.
 */
#include <dlfcn.h>
#include <glib.h>
#include <stdio.h>

#include <dravik.h>

#ifndef DRAVIK_PLUGINDIR
#error "define DRAVIK_PLUGINDIR as the plugindir variable of dravik.pc"
#endif

typedef LibId* (*GetLibIdFn)(void);

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : DRAVIK_PLUGINDIR;
  gchar* path = g_build_filename(dir, "L-Dravik.so", NULL);
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "tiny-host: cannot load %s: %s\n", path, dlerror());
    g_free(path);
    return 1;
  }
  g_free(path);

  /* The plain exported name, cast through a data pointer as dlsym requires. */
  GetLibIdFn get_lib_id;
  *(void**)&get_lib_id = dlsym(module, "GetLibID");
  if (get_lib_id == NULL) {
    fprintf(stderr, "tiny-host: no GetLibID: %s\n", dlerror());
    dlclose(module);
    return 1;
  }

  LibId* id = get_lib_id();
  if (id == NULL || id->record_size != sizeof(LibId)) {
    fprintf(stderr, "tiny-host: unexpected identity record\n");
    dlclose(module);
    return 1;
  }
  /* Both texts are NUL-terminated inside their fields. */
  printf("%s (%s), library %u\n", id->name, id->short_name, (unsigned)id->library_number);
  g_free(id); /* the record is the host's, allocated with g_malloc0 */
  dlclose(module);
  return 0;
}

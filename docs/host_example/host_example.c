/* A host in C: loads the installed ztsock32 module, has it fill the entry
   table and identity record, and prints what the driver calls itself. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <ztsock/ztsock.h>

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : ZTSOCK_MODULE_PATH;
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  ZtGetEntryFn getEntry;
  *(void **)&getEntry = dlsym(module, "ztsock_getentry");
  ZtDriverEntryTable table;
  ZtDriverIdentity identity;
  memset(&table, 0, sizeof table);
  memset(&identity, 0, sizeof identity);
  if (getEntry == NULL || getEntry(&table, &identity) != ZT_INTERFACE_TYPE) {
    fprintf(stderr, "%s is no ztsock32 module\n", path);
    return 1;
  }
  printf("%s, interface type %d, from %s\n", identity.driverName,
         (int)identity.interfaceType, path);
  dlclose(module);
  return 0;
}

// TEMPORARY: stand-ins so that the program links until the relay module is merged. This file is
// deleted then.
#include "common/vozarudu.h"

int doGetRequest(const char*) { return 0; }
int doPostRequest(const char*) { return 0; }

// TEMPORARY: link stand-ins for the cipher until it is merged (no enciphering at all).
#include "util/des.h"
struct DesSchedule {
  int unused;
};
int desOpenKey(DesKey, DesKeyHandle* handle) {
  *handle = new DesSchedule{};
  return 0;
}
void desCloseKey(DesKeyHandle handle) { delete handle; }
void desEncodeData(DesKeyHandle, int, const unsigned char*, unsigned char*, int) {}
int desEncodeKey(const unsigned char*, int, DesKey* key) {
  key->fill(0);
  return 0;
}

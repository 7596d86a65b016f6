// Process entry of the CGI program.
#include "common/vozarudu.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}

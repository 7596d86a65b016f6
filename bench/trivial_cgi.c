/* The yardstick for start-up and web-server figures: the least a CGI program can do, printing a
 * header and a 2 KiB page. */
#include <stdio.h>
#include <string.h>

int main(void) {
  char page[2048];
  memset(page, 'x', sizeof page);
  for (size_t i = 63; i < sizeof page; i += 64) page[i] = '\n';
  fputs("Content-type: text/html\n\n", stdout);
  fwrite(page, 1, sizeof page, stdout);
  return 0;
}

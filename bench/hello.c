/* The start-up baseline: the cheapest useful process, linked statically. */
#include <stdio.h>

int main(void) {
  puts("hello 1.0.0");
  return 0;
}

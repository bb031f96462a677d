/* Compiled as strict C99: the header must stand alone and link against the library. */
#include "strova.h"

#include <stdio.h>

int main(void) {
  HWND window = 0;
  RECT rect = {0, 0, 352, 288};
  COLORREF key = 0x000B0B0B;
  (void)window;
  (void)rect;
  (void)key;
  if (C_Strova_SetSetting("server.port", "5191") != 1) {
    fprintf(stderr, "a valid setting was refused\n");
    return 1;
  }
  if (C_Strova_SetSetting("no.such.name", "1") != 0) {
    fprintf(stderr, "an unknown setting was accepted\n");
    return 1;
  }
  if (sizeof(HWND) != sizeof(void*) || sizeof(RECT) != 16 || sizeof(strova_u32) != 4) {
    fprintf(stderr, "type sizes are off\n");
    return 1;
  }
  return 0;
}

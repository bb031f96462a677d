/*
 * Exits with 0 only if the linked library accepts one setting and refuses another, then prints the
 * version macros.
 */
#include <stdio.h>
#include <strova.h>

int main(void) {
  if (C_Strova_SetSetting("server.port", "5191") != 1 || C_Strova_SetSetting("x", "1") != 0) {
    fprintf(stderr, "settings answered wrongly\n");
    return 1;
  }
  printf("strova %d.%d.%d linked\n", STROVA_VERSION_MAJOR, STROVA_VERSION_MINOR,
         STROVA_VERSION_PATCH);
  return 0;
}

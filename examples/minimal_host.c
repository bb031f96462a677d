/*
 * minimal_host: the smallest useful host of libstrova. It connects straight to a DVR by host
 * and port, logs in, lists the days and the recordings of the first day, opens the first
 * recording on channel 0, plays it for a few seconds, saves a BMP still and stops.
 *
 *   minimal_host HOST PORT USER [SECONDS [STILL.bmp]]
 *
 * The DVR password comes from the environment variable STROVA_DVR_PASSWORD, or else from the
 * first line of standard input, so that it never shows in the process list.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <strova.h>

enum { kMaxDays = 125, kMaxRecordings = 200, kEntryBytes = 13, kTextBytes = 64 };

static const char* const kTypeCodes[14] = {"TNO", "TAC", "TSC", "TMC", "SLC", "SSC", "MLC",
                                           "MSC", "MMC", "ALC", "ASC", "AMC", "CLC", "IEC"};

/* Whatever failed, the library's last error says why (read with the crossed name). */
static int Fail(const char* what) {
  fprintf(stderr, "minimal_host: %s failed (last error %d)\n", what, (int)C_GetNetLocalPort());
  return 0;
}

static void SleepMilliseconds(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static int ReadPassword(char* password, size_t size) {
  const char* from_environment = getenv("STROVA_DVR_PASSWORD");
  if (from_environment != NULL) {
    if (strlen(from_environment) >= size) return 0;
    strcpy(password, from_environment);
    return 1;
  }
  if (fgets(password, (int)size, stdin) == NULL) return 0;
  password[strcspn(password, "\r\n")] = '\0';
  return 1;
}

/* The DVR's 46-character name of a recording entry, as C_Strova_OpenFile takes it. */
static void RecordingName(const strova_u8* e, char* name, size_t size) {
  const unsigned year = (unsigned)(e[3] | e[4] << 8);
  const char* type = e[2] < 14 ? kTypeCodes[e[2]] : "???";
  snprintf(name, size, "%c:\\DVR-MPG4\\%04u-%02u-%02u\\%02u\\%02u-%02u-%02u-C%02u-%s.avi",
           'A' + e[0], year, e[5], e[6], e[1], e[7], e[8], e[9], e[1], type);
}

/* Plays the first recording of the first day; 1 when a still was saved. */
static int Watch(const char* host, unsigned port, char* user, char* password, int seconds,
                 const char* still) {
  static strova_u32 days[kMaxDays];
  static strova_u8 entries[kMaxRecordings * kEntryBytes];
  char name[kTextBytes];

  if (!C_ConnectUser2(host, port)) {
    fprintf(stderr, "minimal_host: no connection to the DVR at %s:%u\n", host, port);
    return 0;
  }
  printf("connected to %s:%u from local UDP port %u\n", host, port,
         (unsigned)C_GetNetLastError() /* sic: the port */);
  if (!C_LoginDVRServer(user, password)) return Fail("login");
  memset(password, 0, strlen(password));

  const strova_i32 channels = C_Strova_GetTotalChannels();
  if (channels <= 0) return Fail("channel count");
  printf("channels: %d\n", (int)channels);

  const strova_i32 dayCount = C_Strova_GetAllcapDays(days, kMaxDays);
  if (dayCount <= 0) return Fail("day list");
  printf("days:");
  for (strova_i32 i = 0; i < dayCount; ++i) printf(" %u", (unsigned)days[i]);
  printf("\n");

  /* With our DVRs a day value is year * 10000 + month * 100 + day. */
  const strova_u16 year = (strova_u16)(days[0] / 10000);
  const strova_u8 month = (strova_u8)(days[0] / 100 % 100);
  const strova_u8 day = (strova_u8)(days[0] % 100);
  const strova_i32 count = C_Strova_GetAllcaps(year, month, day, entries, kMaxRecordings);
  if (count <= 0) return Fail("recording list");
  printf("recordings of %u:\n", (unsigned)days[0]);
  for (strova_i32 i = 0; i < count; ++i) {
    const strova_u8* e = entries + i * kEntryBytes;
    RecordingName(e, name, sizeof name);
    printf("  %s  %u s\n", name, (unsigned)(e[10] | e[11] << 8));
  }

  const strova_u8* first = entries;
  if (!C_Strova_OpenFileInternal(0, first[1], first[0], first[2],
                                 (strova_u16)(first[3] | first[4] << 8), first[5], first[6],
                                 first[7], first[8], first[9])) {
    return Fail("open");
  }
  RecordingName(first, name, sizeof name);
  printf("playing %s on channel 0 (%u frames, %d ms)\n", name,
         (unsigned)C_Strova_GetTotalFrames(0), (int)C_Strova_GetTotalTime(0));

  /* No window is bound: the C interface offers a Linux host no window of the library's
   * display layer. The channel is decoded all the same, so its stills can be saved. */
  C_Strova_Start(0);
  const strova_u32 total = C_Strova_GetTotalFrames(0);
  for (int tick = 0; tick < seconds * 5; ++tick) {
    SleepMilliseconds(200);
    const strova_u32 played = C_Strova_GetPlayedFrames(0);
    printf("  %6d / %d ms, frame %u of %u\n", (int)C_Strova_GetPlayedTime(0),
           (int)C_Strova_GetTotalTime(0), (unsigned)played, (unsigned)total);
    if (played >= total) break;
  }
  const int saved = C_Strova_CapImageBmp(0, still);
  C_Strova_Stop(0);
  if (!saved) return Fail("still");
  FILE* f = fopen(still, "rb");
  if (f == NULL) {
    fprintf(stderr, "minimal_host: no picture arrived, no still written\n");
    return 0;
  }
  fclose(f);
  printf("still saved to %s\n", still);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    fprintf(stderr, "usage: minimal_host HOST PORT USER [SECONDS [STILL.bmp]]\n"
                    "The DVR password is read from STROVA_DVR_PASSWORD or standard input.\n");
    return 2;
  }
  char* end = NULL;
  const unsigned long port = strtoul(argv[2], &end, 10);
  const long seconds = argc > 4 ? strtol(argv[4], NULL, 10) : 3;
  if (*end != '\0' || port == 0 || port > 65535 || seconds < 1 || seconds > 600) {
    fprintf(stderr, "minimal_host: bad port or seconds\n");
    return 2;
  }
  const char* still = argc > 5 ? argv[5] : "channel0.bmp";

  char user[kTextBytes];
  char password[kTextBytes];
  if (strlen(argv[3]) >= sizeof user || !ReadPassword(password, sizeof password)) {
    fprintf(stderr, "minimal_host: user or password missing or too long\n");
    return 2;
  }
  strcpy(user, argv[3]);

  if (!C_Strova_Init(0, 1)) {
    fprintf(stderr, "minimal_host: the library did not start\n");
    return 1;
  }
  const int ok = Watch(argv[1], (unsigned)port, user, password, (int)seconds, still);
  C_Strova_Uninit();
  return ok ? 0 : 1;
}

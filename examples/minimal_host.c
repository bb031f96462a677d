/*
 * minimal_host: the smallest useful host of libstrova. It connects straight to a DVR by host
 * and port, logs in, lists the days and the recordings of the first day, opens the first
 * recording on channel 0, plays it into a window for a few seconds or to its end, saves a
 * BMP still of the channel and a picture of the window, and stops.
 *
 *   minimal_host HOST PORT USER [SECONDS [STILL.bmp [WINDOW.bmp]]]
 *
 * The window is one of the library's display layer (strova_display.h). It lives in memory;
 * with DISPLAY set it is also shown on the X server.
 *
 * The DVR password comes from the environment variable STROVA_DVR_PASSWORD, or else from the
 * first line of standard input, so that it never shows in the process list.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <strova.h>
#include <strova_display.h>

enum { kMaxDays = 125, kMaxRecordings = 200, kEntryBytes = 13, kTextBytes = 64 };
enum { kWindowWidth = 352, kWindowHeight = 288 };
/* Any value of the host's own; WM_APP + 1 on Windows. */
static const strova_u32 kFileEndMessage = 0x8001;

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
  /* Typed at a terminal, it is not echoed. */
  struct termios saved;
  const int terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    fputs("DVR password: ", stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const int got = fgets(password, (int)size, stdin) != NULL;
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
  }
  if (!got) return 0;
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

static int FileFound(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  fclose(f);
  return 1;
}

/* Plays channel 0 into the window until the recording ends or `seconds` pass. */
static void Play(HWND window, int seconds, int x11) {
  const strova_u32 total = C_Strova_GetTotalFrames(0);
  C_Strova_Start(0);
  for (int tick = 0; tick < seconds * 5; ++tick) {
    SleepMilliseconds(200);
    if (x11) C_Display_PumpX11(0);
    printf("  %6d / %d ms, frame %u of %u\n", (int)C_Strova_GetPlayedTime(0),
           (int)C_Strova_GetTotalTime(0), (unsigned)C_Strova_GetPlayedFrames(0),
           (unsigned)total);
    strova_u32 message = 0, channel = 0;
    while (C_Display_TakeMessage(window, &message, &channel)) {
      if (message == kFileEndMessage) {
        printf("end of the recording on channel %u\n", (unsigned)channel);
        return;
      }
    }
  }
}

/* Plays the first recording of the first day; 1 when the still and the window picture were
 * saved. */
static int Watch(const char* host, unsigned port, char* user, char* password, int seconds,
                 const char* still, const char* windowPicture) {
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

  /* The window after the open: the open makes the channel's drawing surface, which is what
   * keeps the window. */
  const char* display = getenv("DISPLAY");
  const int x11 = display != NULL && display[0] != '\0' && C_Display_StartX11(NULL);
  HWND window = C_Display_CreateWindow(0, 0, kWindowWidth, kWindowHeight);
  if (window == NULL) {
    fprintf(stderr, "minimal_host: no window\n");
    return 0;
  }
  C_Strova_SetWnd(0, window, NULL);
  C_Strova_SetFileEndMsg(0, window, kFileEndMessage);
  Play(window, seconds, x11);
  C_Strova_Stop(0);

  int saved = C_Strova_CapImageBmp(0, still) && FileFound(still);
  if (saved) {
    printf("still saved to %s\n", still);
  } else {
    fprintf(stderr, "minimal_host: no picture arrived, no still written\n");
  }
  if (C_Display_SaveWindowImage(window, windowPicture, 0)) {
    printf("window picture saved to %s\n", windowPicture);
  } else {
    fprintf(stderr, "minimal_host: cannot write %s\n", windowPicture);
    saved = 0;
  }
  /* Unbind before the window goes. */
  C_Strova_SetWnd(0, NULL, NULL);
  C_Strova_SetFileEndMsg(0, NULL, 0);
  C_Display_DestroyWindow(window);
  if (x11) C_Display_StopX11();
  return saved;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    fprintf(stderr, "usage: minimal_host HOST PORT USER [SECONDS [STILL.bmp [WINDOW.bmp]]]\n"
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
  const char* windowPicture = argc > 6 ? argv[6] : "window.bmp";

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
  const int ok = Watch(argv[1], (unsigned)port, user, password, (int)seconds, still, windowPicture);
  C_Strova_Uninit();
  return ok ? 0 : 1;
}

/*
 * A Windows host of strova.dll, as a host application uses it: the DLL loaded with
 * LoadLibrary and its entry points found by name, a real window with a message loop, a DVR
 * reached through the rendezvous server (or directly), a recording played into two child
 * windows until the file-end message arrives, and BMP stills saved.
 *
 *   strova_host play  --server-port P --lookup NAME PASSWORD | --dvr HOST:PORT
 *                     --user USER PASSWORD --mode 0..3 --out DIR [--expect-preview N]
 *                     [--hold-ms N] [--one-by-one]
 *   strova_host compare SCREEN.bmp STILL.bmp X Y
 *   strova_host ddcaps
 *
 * play prints "key value" lines (preview mode, window positions, results) and exits 0 when
 * every step worked. It keeps the pictures on screen for --hold-ms after the end, or until
 * OUT/release appears, so that the screen can be photographed. compare checks a region of a
 * screenshot against a still block by block. ddcaps prints what DirectDraw offers.
 */
#include <windows.h>
#include <ddraw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strova.h"

/* WM_APP starts the range that Windows leaves to applications, so this value cannot collide with a
   system message. The same value goes to SetFileEndMsg and is tested in MainProc. */
#define END_MESSAGE (WM_APP + 0x23)
/* Sizes the end flags, the child window array and the width of the frame. Play also names
   videos[0] and videos[1] in its creation check, so a different count needs a change there too. */
#define CHANNELS 2
/* The size of a child window and of the expected still. Play's file size check relies on a row of
   176 * 3 = 528 bytes being a multiple of 4, so that the BMP rows carry no padding. */
#define PICTURE_W 176
#define PICTURE_H 144
/* The limit for one Pump call: both channels together share it, but with --one-by-one it applies
   to one channel at a time, so two stuck channels take 40 seconds. */
#define PLAY_LIMIT_MS 20000

/* Opened on both channels. Its date, channel and type are the ones that Play checks in the day
   list and the recording list, so a different recording needs those checks changed as well. */
static const char kRecording[] = "C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi";

/* The entry points, found by their plain names. */
typedef strova_u32(STROVA_CALL* SetSettingFn)(const char*, const char*);
/* GetProcAddress gives an untyped address, so the compiler cannot compare these signatures with
   the DLL. Parameter types and STROVA_CALL have to be kept in step by hand; on 32-bit x86 a wrong
   calling convention upsets the stack. */
typedef strova_u32(STROVA_CALL* InitFn)(strova_i32, strova_i32);
typedef strova_u32(STROVA_CALL* VoidU32Fn)(void);
typedef strova_i32(STROVA_CALL* VoidI32Fn)(void);
typedef strova_u32(STROVA_CALL* ConnectUser1Fn)(char*, char*);
typedef strova_u32(STROVA_CALL* ConnectUser2Fn)(const char*, strova_u32);
typedef strova_u32(STROVA_CALL* LoginFn)(char*, char*);
typedef strova_i32(STROVA_CALL* GetDaysFn)(strova_u32*, strova_i32);
typedef strova_i32(STROVA_CALL* GetCapsFn)(strova_u16, strova_u8, strova_u8, strova_u8*,
                                           strova_i32);
typedef strova_u32(STROVA_CALL* OpenFileFn)(strova_i32, const char*);
typedef strova_u32(STROVA_CALL* SetWndFn)(strova_i32, HWND, const RECT*);
typedef strova_u32(STROVA_CALL* SetFileEndMsgFn)(strova_i32, HWND, strova_u32);
typedef strova_u32(STROVA_CALL* ChannelFn)(strova_i32);
typedef strova_i32(STROVA_CALL* CapImageBmpFn)(strova_i32, const char*);

/* Filled by LoadStrova. The pointers lead into the loaded module, so none may be called once Play
   has freed it. */
struct Library {
  HMODULE module;
  SetSettingFn SetSetting;
  InitFn Init;
  VoidU32Fn Uninit;
  VoidI32Fn GetPreviewMode;
  VoidU32Fn ConnectNatServer;
  VoidU32Fn DisconnectNatServer;
  ConnectUser1Fn ConnectUser1;
  ConnectUser2Fn ConnectUser2;
  VoidI32Fn GetNetLocalPort; /* the last error, by the interface's crossed names */
  LoginFn Login;
  VoidI32Fn GetTotalChannels;
  GetDaysFn GetAllcapDays;
  GetCapsFn GetAllcaps;
  OpenFileFn OpenFile;
  SetWndFn SetWnd;
  SetFileEndMsgFn SetFileEndMsg;
  ChannelFn Start;
  ChannelFn Stop;
  ChannelFn GetPlayedFrames;
  CapImageBmpFn CapImageBmp;
};

/* Only ever counts up. LoadStrova's result, the closing line and the exit code of play are derived
   from it. */
static int g_failures = 0;

/* Records a failed step and lets the run go on, so that one run shows how far the later steps get.
   The flush makes the line visible at once to a program reading the output through a pipe. */
static void Check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok" : "FAILED", what);
  fflush(stdout);
  if (!ok) ++g_failures;
}

/* A missing name is counted and returned as NULL instead of ending the search, so one run lists
   every name that the DLL lacks. */
static FARPROC Entry(HMODULE module, const char* name) {
  FARPROC p = GetProcAddress(module, name);
  if (p == NULL) {
    printf("FAILED missing entry point %s\n", name);
    ++g_failures;
  }
  return p;
}

/* Succeeds only if the module loads and no name is missing. The caller must not use the pointers
   after a 0, since some may be NULL. */
static int LoadStrova(struct Library* l) {
  memset(l, 0, sizeof *l);
  l->module = LoadLibraryA("strova.dll");
  if (l->module == NULL) {
    printf("FAILED LoadLibrary strova.dll: error %lu\n", (unsigned long)GetLastError());
    return 0;
  }
/* The step through void* keeps compilers from warning about a cast between unlike function types. */
#define FIND(field, type, name) l->field = (type)(void*)Entry(l->module, name)
  FIND(SetSetting, SetSettingFn, "C_Strova_SetSetting");
  FIND(Init, InitFn, "C_Strova_Init");
  FIND(Uninit, VoidU32Fn, "C_Strova_Uninit");
  FIND(GetPreviewMode, VoidI32Fn, "C_Strova_GetPreviewMode");
  FIND(ConnectNatServer, VoidU32Fn, "C_ConnectNATServer");
  FIND(DisconnectNatServer, VoidU32Fn, "C_DisconnectNATServer");
  FIND(ConnectUser1, ConnectUser1Fn, "C_ConnectUser1");
  FIND(ConnectUser2, ConnectUser2Fn, "C_ConnectUser2");
  FIND(GetNetLocalPort, VoidI32Fn, "C_GetNetLocalPort");
  FIND(Login, LoginFn, "C_LoginDVRServer");
  FIND(GetTotalChannels, VoidI32Fn, "C_Strova_GetTotalChannels");
  FIND(GetAllcapDays, GetDaysFn, "C_Strova_GetAllcapDays");
  FIND(GetAllcaps, GetCapsFn, "C_Strova_GetAllcaps");
  FIND(OpenFile, OpenFileFn, "C_Strova_OpenFile");
  FIND(SetWnd, SetWndFn, "C_Strova_SetWnd");
  FIND(SetFileEndMsg, SetFileEndMsgFn, "C_Strova_SetFileEndMsg");
  FIND(Start, ChannelFn, "C_Strova_Start");
  FIND(Stop, ChannelFn, "C_Strova_Stop");
  FIND(GetPlayedFrames, ChannelFn, "C_Strova_GetPlayedFrames");
  FIND(CapImageBmp, CapImageBmpFn, "C_Strova_CapImageBmp");
#undef FIND
  /* Tests the count of the whole program, which works because Play loads the library before its
     first Check. */
  return g_failures == 0;
}

/* --- The window --- */

static int g_ended[CHANNELS];
/* Counts channels, not messages: a repeated end for the same channel goes to g_badEnds instead.
   That is why AllEnded can compare it with CHANNELS. */
static int g_endCount = 0;
static int g_badEnds = 0;

/* Windows runs a window procedure on the thread that created the window. Here that is also the
   thread that reads the end counters, so they need no lock, wherever the message was posted from. */
static LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == END_MESSAGE) {
    /* WPARAM is unsigned, so a channel of -1 would arrive as a huge number and fail the range test
       before g_ended is indexed. */
    if (wParam < CHANNELS && !g_ended[wParam]) {
      g_ended[wParam] = 1;
      ++g_endCount;
    } else {
      ++g_badEnds; /* an unknown channel, or a second end for one channel */
    }
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

/* The video windows paint nothing themselves: the library draws into them. */
static LRESULT CALLBACK VideoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  /* BeginPaint marks the window as painted. Without the pair Windows would keep producing
     WM_PAINT, and the inner loop of Pump would not run dry. */
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    BeginPaint(window, &paint);
    EndPaint(window, &paint);
    return 0;
  }
  /* A nonzero result tells Windows that the background is done, so the picture drawn by the
     library is not wiped. */
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcA(window, message, wParam, lParam);
}

/* Runs the message loop until `done` holds or `ms` pass. */
static void Pump(DWORD ms, int (*done)(void)) {
  /* The time passed is an unsigned difference, so it stays right when the tick count wraps: from
     0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms. */
  const DWORD start = GetTickCount();
  for (;;) {
    MSG m;
    /* Empties the queue before waiting again, because MsgWaitForMultipleObjects does not wake for
       messages that were already seen and left there. The NULL window takes in the frame and its
       children. */
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    /* Tested after the dispatch, so an end message handled in this round ends the wait at once,
       and before the time limit, so an end in the last round still counts. Without a `done` the
       full time passes. */
    if (done != NULL && done()) return;
    if (GetTickCount() - start >= ms) return;
    /* Sleeps until a message comes, but for 10 ms at most: Released looks for a file, and the
       appearance of a file sends no message. */
    MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
  }
}

static int AllEnded(void) { return g_endCount == CHANNELS; }
/* Pump's condition takes no argument, so the channel that ChannelEnded looks at is passed here and
   must be set before Pump is called. */
static int g_waitingFor = 0;
static int ChannelEnded(void) { return g_ended[g_waitingFor]; }

static int FileExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* Points at a buffer on Play's stack, so it may be used only while Play runs. */
static const char* g_releasePath = NULL;
static int Released(void) { return g_releasePath != NULL && FileExists(g_releasePath); }

/* --- play --- */

struct PlayOptions {
  /* 0 leaves the library's own server addresses and port untouched; a positive port points both
     server addresses at this machine. */
  int serverPort;
  /* When set, the connection goes through the server and dvr is ignored. */
  const char* lookupName;
  const char* lookupPassword;
  const char* dvr; /* HOST:PORT for a direct connection */
  const char* user;
  const char* password;
  int mode;
  /* A negative value means that the preview mode is printed but not checked. */
  int expectPreview;
  /* Receives the stills and the "ready" file and is watched for "release". The program does not
     create this directory. */
  const char* out;
  int holdMs;
  int oneByOne; /* each channel started when the one before has ended */
};

/* Failures in loading, windows or the --dvr text return 1 at once, since nothing after them could
   work. From Init on, failed library calls are only counted, and the count decides the result at
   the end. */
static int Play(const struct PlayOptions* o) {
  struct Library l;
  if (!LoadStrova(&l)) return 1;

  WNDCLASSA main = {0};
  main.lpfnWndProc = MainProc;
  main.hInstance = GetModuleHandleA(NULL);
  main.hCursor = LoadCursor(NULL, IDC_ARROW);
  main.hbrBackground = (HBRUSH)GetStockObject(GRAY_BRUSH);
  main.lpszClassName = "StrovaHost";
  /* Copied after the common fields are set, so only the three that differ are replaced. */
  WNDCLASSA video = main;
  video.lpfnWndProc = VideoProc;
  /* With no brush there is nothing for Windows to erase the video windows with, which would
     otherwise show as grey over the picture. */
  video.hbrBackground = NULL;
  video.lpszClassName = "StrovaVideo";
  if (!RegisterClassA(&main) || !RegisterClassA(&video)) {
    printf("FAILED RegisterClass\n");
    return 1;
  }
  /* Borderless at the screen's corner, so that window and screen positions are simple. */
  HWND frame = CreateWindowExA(0, "StrovaHost", "strova host", WS_POPUP | WS_VISIBLE, 0, 0,
                               3 * 8 + CHANNELS * PICTURE_W, 2 * 8 + PICTURE_H, NULL, NULL,
                               main.hInstance, NULL);
  HWND videos[CHANNELS];
  /* The children stand 8 pixels apart and 8 from the edges. They start at x = 8 and x = 192, and
     the second ends at 368, which leaves 8 of the frame's 3 * 8 + 2 * 176 = 376. */
  for (int c = 0; c < CHANNELS; ++c) {
    videos[c] =
        CreateWindowExA(0, "StrovaVideo", "", WS_CHILD | WS_VISIBLE, 8 + c * (PICTURE_W + 8), 8,
                        PICTURE_W, PICTURE_H, frame, NULL, main.hInstance, NULL);
  }
  if (frame == NULL || videos[0] == NULL || videos[1] == NULL) {
    printf("FAILED CreateWindow\n");
    return 1;
  }
  ShowWindow(frame, SW_SHOW);
  UpdateWindow(frame);
  /* Lets the windows settle and handle their first messages before the library is started on them. */
  Pump(200, NULL);

  char text[32];
  /* The router search stays on this machine and finds nobody. */
  l.SetSetting("ssdp.destination.0", "127.0.0.1:9");
  l.SetSetting("ssdp.destination.1", "127.0.0.1:9");
  if (o->serverPort > 0) {
    snprintf(text, sizeof text, "%d", o->serverPort);
    Check(l.SetSetting("server.address.0", "127.0.0.1") == 1, "SetSetting server.address.0");
    Check(l.SetSetting("server.address.1", "127.0.0.1") == 1, "SetSetting server.address.1");
    Check(l.SetSetting("server.port", text) == 1, "SetSetting server.port");
  }
  Check(l.Init(0, o->mode) == 1, "C_Strova_Init");
  const int preview = l.GetPreviewMode();
  printf("preview %d\n", preview);
  if (o->expectPreview >= 0) Check(preview == o->expectPreview, "preview mode as expected");

  if (o->lookupName != NULL) {
    Check(l.ConnectNatServer() == 1, "C_ConnectNATServer");
    /* ConnectUser1 takes plain char pointers, so it gets writable copies instead of the command
       line's strings. Longer text is cut to 63 characters. */
    char name[64], password[64];
    snprintf(name, sizeof name, "%s", o->lookupName);
    snprintf(password, sizeof password, "%s", o->lookupPassword);
    const int connected = l.ConnectUser1(name, password) == 1;
    Check(connected, "C_ConnectUser1 (lookup and hole punch)");
    if (!connected) printf("last error %d\n", l.GetNetLocalPort());
  } else {
    char host[64];
    snprintf(host, sizeof host, "%s", o->dvr);
    /* Splits at the last colon, and the terminator written there leaves only the host in the
       buffer. A port that is not a number becomes 0 through atoi. */
    char* colon = strrchr(host, ':');
    if (colon == NULL) {
      printf("FAILED --dvr wants HOST:PORT\n");
      return 1;
    }
    *colon = '\0';
    Check(l.ConnectUser2(host, (strova_u32)atoi(colon + 1)) == 1, "C_ConnectUser2");
  }
  char user[64], password[64];
  snprintf(user, sizeof user, "%s", o->user);
  snprintf(password, sizeof password, "%s", o->password);
  Check(l.Login(user, password) == 1, "C_LoginDVRServer");
  Check(l.GetTotalChannels() == 16, "16 channels");
  /* A day is one decimal number, year * 10000 + month * 100 + day: 2010, 8 and 17 give 20100817. */
  strova_u32 days[8] = {0};
  Check(l.GetAllcapDays(days, 8) == 1 && days[0] == 20100817u, "recording day 2010-08-17");
  /* Room for 4 entries of 13 bytes, with the same 4 passed as the limit. In the first entry the
     check expects 2 for disk C, 3 for the channel and 9 for the type. */
  strova_u8 entries[13 * 4] = {0};
  Check(l.GetAllcaps(2010, 8, 17, entries, 4) == 1 && entries[0] == 2 && entries[1] == 3 &&
            entries[2] == 9,
        "recording of channel 3 on disk C, type ALC");

  /* Both channels are fully prepared before the first Start. If the message target were set later,
     a short recording could end before the library knew whom to tell. */
  for (int c = 0; c < CHANNELS; ++c) {
    snprintf(text, sizeof text, "channel %d", c);
    Check(l.SetFileEndMsg(c, frame, END_MESSAGE) == 1, "C_Strova_SetFileEndMsg");
    Check(l.OpenFile(c, kRecording) == 1, "C_Strova_OpenFile");
    Check(l.SetWnd(c, videos[c], NULL) == 1, "C_Strova_SetWnd");
  }
  /* Here a channel starts when the one before has ended or its time is up. A timeout is not
     reported on the spot; the check of g_endCount below catches it. */
  if (o->oneByOne) {
    for (int c = 0; c < CHANNELS; ++c) {
      Check(l.Start(c) == 1, "C_Strova_Start");
      g_waitingFor = c;
      Pump(PLAY_LIMIT_MS, ChannelEnded);
    }
  } else {
    for (int c = 0; c < CHANNELS; ++c) Check(l.Start(c) == 1, "C_Strova_Start");
    Pump(PLAY_LIMIT_MS, AllEnded);
  }
  Check(g_endCount == CHANNELS, "file-end message of every channel in the message loop");
  Pump(300, NULL); /* a second end message would arrive now */
  Check(g_badEnds == 0, "one end message per channel, with its channel number");

  /* Frame counts and stills are taken after the end of the file but before Stop, while the
     channels still exist for the library. */
  for (int c = 0; c < CHANNELS; ++c) {
    printf("played %d %u\n", c, l.GetPlayedFrames(c));
    Check(l.GetPlayedFrames(c) >= 2, "frames played");
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\still%d.bmp", o->out, c);
    Check(l.CapImageBmp(c, path) == 1, "C_Strova_CapImageBmp");
    WIN32_FILE_ATTRIBUTE_DATA file;
    /* A 54-byte header and 144 rows of 528 bytes make 54 + 76032 = 76086 bytes. */
    Check(GetFileAttributesExA(path, GetFileExInfoStandard, &file) &&
              file.nFileSizeLow == 54u + PICTURE_W * 3u * PICTURE_H,
          "still of 176x144 at 24 bits");
    /* The printed position is what compare takes as X and Y. With the borderless frame at the
       corner of the screen it is 8, 8 for channel 0 and 192, 8 for channel 1. */
    POINT corner = {0, 0};
    ClientToScreen(videos[c], &corner);
    printf("window %d %ld %ld %d %d\n", c, (long)corner.x, (long)corner.y, PICTURE_W, PICTURE_H);
  }
  /* No Check follows the last window line, so without this flush it could sit in the buffer for as
     long as the pictures are held. */
  fflush(stdout);

  /* The pictures stay on screen for the photograph. */
  char release[MAX_PATH];
  snprintf(release, sizeof release, "%s\\release", o->out);
  g_releasePath = release;
  char ready[MAX_PATH];
  snprintf(ready, sizeof ready, "%s\\ready", o->out);
  /* The file stays empty; its existence tells a waiting script that the stills and the printed
     positions are complete. It is therefore made after both. */
  FILE* f = fopen(ready, "w");
  if (f != NULL) fclose(f);
  /* With 0 ms the queue is emptied once and the hold is over. A negative value turns into a very
     long time as a DWORD: -1 is about 49 days, so in practice only the release file ends it. */
  Pump((DWORD)o->holdMs, Released);

  /* The order matters: the channels stop and the library shuts down while its windows still exist,
     and the module is freed last because the calls above it go through its code. */
  for (int c = 0; c < CHANNELS; ++c) l.Stop(c);
  if (o->lookupName != NULL) l.DisconnectNatServer();
  Check(l.Uninit() == 1, "C_Strova_Uninit");
  DestroyWindow(frame);
  FreeLibrary(l.module);
  printf("%s\n", g_failures == 0 ? "host test passed" : "host test FAILED");
  return g_failures == 0 ? 0 : 1;
}

/* --- compare --- */

struct Picture {
  /* In pixels, each from 1 to 8192 after a successful read; height is positive whichever way the
     file stores its rows. */
  int width, height;
  unsigned char* bgr; /* rows top first, 3 bytes a pixel */
};

/* Reads a 24- or 32-bit uncompressed BMP. */
static int ReadBmp(const char* path, struct Picture* p) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  /* The 14-byte file header and the 40-byte info header together. The numbers in them are
     little-endian and are put together byte by byte. */
  unsigned char header[54];
  int ok =
      fread(header, 1, sizeof header, f) == sizeof header && header[0] == 'B' && header[1] == 'M';
  const unsigned offset =
      header[10] | header[11] << 8 | header[12] << 16 | (unsigned)header[13] << 24;
  const int width = header[18] | header[19] << 8 | header[20] << 16 | header[21] << 24;
  int height = header[22] | header[23] << 8 | header[24] << 16 | header[25] << 24;
  const int bits = header[28] | header[29] << 8;
  const unsigned compression = header[30] | header[31] << 8;
  /* A negative height marks rows stored from the top: the bytes 70 FF FF FF read as -144, a
     picture 144 rows high. */
  const int topDown = height < 0;
  if (topDown) height = -height;
  /* The limit of 8192 keeps the sizes computed below within range. Compression 3 means that colour
     masks follow the header; they are not read, and the first three bytes of a pixel are taken as
     blue, green and red. */
  ok = ok && width > 0 && width <= 8192 && height > 0 && height <= 8192 &&
       (bits == 24 || bits == 32) && (compression == 0 || (compression == 3 && bits == 32));
  if (!ok) {
    fclose(f);
    return 0;
  }
  const int bytes = bits / 8;
  /* BMP rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes give (15 + 3) & ~3 = 16,
     while 176 pixels stay at 528. */
  const long stride = ((long)width * bytes + 3) & ~3L;
  unsigned char* row = malloc((size_t)stride);
  p->bgr = malloc((size_t)width * height * 3);
  p->width = width;
  p->height = height;
  /* The pixels are found by the offset in the header, since masks or a longer header may lie
     between byte 54 and the first row. */
  ok = row != NULL && p->bgr != NULL && fseek(f, (long)offset, SEEK_SET) == 0;
  for (int y = 0; ok && y < height; ++y) {
    ok = fread(row, 1, (size_t)stride, f) == (size_t)stride;
    /* Brings both storage orders to top first: in a bottom-up file of 144 rows, row 0 of the file
       becomes row 143. */
    const int target = topDown ? y : height - 1 - y;
    for (int x = 0; ok && x < width; ++x) {
      /* Copies three bytes whatever the pixel size, which drops the fourth byte of a 32-bit pixel. */
      memcpy(p->bgr + ((size_t)target * width + x) * 3, row + (size_t)x * bytes, 3);
    }
  }
  free(row);
  fclose(f);
  return ok;
}

/* The screen's region at (x, y) against the still, in 8 x 8 blocks of the picture: each
 * block's mean colour within a tolerance (the display's own conversion may round
 * differently), and the picture not one flat colour. */
static int Compare(const char* screenPath, const char* stillPath, int x0, int y0) {
  struct Picture screen, still;
  if (!ReadBmp(screenPath, &screen) || !ReadBmp(stillPath, &still)) {
    printf("FAILED reading %s or %s\n", screenPath, stillPath);
    return 1;
  }
  /* Must come before the loops, which index the screenshot by x0 and y0 without any test of their
     own. */
  if (x0 < 0 || y0 < 0 || x0 + still.width > screen.width || y0 + still.height > screen.height) {
    printf("FAILED region off the screen\n");
    return 1;
  }
  const int blocksX = 8, blocksY = 8, tolerance = 24;
  int badBlocks = 0;
  double lowest = 255, highest = 0;
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      /* Multiplying before dividing makes neighbouring blocks meet without gaps at any size: a
         width of 100 gives edges 0, 12, 25, 37 and so on to 100. The 176 x 144 still has blocks of
         22 x 18. */
      const int left = bx * still.width / blocksX, right = (bx + 1) * still.width / blocksX;
      const int top = by * still.height / blocksY, bottom = (by + 1) * still.height / blocksY;
      double sumScreen[3] = {0}, sumStill[3] = {0};
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          const unsigned char* s = screen.bgr + ((size_t)(y0 + y) * screen.width + x0 + x) * 3;
          const unsigned char* t = still.bgr + ((size_t)y * still.width + x) * 3;
          for (int k = 0; k < 3; ++k) {
            sumScreen[k] += s[k];
            sumStill[k] += t[k];
          }
        }
      }
      const double n = (double)(right - left) * (bottom - top);
      int bad = 0;
      for (int k = 0; k < 3; ++k) {
        /* The colours are compared one by one, since exchanged red and blue would leave the
           brightness equal. A difference of exactly 24 still passes. */
        const double d = sumScreen[k] / n - sumStill[k] / n;
        if (d > tolerance || d < -tolerance) bad = 1;
      }
      /* Taken from the still alone, as a plain mean of the three colours; it serves only the test
         for a flat picture. */
      const double luma = (sumStill[0] + sumStill[1] + sumStill[2]) / (3 * n);
      if (luma < lowest) lowest = luma;
      if (luma > highest) highest = luma;
      if (bad) {
        ++badBlocks;
        printf("block %d,%d differs: screen %.0f %.0f %.0f still %.0f %.0f %.0f\n", bx, by,
               sumScreen[2] / n, sumScreen[1] / n, sumScreen[0] / n, sumStill[2] / n,
               sumStill[1] / n, sumStill[0] / n);
      }
    }
  }
  printf("blocks differing %d of %d, still's block brightness %.0f to %.0f\n", badBlocks,
         blocksX * blocksY, lowest, highest);
  /* A black still on a black screen would match in every block, so a match counts only if the
     still shows something. Block brightness from 16 to 20 is a spread of 4 and counts as flat. */
  const int flat = highest - lowest < 10;
  if (flat) printf("FAILED the still is one flat colour\n");
  free(screen.bgr);
  free(still.bgr);
  return badBlocks == 0 && !flat ? 0 : 1;
}

/* --- ddcaps --- */

typedef HRESULT(WINAPI* CreateExFn)(GUID*, void**, REFIID, IUnknown*);

/* A report, not a test: it returns 0 even when DirectDraw is missing or refuses, and the printed
   lines tell the cases apart. */
static int ReportDirectDraw(void) {
  HMODULE ddraw = LoadLibraryA("DDRAW.DLL");
  /* Found at run time, so the program also starts on a system without this DLL or entry point. */
  CreateExFn createEx =
      ddraw ? (CreateExFn)(void*)GetProcAddress(ddraw, "DirectDrawCreateEx") : NULL;
  if (createEx == NULL) {
    printf("directdraw none\n");
    return 0;
  }
  static const GUID iid7 = {
      0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};
  IDirectDraw7* dd = NULL;
  if (createEx(NULL, (void**)&dd, &iid7, NULL) != DD_OK || dd == NULL) {
    printf("directdraw create failed\n");
    return 0;
  }
  DDCAPS caps;
  memset(&caps, 0, sizeof caps);
  /* DirectDraw tells versions of its records apart by dwSize and rejects a record whose size is
     not set. */
  caps.dwSize = sizeof caps;
  if (IDirectDraw7_GetCaps(dd, &caps, NULL) == DD_OK) {
    printf("directdraw caps 0x%08lx overlay %d nohardware %d vidmem %lu\n",
           (unsigned long)caps.dwCaps, (caps.dwCaps & DDCAPS_OVERLAY) != 0,
           (caps.dwCaps & DDCAPS_NOHARDWARE) != 0, (unsigned long)caps.dwVidMemTotal);
  }
  DWORD count = 0;
  IDirectDraw7_GetFourCCCodes(dd, &count, NULL);
  DWORD codes[64];
  /* The first call only asked for the number of codes. The cut to 64 has to come before the second
     call, which writes that many into the array. */
  if (count > 64) count = 64;
  if (count > 0 && IDirectDraw7_GetFourCCCodes(dd, &count, codes) == DD_OK) {
    printf("directdraw fourcc");
    for (DWORD i = 0; i < count; ++i) {
      /* A code holds its first letter in the lowest byte: 0x32595559 prints as YUY2. */
      printf(" %c%c%c%c", (char)codes[i], (char)(codes[i] >> 8), (char)(codes[i] >> 16),
             (char)(codes[i] >> 24));
    }
    printf("\n");
  }
  /* The surfaces that the library's start trials ask for: 16 offscreen 352 x 288 surfaces in
   * video memory of each format. */
  IDirectDraw7_SetCooperativeLevel(dd, NULL, DDSCL_NORMAL);
  /* The order is used below: indexes 0 to 4 are FourCC codes, 0 and 2 of them have 16 bits a
     pixel, and index 6 is the one that sets colour masks. */
  static const char* const kFormats[] = {"YUY2", "YV12", "UYVY",     "I420",
                                         "IYUV", "RGB",  "RGB+masks"};
  for (int f = 0; f < 7; ++f) {
    IDirectDrawSurface7* made[16] = {0};
    HRESULT result = DD_OK;
    int count = 0;
    /* Stops at the first refusal, so `result` is DD_OK after the loop only if all 16 were made.
       They are kept alive together, which tests the room for the whole set and not for one
       surface. */
    for (; count < 16 && result == DD_OK; ++count) {
      DDSURFACEDESC2 desc;
      memset(&desc, 0, sizeof desc);
      desc.dwSize = sizeof desc;
      desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
      desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
      desc.dwWidth = 352;
      desc.dwHeight = 288;
      desc.ddpfPixelFormat.dwSize = sizeof desc.ddpfPixelFormat;
      if (f < 5) {
        const char* n = kFormats[f];
        desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
        desc.ddpfPixelFormat.dwFourCC = MAKEFOURCC(n[0], n[1], n[2], n[3]);
        /* YUY2 and UYVY are packed, with two bytes a pixel. The other three are planar with
           quarter-size colour planes: 8 + 2 + 2 = 12 bits. */
        desc.ddpfPixelFormat.dwYUVBitCount = (f == 0 || f == 2) ? 16 : 12;
      } else {
        desc.ddpfPixelFormat.dwFlags = DDPF_RGB;
        desc.ddpfPixelFormat.dwRGBBitCount = 32;
        if (f == 6) {
          desc.ddpfPixelFormat.dwRBitMask = 0xFF0000;
          desc.ddpfPixelFormat.dwGBitMask = 0xFF00;
          desc.ddpfPixelFormat.dwBBitMask = 0xFF;
        }
      }
      result = IDirectDraw7_CreateSurface(dd, &desc, &made[count], NULL);
    }
    printf("offscreen %s: %s (0x%08lx)\n", kFormats[f], result == DD_OK ? "16 made" : "refused",
           (unsigned long)result);
    for (int i = 0; i < 16; ++i) {
      /* Released before the next format is tried, so that one format does not take video memory
         from another. Slots after a refusal are still NULL. */
      if (made[i] != NULL) IDirectDrawSurface7_Release(made[i]);
    }
  }
  IDirectDraw7_Release(dd);
  HDC screen = GetDC(NULL);
  printf("display bits %d\n", GetDeviceCaps(screen, BITSPIXEL));
  ReleaseDC(NULL, screen);
  HMODULE vfw = LoadLibraryA("msvfw32.dll");
  printf("drawdib %s\n", vfw != NULL && GetProcAddress(vfw, "DrawDibDraw") ? "yes" : "no");
  return 0;
}

int main(int argc, char** argv) {
  /* Needs exactly four values; with any other number no command matches and the usage text is
     printed with exit code 2, which is kept apart from the 1 of a failed test. */
  if (argc >= 2 && strcmp(argv[1], "compare") == 0 && argc == 6) {
    return Compare(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  }
  if (argc >= 2 && strcmp(argv[1], "ddcaps") == 0) return ReportDirectDraw();
  if (argc >= 2 && strcmp(argv[1], "play") == 0) {
    struct PlayOptions o = {0};
    o.mode = 1;
    o.expectPreview = -1;
    o.holdMs = 0;
    o.user = "admin";
    o.password = "1234";
    for (int i = 2; i < argc; ++i) {
      /* The number of arguments after this one. An option that lacks its value fails its `left`
         test, falls through to the last branch and is reported as unknown, so argv is not read
         past its end. */
      const int left = argc - i - 1;
      if (strcmp(argv[i], "--server-port") == 0 && left >= 1) {
        o.serverPort = atoi(argv[++i]);
      } else if (strcmp(argv[i], "--lookup") == 0 && left >= 2) {
        o.lookupName = argv[++i];
        o.lookupPassword = argv[++i];
      } else if (strcmp(argv[i], "--dvr") == 0 && left >= 1) {
        o.dvr = argv[++i];
      } else if (strcmp(argv[i], "--user") == 0 && left >= 2) {
        o.user = argv[++i];
        o.password = argv[++i];
      } else if (strcmp(argv[i], "--mode") == 0 && left >= 1) {
        o.mode = atoi(argv[++i]);
      } else if (strcmp(argv[i], "--expect-preview") == 0 && left >= 1) {
        o.expectPreview = atoi(argv[++i]);
      } else if (strcmp(argv[i], "--out") == 0 && left >= 1) {
        o.out = argv[++i];
      } else if (strcmp(argv[i], "--one-by-one") == 0) {
        o.oneByOne = 1;
      } else if (strcmp(argv[i], "--hold-ms") == 0 && left >= 1) {
        o.holdMs = atoi(argv[++i]);
      } else {
        fprintf(stderr, "unknown argument %s\n", argv[i]);
        return 2;
      }
    }
    if (o.out == NULL || (o.lookupName == NULL && o.dvr == NULL)) {
      fprintf(stderr, "play needs --out and --lookup or --dvr\n");
      return 2;
    }
    return Play(&o);
  }
  fprintf(stderr, "usage: strova_host play ... | compare SCREEN STILL X Y | ddcaps\n");
  return 2;
}

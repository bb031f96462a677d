/*
 * strova: watch the recordings of digital video recorders over the internet.
 *
 * The flat C interface of libstrova. Call C_Strova_Init once before anything else and
 * C_Strova_Uninit once at the end; the other functions may be called from any host thread.
 * Functions return 1 for success and 0 for failure unless their comment says otherwise.
 * Failures of the network and DVR calls leave a code in the library's last error, read with
 * C_GetNetLocalPort (sic: the names of C_GetNetLastError and C_GetNetLocalPort are crossed,
 * and kept so for compatibility).
 *
 * Last-error codes: -8 a reply arrived but was not the expected one (or a DVR connection
 * was not made in time), -9 no reply within the wait, -13 the transport refused to start
 * connecting to the server, any other nonzero value the result code of a DVR or server reply.
 * A successful call does not clear it.
 */
#ifndef STROVA_H
#define STROVA_H

#define STROVA_VERSION_MAJOR 0
#define STROVA_VERSION_MINOR 1
#define STROVA_VERSION_PATCH 0

#if defined(_WIN32)
#include <windows.h>
#else
#ifndef STROVA_NO_WIN32_TYPES
/* The few Win32 types of the interface, for hosts outside Windows. */
typedef struct strova_window_* HWND;  /* a window of the host's display layer */
typedef unsigned int COLORREF;        /* 0x00BBGGRR */
typedef struct tagRECT {
  int left;
  int top;
  int right;
  int bottom;
} RECT;
#endif
#endif

typedef int strova_i32;
typedef unsigned int strova_u32;
typedef unsigned short strova_u16;
typedef unsigned char strova_u8;

#if defined(_WIN32) || defined(__i386__)
#define STROVA_CALL __stdcall
#else
#define STROVA_CALL
#endif

#if defined(STROVA_BUILDING_LIBRARY)
#if defined(_WIN32)
#define STROVA_API __declspec(dllexport)
#else
#define STROVA_API __attribute__((visibility("default")))
#endif
#else
#define STROVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- settings ---------------------------------------------------------------------------
 * Changes one built-in value. Call before C_Strova_Init: Init reads the peer password and the
 * server addresses and port, C_ConnectNATServer reads the server addresses, port and
 * password, the port mapping reads the SSDP destinations. Names and values:
 *   "server.address.0", "server.address.1"  dotted quads (default both "127.0.0.1")
 *   "server.port"                           1..65535 (default 5191)
 *   "server.password", "peer.password"      32 hex digits (16 bytes)
 *   "ssdp.destination.0", "ssdp.destination.1"
 *                            "a.b.c.d:port" (default 255.255.255.255:1900, 239.255.255.250:1900)
 *   "playback.frames_in_flight"             1..32 (default 16): frames each playing channel asks
 *                            the DVR for ahead of the one it shows, within the room its
 *                            frame buffer has for them; read by Init. 1 is lock-step: one frame per playing
 *                            channel per request batch, the next batch only when every frame
 *                            of the last one has arrived, for a DVR that serves only that way.
 *   "transport.mode"                        "adaptive" (default) or "literal"; read by Init.
 *                            adaptive paces from measured round trips with a congestion
 *                            window, resends early on gaps and repeats acknowledgements;
 *                            literal keeps the transport's original rules (one datagram per
 *                            round trip at first). The wire format is the same either way,
 *                            so each works with a DVR using either.
 * Returns 1 when accepted, 0 for an unknown name or a bad value (nothing changes).
 * Does not block. Values are never logged. */
STROVA_API strova_u32 STROVA_CALL C_Strova_SetSetting(const char* name, const char* value);

/* ---- start and stop --------------------------------------------------------------------- */

/* Starts the library: drawing, the transport on UDP port localPort (low 16 bits; 0 or a
 * port in use lets the transport choose), the network and decode threads. displayMode picks
 * the drawing path (0 to 3; any other value counts as 1). Returns 1 when running, 0 when the
 * transport did not start. Blocks only while starting. It quiets libswscale's log for the
 * whole process (av_log_set_level), so the library prints nothing. */
STROVA_API strova_u32 STROVA_CALL C_Strova_Init(strova_i32 localPort, strova_i32 displayMode);
/* Stops everything Init started and removes a router port mapping it made (a few seconds
 * at most when the router is slow). Always returns 1. */
STROVA_API strova_u32 STROVA_CALL C_Strova_Uninit(void);

/* ---- channel open and window ------------------------------------------------------------ */

/* Opens a recording on a channel by its 46-character DVR name, e.g.
 * "C:\DVR-MPG4\2010-08-17\03\15-13-12-C03-ALC.avi". Needs a login. Blocks up to 10 s for the
 * DVR's reply. 1 when opened (stopped: call C_Strova_Start), else 0. */
STROVA_API strova_u32 STROVA_CALL C_Strova_OpenFile(strova_i32 channel, const char* name);
/* The same with the name's fields given one by one. */
STROVA_API strova_u32 STROVA_CALL C_Strova_OpenFileInternal(
    strova_i32 channel, strova_u8 recordingChannel, strova_u8 diskIndex, strova_u8 typeIndex,
    strova_u16 year, strova_u8 month, strova_u8 day, strova_u8 hour, strova_u8 minute,
    strova_u8 second);
/* Binds a window to an opened channel; rect (client coordinates) may be null for the whole
 * client area. 1 when the channel exists. Does not block. */
STROVA_API strova_u32 STROVA_CALL C_Strova_SetWnd(strova_i32 channel, HWND window,
                                                  const RECT* rect);
/* Registers the message posted to window (wParam = channel, lParam = 0) at the end of a
 * recording and when the DVR refuses an open. 1 when the channel exists. */
STROVA_API strova_u32 STROVA_CALL C_Strova_SetFileEndMsg(strova_i32 channel, HWND window,
                                                         strova_u32 message);

/* ---- playback control and statistics (none of these block) ------------------------------ */

/* Plays an opened channel. 1; also 1 for a valid channel number without a record. */
STROVA_API strova_u32 STROVA_CALL C_Strova_Start(strova_i32 channel);
/* pause 0 resumes, anything else holds; queued frames are kept. */
STROVA_API strova_u32 STROVA_CALL C_Strova_Pause(strova_i32 channel, strova_u32 pause);
STROVA_API strova_u32 STROVA_CALL C_Strova_Stop(strova_i32 channel);
/* Fast: a frame on every pass of the decode loop; Slow: half speed; Normal: the recording's
 * own rate. The second argument of Fast and Slow is ignored. */
STROVA_API strova_u32 STROVA_CALL C_Strova_Fast(strova_i32 channel, strova_u32 ignored);
STROVA_API strova_u32 STROVA_CALL C_Strova_Slow(strova_i32 channel, strova_u32 ignored);
STROVA_API strova_u32 STROVA_CALL C_Strova_Normal(strova_i32 channel);
/* Continues from the frame at `milliseconds` (clamped to the end); the channel plays
 * afterwards. 1 when the seek was sent to the DVR. */
STROVA_API strova_u32 STROVA_CALL C_Strova_SetPlayedTime(strova_i32 channel,
                                                         strova_u32 milliseconds);
/* Length of the recording in milliseconds, -1 when unknown. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetTotalTime(strova_i32 channel);
/* Time of the last frame received, in milliseconds. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetPlayedTime(strova_i32 channel);
STROVA_API strova_u32 STROVA_CALL C_Strova_GetTotalFrames(strova_i32 channel);
STROVA_API strova_u32 STROVA_CALL C_Strova_GetPlayedFrames(strova_i32 channel);
/* Frames per second, 1 to 30; 25 when the recording's rate is outside that range. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetCurrentFrameRate(strova_i32 channel);
/* Kept for compatibility: these do nothing and return 0. */
STROVA_API strova_u32 STROVA_CALL C_Strova_OneByOne(strova_u32 unused);
STROVA_API strova_u32 STROVA_CALL C_Strova_OneByOneBack(strova_u32 unused);
STROVA_API strova_u32 STROVA_CALL C_Strova_EnableSound(strova_u32 unused1, strova_u32 unused2);
STROVA_API strova_u32 STROVA_CALL C_Strova_StartCapture(strova_u32 unused1, strova_u32 unused2,
                                                        strova_u32 unused3);
STROVA_API strova_u32 STROVA_CALL C_Strova_StopCapture(strova_u32 unused);
STROVA_API strova_u32 STROVA_CALL C_Strova_CapImageJpg(strova_u32 unused1, strova_u32 unused2,
                                                       strova_u32 unused3);

/* ---- display and still capture ---------------------------------------------------------- */

/* The drawing path chosen at Init: 0 overlay, 1 offscreen YUV, 2 offscreen RGB, 3 DIB. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetPreviewMode(void);
/* The overlay's colour key (default RGB(11,11,11)). Returns 1. */
STROVA_API strova_u32 STROVA_CALL C_Strova_SetOverlayColorKey(COLORREF key);
/* Restores drawing surfaces lost to a display change. Returns 1. */
STROVA_API strova_u32 STROVA_CALL C_Strova_RestoreDXSurfaces(void);
/* Saves the channel's last picture as a 24-bit BMP file (replaced if it exists). 0 for a
 * bad channel number or a file that cannot be written; 1 otherwise, also when the channel
 * has no picture yet (then nothing is written). */
STROVA_API strova_i32 STROVA_CALL C_Strova_CapImageBmp(strova_i32 channel, const char* fileName);

/* ---- server and peer: these block, C_ConnectNATServer for up to about 25 s, C_ConnectUser1
 * for about 26 s across routers and up to 2.3 s more per private address of a DVR behind the
 * same router ---------------------------------------------------------------------------- */

/* Connects to the rendezvous server. 1 when connected. */
STROVA_API strova_u32 STROVA_CALL C_ConnectNATServer(void);
/* 1 while connected to the rendezvous server. Does not block. */
STROVA_API strova_u32 STROVA_CALL C_IsConnectedNATServer(void);
/* Drops the server connection. Always 1. */
STROVA_API strova_u32 STROVA_CALL C_DisconnectNATServer(void);
/* Finds a DVR by lookup name through the server and connects to it, by hole punching when
 * it sits behind another router. Both texts are trimmed in place and cut at 31 characters.
 * 1 when connected. */
STROVA_API strova_u32 STROVA_CALL C_ConnectUser1(char* lookupName, char* lookupPassword);
/* 1 while the DVR connection runs through the rendezvous server's relay (the routers could
 * not be punched through), 0 when it is direct or punched, or there is none. Does not block. */
STROVA_API strova_u32 STROVA_CALL C_IsDVRConnectionRelayed(void);
/* Connects to a DVR by host (dotted quad or name) and port (low 16 bits). 1 when connected.
 * Never sets the last error. */
STROVA_API strova_u32 STROVA_CALL C_ConnectUser2(const char* host, strova_u32 port);
/* The library's local UDP port (not an error code); 0 before Init. */
STROVA_API strova_u32 STROVA_CALL C_GetNetLastError(void);
/* The library's last error code (not a port). */
STROVA_API strova_i32 STROVA_CALL C_GetNetLocalPort(void);

/* ---- DVR login and queries (these block for up to 10 s; the recording list 60 s) -------- */

/* Texts are trimmed in place and cut at 31 characters. 1 when the DVR accepted. */
STROVA_API strova_u32 STROVA_CALL C_LoginDVRServer(char* user, char* password);
STROVA_API strova_u32 STROVA_CALL C_LogoutDVRServer(char* user, char* password);
/* The DVR's number of channels (channel numbers below it are accepted from then on), or 0. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetTotalChannels(void);
/* Copies up to capacity day values of the DVR's days with recordings; returns how many. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetAllcapDays(strova_u32* days, strova_i32 capacity);
/* Copies up to capacity 13-byte recording entries of the selected day; returns how many. */
STROVA_API strova_i32 STROVA_CALL C_Strova_GetAllcaps(strova_u16 daySelector1,
                                                     strova_u8 daySelector2,
                                                     strova_u8 daySelector3,
                                                     strova_u8* entries, strova_i32 capacity);

#ifdef __cplusplus
}
#endif

#endif /* STROVA_H */
